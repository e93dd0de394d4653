#include "frame/audit.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "frame/io.h"
#include "frame/token_key.h"
#include "sys/files.h"
#include "sys/locked_file.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kTrail = "audit.log";
constexpr std::string_view kPrevious = "audit.log.1";
constexpr std::string_view kLock = "audit.lock";
constexpr std::size_t kMacHexLength = 2 * crypto_auth_hmacsha256_BYTES;
// More than the longest line (seven fields, six TABs, the hash, the LF).
constexpr std::size_t kTailBytes = 8 * kMaxAuditField + kMacHexLength + 64;
// The text of a rotation line before the hash it carries.
constexpr std::string_view kContinues = "continues audit.log.1 after ";

std::string CleanField(std::string_view value) { return text::Printable(value, kMaxAuditField); }

// HMAC-SHA-256 over the previous line's hash and the line (without its own
// hash and LF), in lower-case hex.
std::string LineMac(const std::string& key, std::string_view previous, std::string_view body) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(previous.data()),
                                previous.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>("\n"), 1);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// A line of the trail split into its body and its hash; a line from before
// the trail was chained has no hash.
struct SplitLine {
  std::string_view body;
  std::optional<std::string_view> mac;
};

SplitLine Split(std::string_view line) {
  const std::size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab - 1 != kMacHexLength) return {line, {}};
  // Seven fields and the hash: six TABs before the hash's own.
  const std::string_view body = line.substr(0, tab);
  if (std::count(body.begin(), body.end(), '\t') != 6) return {line, {}};
  return {body, line.substr(tab + 1)};
}

// The hash of the last line of the file at `path` ("" when the file is
// missing, empty or ends in an unchained line).
std::expected<std::string, sys::Error> LastMac(const std::string& path) {
  auto tail = sys::ReadFileTail(path, kTailBytes);
  if (!tail) {
    if (tail.error().code == sys::ErrorCode::kSystem && tail.error().number == ENOENT) return "";
    return std::unexpected(tail.error());
  }
  std::string_view text = *tail;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  const SplitLine last = Split(start == std::string_view::npos ? text : text.substr(start + 1));
  return last.mac ? std::string(*last.mac) : std::string();
}

std::string Chained(const std::string& key, std::string_view previous, std::string body) {
  std::string line = std::move(body);
  const std::string mac = LineMac(key, previous, line);
  line += '\t';
  line += mac;
  line += '\n';
  return line;
}

std::string RotationBody(DateTime now, std::string_view previous) {
  return FormatTimestamp(now) + "\t-\t-\trotate\t\tcontinued\t" + std::string(kContinues) +
         std::string(previous);
}

// Renames a trail that has grown past `rotate_bytes` and starts the new one
// with a line that carries the old one's last hash. Returns the hash the
// next line chains to.
std::expected<std::string, sys::Error> RotateIfFull(const std::string& folder,
                                                   const std::string& key, DateTime now,
                                                   std::string previous,
                                                   std::size_t rotate_bytes) {
  const std::string trail = folder + std::string(kTrail);
  struct stat info {};
  if (::stat(trail.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) < rotate_bytes) {
    return previous;
  }
  if (std::rename(trail.c_str(), (folder + std::string(kPrevious)).c_str()) != 0) {
    return std::unexpected(sys::FileError("write", trail, errno));
  }
  const std::string line = Chained(key, previous, RotationBody(now, previous));
  if (auto written = sys::AppendToFile(trail, line, 0640); !written) {
    return std::unexpected(written.error());
  }
  return std::string(Split(std::string_view(line).substr(0, line.size() - 1)).mac.value());
}

// Under the trail's lock: chains `body` to the last line and appends it.
std::expected<void, sys::Error> AppendChained(const std::string& folder, DateTime now,
                                              std::string body, std::size_t rotate_bytes) {
  auto lock = sys::LockedFile::Open(folder + std::string(kLock), true, 0640);
  if (!lock) return std::unexpected(lock.error());
  std::string key;
  try {
    key = InstallationKey(folder, kAuditKeyFile);
  } catch (const std::exception& error) {
    return std::unexpected(sys::Error{sys::ErrorCode::kSystem, 0, error.what()});
  }
  auto previous = LastMac(folder + std::string(kTrail));
  if (!previous) return std::unexpected(previous.error());
  previous = RotateIfFull(folder, key, now, std::move(*previous), rotate_bytes);
  if (!previous) return std::unexpected(previous.error());
  const std::string line = Chained(key, *previous, std::move(body));
  sodium_memzero(key.data(), key.size());
  return sys::AppendToFile(folder + std::string(kTrail), line, 0640);
}

// ---- The check -------------------------------------------------------------

// The hash a rotation line says the older file ended with, when `body` is
// one.
std::optional<std::string_view> CarriedMac(std::string_view body) {
  const std::size_t at = body.rfind(kContinues);
  if (at == std::string_view::npos || body.find("\trotate\t") == std::string_view::npos) return {};
  return body.substr(at + kContinues.size());
}

// The first line of `rest` and what follows it.
std::string_view TakeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

class ChainWalk {
 public:
  explicit ChainWalk(std::string key) : key_(std::move(key)) {}

