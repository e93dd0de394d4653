/*
 * Reads, writes and converts legacy key files, and finds an account's certificate files. A ".kvk"
 * file is one XOR-masked string and a ".kvi" file a sequence of length-prefixed masked records.
 * Both decode into the seven-line key text that IsValidKeyText checks. FindKeyText scans a folder
 * for such texts, and ConvertKeyFolder uses it first to list addresses, then to fetch each text
 * for its callback. NewestFile and LoadCertificateFiles pick certificate and store files, the
 * newest by write time when a central store is used.
 */
#include "accounts/key_files.h"

#include <filesystem>
#include <system_error>

#include "accounts/aci_text.h"
#include "accounts/files.h"
#include "sys/files.h"
#include "text/text.h"

namespace accounts {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kKvkMask = 0xAA;
constexpr uint8_t kLongRecord = 255;

// XOR with the same mask undoes itself, so this one helper both encodes and decodes.
std::string XorBytes(std::string_view bytes, uint8_t mask) {
  std::string out(bytes);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  return out;
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         text::SameText(name.substr(name.size() - suffix.size()), suffix);
}

bool StartsWithNoCase(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && text::SameText(name.substr(0, prefix.size()), prefix);
}

// Names of the plain files of `folder` ending in `extension` (case-blind),
// in the order the directory lists them.
std::vector<std::string> PlainFilesWithExtension(const std::string& folder,
                                                 std::string_view extension) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be listed, or an iteration error, ends the scan with the names found so
  // far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    // Only regular files count; an entry whose type cannot be read is skipped.
    if (EndsWithNoCase(name, extension) && it->is_regular_file(type_error)) names.push_back(name);
  }
  return names;
}

}  // namespace

bool IsValidKeyText(const std::vector<std::string>& lines) {
  return lines.size() >= kKeyTextLines && !lines[4].empty();
}

std::string EncodeKeyText(const std::vector<std::string>& lines) {
  if (lines.size() < kKeyTextLines) return {};
  const std::string& address = lines[3];
  const std::string& ports = lines[1];
  const std::string& description = lines[6];
  const std::string plain = lines[4] + text::TextBefore(address, "@") + "|" + lines[0] + "|" +
                            text::TextAfter(address, "@") + "|" + text::TextBefore(ports, ";") +
                            "|" + text::TextAfter(ports, ";") + ";|" +
                            text::TextBefore(description, " - ") + "|" +
                            text::TextAfter(description, " - ") + "[C]";
  return XorBytes(plain, kKvkMask);
}

std::vector<std::string> DecodeKvk(std::string_view bytes) {
  const std::string plain = XorBytes(bytes, kKvkMask);
  // The key is the first kKeyLength bytes, and the rest is split on '|'.
  const std::string key = plain.substr(0, kKeyLength);
  const std::string rest = plain.size() > kKeyLength ? plain.substr(kKeyLength) : std::string();
  auto field = [&rest](int n) { return text::FieldOf(rest, '|', n); };
  return {field(2), field(4) + ";" + field(5),  "", field(1) + "@" + field(3), key,
          "",       field(6) + " - " + field(7)};
}

std::string EncodeKvi(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) {
    // One line too long for a 16-bit length makes the whole result empty.
    if (line.size() > 0xFFFF) return {};
    // A length below 255 takes one byte. A longer line takes the marker, then its length low byte
    // first: 300 gives 255, 44, 1.
    if (line.size() < kLongRecord) {
      bytes += static_cast<char>(line.size());
    } else {
      bytes += static_cast<char>(kLongRecord);
      bytes += static_cast<char>(line.size() & 0xFF);
      bytes += static_cast<char>(line.size() >> 8);
    }
    // Each line is masked with the low byte of its own length, so a 300-byte line is XORed with
    // 44.
    bytes += XorBytes(line, static_cast<uint8_t>(line.size() & 0xFF));
  }
  return bytes;
}

std::optional<std::vector<std::string>> DecodeKvi(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = static_cast<uint8_t>(bytes[pos++]);
    if (length == kLongRecord) {
      // A marker without its two length bytes, or a record shorter than its length, rejects the
      // whole file.
      if (bytes.size() - pos < 2) return std::nullopt;
      length = static_cast<uint8_t>(bytes[pos]) | (static_cast<uint8_t>(bytes[pos + 1]) << 8);
      pos += 2;
    }
    if (bytes.size() - pos < length) return std::nullopt;
    lines.push_back(XorBytes(bytes.substr(pos, length), static_cast<uint8_t>(length & 0xFF)));
    pos += length;
  }
  return lines;
}

std::string ReadKeyFile(const std::string& path) {
  const auto bytes = sys::ReadFile(path, kMaxAccountFileBytes);
  if (!bytes || bytes->empty()) return {};
  std::vector<std::string> lines;
  if (text::LowerCase(fs::path(path).extension().string()) == ".kvk") {
    // The extension, compared case-blind, picks the format, and anything else is read as ".kvi". A
    // ".kvi" that does not decode leaves no lines.
    lines = DecodeKvk(*bytes);
  } else if (auto decoded = DecodeKvi(*bytes)) {
    lines = std::move(*decoded);
  }
  // Content that does not decode or lacks a key reads as an empty text, just like a missing file.
  return IsValidKeyText(lines) ? JoinLines(lines) : std::string();
}

