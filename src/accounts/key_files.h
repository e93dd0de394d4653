// Legacy key files and certificate files of an account folder.
//
// A key text is seven lines (index from 0): server address; client port
// ";" receive port; delivery value; account address; the account's key
// (10 characters); extra text; server description ("part - part"). It is
// valid with at least seven lines and a non-empty line 4.
//
// File forms:
//  - ".kvk": one plain line, every byte XORed with 0xAA: key (10 chars),
//    user id "|" server "|" domain "|" client port "|" receive port ";|"
//    the description's first part "|" its second part "[C]". No line end.
//  - ".kvi": one record per line up to the end of the file: a length byte
//    L (255: the real length follows as 16 bits, little-endian), then L
//    bytes each XORed with the low byte of the length.
//
// Certificate files: "encryption.cer" and "signing.cer" in the account
// folder; with the central store, the newest "<address>*.crt|.cer" (and
// ".sign.*", ".p12"/".pfx" stores) in <central folder>"certs/".
//
// The record operations built on these (TEClientInfo::ParseKeyText,
// ConvertKeyFiles, LoadCertificates) are declared in accounts/client_info.h
// and defined in accounts/key_files_record.cc. Nothing here raises: an
// unreadable file counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

inline constexpr std::size_t kKeyTextLines = 7;
inline constexpr std::size_t kKeyLength = 10;
// Line 5 of every key text built for writing.
inline constexpr std::string_view kKeyFileExtra = "I2F3120:M|10S3M|3";

// At least seven lines and a non-empty line 4.
bool IsValidKeyText(const std::vector<std::string>& lines);

// The bytes of a ".kvk" file for a key text; empty with fewer than seven
// lines. Lines 2 and 5 are not stored.
std::string EncodeKeyText(const std::vector<std::string>& lines);
// Seven lines from the bytes of a ".kvk" file. After EncodeKeyText, line 1
// ends in ";", line 6 in "[C]", lines 2 and 5 are empty.
std::vector<std::string> DecodeKvk(std::string_view bytes);
// The bytes of a ".kvi" file for `lines`. REQUIRES: no line longer than
// 65535 bytes (such a line cannot be stored; the result is then empty).
std::string EncodeKvi(const std::vector<std::string>& lines);
// The lines of a ".kvi" file; nullopt when a record runs past the data.
std::optional<std::vector<std::string>> DecodeKvi(std::string_view bytes);

// The key text of a ".kvk" file (by extension, case-blind) or else ".kvi"
// file, as lines each followed by CR LF; empty when the file cannot be
// read, is empty, or holds no valid key text.
std::string ReadKeyFile(const std::string& path);

// Over the plain files of `folder` (ending in "/") that match "*.kvi", then
// "*.kvk", each in directory order, skipping those without a key text:
//  - name "*": the addresses (line 3, lower-cased, each followed by CR LF)
//    of every key text with a non-empty line 3;
//  - any other name: the whole key text of the first whose line 3 equals
//    `name` (case-blind), or empty.
std::string FindKeyText(const std::string& folder, std::string_view name);

// The conversion loop of ConvertKeyFiles for the folder of `path` (a found
// key file): for every address of FindKeyText(folder, "*"), in order, calls
// `convert` with that address's key text lines. A step counts when
// `convert` returns true; one that returns false or throws std::exception
// is skipped. Returns the number of steps counted, or -1 when the folder
// holds no addresses. *last_address becomes line 3 of the last key text
// read (untouched when none was read).
int32_t ConvertKeyFolder(const std::string& path,
                         const std::function<bool(const std::vector<std::string>&)>& convert,
                         std::string* last_address);

// The newest file of `folder` (a "/" is added when missing) whose name is
// `address`, anything, then one of the ";"-separated `extensions` (trimmed;
// "." added in front when missing); names compare case-blind. Returns
// folder + name, or empty. Of two files of the same time the first found
// wins. Example: NewestFile(".crt;.cer", "jo@x.org", dir).
std::string NewestFile(std::string_view extensions, std::string_view address,
                       const std::string& folder);

// A certificate file's text as one line of base64: blanks, tabs and LFs
// removed; when a "-" is followed by CR, only the text after the first such
// pair up to the next "-" is kept; then CRs removed. (PEM marker lines go.)
std::string NormaliseCertificate(std::string_view text);

// Certificate texts and key store paths of an account. LoadCertificateFiles
// leaves a group alone when its certificate file does not exist; when it
// exists, the store path is set and the certificate text replaced unless the
// file cannot be read.
struct CertificateTexts {
  std::string encryption_certificate;
  std::string encryption_store;
  std::string signing_certificate;
  std::string signing_store;
};
struct CertificatePlaces {
  std::string account_folder;        // ends in "/"
  bool central_store = false;        // search <central_store_folder>"certs/"
  std::string central_store_folder;  // ends in "/"
  std::string address;               // user id "@" domain
};
void LoadCertificateFiles(const CertificatePlaces& places, CertificateTexts* texts);

}  // namespace accounts