  // False at the first line that breaks the chain; `result` then says where
  // and how.
  bool File(const AuditFile& file, AuditChainCheck& result) {
    std::string_view rest = file.content;
    std::size_t number = 0;
    while (!rest.empty()) {
      const std::string_view line = TakeLine(rest);
      ++number;
      const AuditBreak how = Line(line, number == 1, result);
      if (how != AuditBreak::kNone) {
        result.state = AuditChainState::kBroken;
        result.file = file.name;
        result.line = number;
        result.how = how == AuditBreak::kUnknown ? Classify(line, TakeLine(rest)) : how;
        return false;
      }
    }
    return true;
  }

 private:
  AuditBreak Line(std::string_view line, bool first_of_file, AuditChainCheck& result) {
    const SplitLine split = Split(line);
    if (!split.mac) {
      // Lines from before the chain may only open the oldest file.
      if (chained_) return AuditBreak::kNoHash;
      ++result.unchained_lines;
      return AuditBreak::kNone;
    }
    const auto carried = CarriedMac(split.body);
    // The oldest file kept may begin where a file no longer kept ended.
    if (!chained_ && first_of_file && carried) previous_ = std::string(*carried);
    if (carried && first_of_file && *carried != previous_) return AuditBreak::kNotCarried;
    if (LineMac(key_, previous_, split.body) != *split.mac) return AuditBreak::kUnknown;
    previous_ = std::string(*split.mac);
    chained_ = true;
    ++result.chained_lines;
    return AuditBreak::kNone;
  }

  // Whether `line` chains to `previous`.
  bool ChainsTo(std::string_view previous, std::string_view line) const {
    const SplitLine split = Split(line);
    return split.mac && LineMac(key_, previous, split.body) == *split.mac;
  }

  // The failed line judged by the line after it.
  AuditBreak Classify(std::string_view failed, std::string_view next) const {
    if (next.empty()) return AuditBreak::kUnknown;
    if (ChainsTo(previous_, next)) return AuditBreak::kInserted;
    const SplitLine split = Split(failed);
    // The next line chains to the hash the failed line shows (its body
    // changed) or to the one it should have shown (its hash changed).
    if (split.mac &&
        (ChainsTo(*split.mac, next) || ChainsTo(LineMac(key_, previous_, split.body), next))) {
      return AuditBreak::kChanged;
    }
    return AuditBreak::kUnknown;
  }

  std::string key_;
  std::string previous_;
  bool chained_ = false;
};

}  // namespace

std::string AuditLine(DateTime now, const AuditEntry& entry) {
  std::string line = FormatTimestamp(now);
  for (const std::string* field :
       {&entry.user, &entry.remote, &entry.action, &entry.mailbox, &entry.verdict, &entry.detail}) {
    line += '\t';
    line += CleanField(*field);
  }
  line += '\n';
  return line;
}

bool AppendAudit(const std::string& private_folder, DateTime now, const AuditEntry& entry,
                 std::size_t rotate_bytes) {
  std::string line = AuditLine(now, entry);
  line.pop_back();
  const auto appended = AppendChained(private_folder, now, line, rotate_bytes);
  if (!appended) {
    // The entry goes to the web server's error log instead of being lost.
    WriteErrorLog("audit: cannot append to " + private_folder + std::string(kTrail) + ": " +
                  appended.error().message + "; the entry: " + line);
  }
  return appended.has_value();
}

bool AppendAudit(const Settings& settings, DateTime now, const AuditEntry& entry) {
  return AppendAudit(settings.PrivateFolder(), now, entry,
                     static_cast<std::size_t>(settings.Number(SettingKey::kAuditRotateBytes)));
}

std::string_view AuditBreakWords(AuditBreak how) {
  switch (how) {
    case AuditBreak::kNone:
      return "intact";
    case AuditBreak::kChanged:
      return "changed, or a line before it removed";
    case AuditBreak::kInserted:
      return "inserted or moved here";
    case AuditBreak::kNoHash:
      return "inserted (a line without a hash)";
    case AuditBreak::kNotCarried:
      return "does not continue audit.log.1: lines cut from its end, or that file replaced";
    case AuditBreak::kUnknown:
      return "changed, removed or inserted";
  }
  return "changed, removed or inserted";
}

std::expected<std::vector<AuditFile>, std::string> ReadAuditFiles(
    const std::string& private_folder) {
  std::vector<AuditFile> files;
  for (std::string_view name : {kPrevious, kTrail}) {
    auto content = sys::ReadFile(private_folder + std::string(name), kMaxAuditFileRead);
    if (!content) {
      if (content.error().code == sys::ErrorCode::kSystem && content.error().number == ENOENT)
        continue;
      return std::unexpected(content.error().message);
    }
    files.push_back({std::string(name), std::move(*content)});
  }
  return files;
}

AuditChainCheck CheckAuditChain(const std::string& private_folder) {
  auto files = ReadAuditFiles(private_folder);
  if (!files) {
    AuditChainCheck result;
    result.state = AuditChainState::kUnreadable;
    result.reason = files.error();
    return result;
  }
  return CheckAuditChain(private_folder, *files);
}

AuditChainCheck CheckAuditChain(const std::string& private_folder,
                                std::span<const AuditFile> files) {
  AuditChainCheck result;
  std::string key;
  try {
    key = InstallationKey(private_folder, kAuditKeyFile);
  } catch (const std::exception& error) {
    result.state = AuditChainState::kUnreadable;
    result.reason = error.what();
    return result;
  }
  ChainWalk walk(std::move(key));
  for (const AuditFile& file : files) {
    if (!walk.File(file, result)) return result;
  }
  return result;
}

}  // namespace frame
