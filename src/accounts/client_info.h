// One mailbox account of the messaging server: TEClientInfo, the account
// record, with its file form (the ACI text, accounts/aci_text.h), where its
// file lives, how it is loaded and saved, validation (MakeACI), updates
// (UpdateACI) and the lookup answer (LookupStatus/LookupAnswer).
//
// Typical uses:
//   - Show an account fetched from the manager server:
//       TEClientInfo record(settings);          // empty, nothing loaded
//       if (!record.AssignACI(aci_text)) ...    // fills it from the text
//   - Answer a certificate lookup for an address:
//       TEClientInfo record(settings, "jo@example.org");  // loads from disk
//       std::string line = record.LookupAnswer();         // no line end
//
// Files: an account's folder is AccountFolder(); its record file is
// "<user id>@<domain>.aci" inside it. Names that would leave the accounts
// folder (a user id or domain holding "/", "\" or NUL, or being "." or
// "..") make the account "not found": AccountFolder() is empty, nothing is
// read or written.
//
// Errors: operations report failure by a negative result and a message in
// LastError. Unreadable or unwritable record files raise std::system_error
// (LoadACI, SaveACI and the address constructor).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

// An account record's "port" and "popport" when the record lacks them: the
// record format's own defaults (the manager server's usual ports), not the
// installation's settings, which come in AccountSettings.
inline constexpr int32_t kRecordDefaultPort = 21025;
inline constexpr int32_t kRecordDefaultPopPort = 21110;

// Option bits of BuildACI and SaveACI.
inline constexpr int32_t kAciSecrets = 2;   // secret values and the signing certificate
inline constexpr int32_t kAciStampNow = 4;  // "LastUpdate" = now, not the stored value
inline constexpr int32_t kAciKeyFile = 8;   // SaveACI only: also write the legacy key file
inline constexpr int32_t kAciProtect = 16;  // with kAciSecrets: one "private" line

// Client type numbers 0 to 7 have names; 1 to 10 are valid client types.
// 0 "Unknown", 1 "Lite", 2 "Remote", 3 "Inbound", 4 "Zovodez", 5 "Email",
// 6 "Quorvel", 7 "PKI ONLY"; any other number: empty.
std::string ClientTypeName(int32_t client_type);

// The installation's values that a record reads. Built once per request by
// its user (from the settings list) and copied into each record.
struct AccountSettings {
  std::string accounts_folder;     // "userpath" + "/" + "mailboxes/"
  std::string default_domain;      // "mydomain"
  std::string server_address;      // "myip"
  int32_t receive_port = 0;        // "receiveport" (0: not set; MakeACI refuses)
  int32_t client_port = 0;         // "clientport"
  std::string server_description;  // "mydescription"
  std::string server_uri;          // URI of new records; empty in this system
  bool domain_folders = false;     // every account in a domain sub-folder
  bool central_store = false;      // records and certificates in one central folder
  std::string central_store_folder;
  std::vector<std::string> domain_list;  // domains served here (lookup status)
  // Key text of the protected secrets (content of "_private/aci.key"); empty
  // when that file is missing: a "private" line then reads as no secret
  // values and writing with protection keeps the plain lines.
  std::string secrets_key;
  // Clock seam for "LastUpdate" stamps; empty: the system clock.
  std::function<std::time_t()> now;
};

// One certificate of an account. Numbers default to 1 after ClearACI.
struct TCertificateInfo {
  std::string Store;  // path of the key store file
  int32_t StoreType = 0;
  std::string Subject;
  std::string SerialNum;
  std::string Certificate;  // one line of base64
  std::string Password;     // secret
  std::string CertMail;
  std::string Issuer;
  std::string Expiry;
  std::string Effective;
  std::string Usage;
};

class TEClientInfo {
 public:
  // Empty record: every text empty, every number 0, ReceiveOnly false.
  explicit TEClientInfo(const AccountSettings& settings);
  // Record of `address` (without "@": in the default domain), loaded from its
  // folder; legacy key files found there are converted to a record file
  // first. Not found: client type 0, currentkey "NOKEY", Userid and
  // Theirdomain from the address. Throws std::system_error when a record
  // file exists but cannot be read.
  TEClientInfo(const AccountSettings& settings, std::string_view address);
  virtual ~TEClientInfo();

  TEClientInfo(const TEClientInfo&) = default;
  TEClientInfo& operator=(const TEClientInfo&) = default;

  // Resets to the defaults after a clear: texts empty, port 21025, popport
  // 21110, clienttype and Permission 0, ReceiveOnly false, both certificates'
  // Store, Subject, SerialNum, Certificate, Password, CertMail empty and
  // StoreType 1. Keeps zippassword, KeyFileExtra, FileTime, BaseFolder,
  // LastError, RecordFile and the certificates' Issuer, Expiry, Effective,
  // Usage.
  void ClearACI();

  // With at most one "@": Userid := text before it (all of `address` when
  // none), Theirdomain := text after it. With two or more: no change.
  void SetAddress(std::string_view address);
  // Userid + "@" + Theirdomain.
  std::string Address() const;
  // "\"Name\" <address>" (Name trimmed of blanks, not escaped) or the bare
  // address when Name is empty.
  std::string DisplayAddress() const;
  // Folder of the account's files, ending in "/" (with the central store:
  // a path prefix). Empty when Userid or Theirdomain cannot name a folder.
  std::string AccountFolder() const;