std::string FindKeyText(const std::string& folder, std::string_view name) {
  // "*" asks for the list of every address instead of one key text.
  const bool all = name == "*";
  std::string result;
  // ".kvi" files are read before ".kvk", so when an address is in both, the ".kvi" text is found
  // first.
  for (std::string_view extension : {".kvi", ".kvk"}) {
    for (const std::string& file : PlainFilesWithExtension(folder, extension)) {
      const std::string key_text = ReadKeyFile(folder + file);
      const std::vector<std::string> lines = SplitLines(key_text);
      if (lines.size() < kKeyTextLines) continue;
      if (all) {
        // Addresses are lowercased and each ends with CR LF, one per key file, with duplicates
        // kept.
        if (!lines[3].empty()) result += text::LowerCase(lines[3]) + "\r\n";
      } else if (text::SameText(lines[3], name)) {
        return key_text;
      }
    }
  }
  return result;
}

int32_t ConvertKeyFolder(const std::string& path,
                         const std::function<bool(const std::vector<std::string>&)>& convert,
                         std::string* last_address) {
  // Example: "/m/jo/x.kvk" gives "/m/jo/". A path without '/' gives "", because npos plus 1 wraps
  // to 0.
  const std::string folder = path.substr(0, path.rfind('/') + 1);  // "" without a folder
  const std::vector<std::string> addresses = SplitLines(FindKeyText(folder, "*"));
  // The result is -1 only when no key file listed an address. It is 0 when addresses were found
  // but none converted.
  if (addresses.empty()) return -1;
  int32_t converted = 0;
  for (const std::string& address : addresses) {
    // A record needs a user id and a domain to name its folder and file; a
    // damaged ".kvk" decodes to an address like "@".
    if (text::TextBefore(address, "@").empty() || text::TextAfter(address, "@").empty()) continue;
    const std::vector<std::string> lines = SplitLines(FindKeyText(folder, address));
    // The file may have gone since the addresses were listed.
    if (lines.size() < kKeyTextLines) continue;
    *last_address = lines[3];
    // last_address was set before this call, so it names the last account tried even if that
    // conversion failed or threw.
    try {
      if (convert(lines)) ++converted;
    } catch (const std::exception&) {
      // One account that cannot be converted must not stop the others.
    }
  }
  return converted;
}

std::string NewestFile(std::string_view extensions, std::string_view address,
                       const std::string& folder) {
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  std::string result;
  std::optional<fs::file_time_type> best;
  std::string_view rest = extensions;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(';');
    // Each ';'-separated entry is trimmed and given a leading '.', so ".p12; pfx" searches ".p12"
    // and ".pfx".
    const std::string trimmed = text::Trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (trimmed.empty()) continue;
    const std::string entry = trimmed.front() == '.' ? trimmed : "." + trimmed;
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      // A name must start with the address and end with the extension, both case-blind, and be
      // long enough to hold both without overlap.
      if (name.size() < address.size() + entry.size() || !StartsWithNoCase(name, address) ||
          !EndsWithNoCase(name, entry)) {
        continue;
      }
      std::error_code time_error;
      const fs::file_time_type time = it->last_write_time(time_error);
      if (time_error) continue;
      // Only a strictly newer file wins, so among equal times the first one found stays. All the
      // extensions compete for a single result.
      if (!best || time > *best) {
        best = time;
        result = base + name;
      }
    }
  }
  return result;
}

std::string NormaliseCertificate(std::string_view certificate) {
  // Example: "-----BEGIN X-----\r\nAB\r\nCD\r\n-----END X-----" loses its spaces and LFs. The text
  // after the first "-\r", up to the next '-', is "AB\rCD\r", and removing CR gives "ABCD".
  std::string t = text::RemoveChars(certificate, std::string_view(" \t\n", 3));
  const std::size_t marker = t.find("-\r");
  if (marker != std::string::npos) t = text::TextBefore(t.substr(marker + 2), "-");
  return text::RemoveChars(t, "\r");
}

void LoadCertificateFiles(const CertificatePlaces& places, CertificateTexts* texts) {
  std::string encryption_path = places.account_folder + "encryption.cer";
  std::string signing_path = places.account_folder + "signing.cer";
  std::string encryption_store;
  std::string signing_store;
  // With the central store, both certificates and both stores are looked up by address in its
  // "certs/" folder. Otherwise the fixed ".cer" names in the account folder are read, and each
  // store field is set empty.
  if (places.central_store) {
    std::string certs = places.central_store_folder;
    if (!certs.empty() && certs.back() != '/') certs += '/';
    certs += "certs/";
    encryption_store = NewestFile(".p12;.pfx", places.address, certs);
    encryption_path = NewestFile(".crt;.cer", places.address, certs);
    signing_store = NewestFile(".sign.p12;.sign.pfx", places.address, certs);
    signing_path = NewestFile(".sign.crt;.sign.cer", places.address, certs);
  }
  auto load = [](const std::string& path, const std::string& store, std::string* certificate,
                 std::string* store_field) {
    std::error_code error;
    // A missing or non-regular file leaves both target fields as they were.
    if (path.empty() || !fs::is_regular_file(path, error)) return;
    if (const auto bytes = sys::ReadFile(path, kMaxAccountFileBytes)) {
      // Read as lines and joined with CR LF, whatever the file's line ends.
      *certificate = NormaliseCertificate(JoinLines(SplitLines(*bytes)));
    }
    *store_field = store;
  };
  load(encryption_path, encryption_store, &texts->encryption_certificate, &texts->encryption_store);
  load(signing_path, signing_store, &texts->signing_certificate, &texts->signing_store);
}

}  // namespace accounts