  // The record as ACI text lines, in the fixed order; options: kAci* bits.
  std::vector<std::string> BuildACI(int32_t options) const;
  // Fills the fields from ACI text lines ("private" line decrypted first).
  // Not cleared first: absent keys empty their fields, certificate passwords
  // already held stay; KeyFileExtra, FileTime, BaseFolder, LastError and
  // RecordFile are kept. Numbers that are not numbers take their default.
  void ParseACI(std::vector<std::string> lines);

  // Reads RecordFile, or the first "*.aci" of the account folder; with none,
  // converts the first "*.kvk" or "*.kvi" found (ConvertKeyFiles result).
  // Returns 0 when a record file was read, -998 when there was nothing,
  // else the number of converted key files (or -1). Throws std::system_error
  // when the record file cannot be read.
  int32_t LoadACI();
  // Writes BuildACI(options) to account folder + (file_name or Address()) +
  // ".aci", atomically (temporary file, fsync, rename). Returns 1 when
  // written, 0 when the file exists and `overwrite` is false or the name
  // cannot be used. With kAciKeyFile, client type 1 or 6 and a key, also
  // writes AccountFolder() + Userid + " key.kvk" (failure ignored). Throws
  // std::system_error when the record file cannot be written.
  int32_t SaveACI(std::string_view file_name, int32_t options, bool overwrite);

  // Gives an empty currentkey a fresh one: a client type outside 1 to 10
  // becomes 1; types 1, 3 and 6 get GenerateKey(), others stay keyless.
  void EnsureKey();
  // 10 characters from codes 33 to 125 without & % \ / > < . * h | and ".
  static std::string GenerateKey();

  // Published operations. Results: see each.
  // Fills a new record from entered values. 0 ok; -3 empty address; -4
  // client type not 1 to 10; -7 incomplete server settings; -6 zip password
  // missing (type 4); -5 e-mail password missing (types 4, 5). Only option
  // bit kAciSecrets is used: take the passwords and make a key.
  int32_t MakeACI(std::string_view address, std::string_view name, int32_t client_type,
                  int32_t options, std::string_view email_password, std::string_view zip_password,
                  std::string_view delivery);
  // Applies non-empty key=value lines to a filled record. 0 applied; -3
  // refused (identity does not match, LastError "Username information does
  // not match."). Never empties a value; cannot change zippassword,
  // LastUpdate or certificates' Issuer, Expiry, Effective, Usage.
  int32_t UpdateACI(std::string_view text);
  // Not implemented: always -1, LastError "UpdateACIStream method not
  // implemented.".
  int32_t UpdateACIStream(std::istream& stream);
  // Fills the record from a whole ACI text (ParseACI). False when reading
  // failed; never throws.
  bool AssignACI(std::string_view text);

  // Lookup status from what is on disk: 200 + rest for an existing account
  // folder and a client type, else 500 + rest (see client_info.cc).
  int32_t LookupStatus() const;
  // One reply line without line end: "250 (<type>) <address>:<LastUpdate> "
  // ["CERT:" certificate] or a "550 ..." reason. May load the certificates.
  std::string LookupAnswer();

  // Key and certificate files (defined in accounts/key_files.cc).
  // Fills both certificates' Certificate and Store from the account's files.
  void LoadCertificates();
  // Converts the key files of the folder of `path` to record files; the
  // number converted or -1 when there was none.
  int32_t ConvertKeyFiles(const std::string& path);
  // Fills the record from a key text (seven lines). Always true.
  bool ParseKeyText(const std::vector<std::string>& lines);

  const AccountSettings& settings() const { return settings_; }

  // Fields, in the record's order.
  std::string Name;
  std::string Userid;
  std::string currentkey;  // at most 10 characters
  std::string IPAddress;
  int32_t port = 0;
  int32_t popport = 0;
  std::string Theirdomain;
  std::string ReplyTo;
  std::string delivery;
  std::string KeyFileExtra;  // line 5 of a legacy key text; never written
  int32_t clienttype = 0;
  TCertificateInfo EncryptionCertificate;
  std::string emailpassword;
  std::string zippassword;
  TCertificateInfo SigningCertificate;
  std::string URI;
  int32_t Permission = 0;
  std::string AddresseeData;
  std::string OrganisationData;
  std::string CustomHeadings;
  std::string LastUpdate;  // "yyyy-mm-dd hh:nn:ss"
  std::string ServerOrg;
  bool ReceiveOnly = false;
  std::string FileTime;    // modification time of the loaded file
  std::string BaseFolder;  // accounts folder, ending in "/"
  std::string LastError;
  std::string RecordFile;  // when set, LoadACI reads this file

 private:
  // Local time of the settings' clock as "yyyy-mm-dd hh:nn:ss".
  std::string Now() const;

  AccountSettings settings_;
};

// Local time `t` as "yyyy-mm-dd hh:nn:ss".
std::string FormatTime(std::time_t t);

}  // namespace accounts
