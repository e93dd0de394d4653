#include "frame/revocation.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "frame/token_key.h"
#include "sys/files.h"
#include "sys/locked_file.h"
#include "text/text.h"

namespace frame {
namespace {

constexpr std::string_view kRetired = "retired ";
// Every line is at most an id, a blank, 20 digits and LF; room to spare.
constexpr std::size_t kBytesPerEntry = 64;
constexpr int64_t kSecondsPerDay = 86400;

int64_t Seconds(DateTime time) { return std::llround(time * kSecondsPerDay); }

struct Entry {
  std::string id;
  int64_t until = 0;
};

struct List {
  std::string retired;  // fingerprint of the retired key; empty: none
  std::vector<Entry> entries;
};

// Whether `content` has a line that starts with `start`.
bool HasLineStarting(std::string_view content, std::string_view start) {
  for (std::size_t at = content.find(start); at != std::string_view::npos;
       at = content.find(start, at + 1)) {
    if (at == 0 || content[at - 1] == '\n') return true;
  }
  return false;
}

// The entries still kept at `now`. A line that does not read is no line
// of ours (the file is only ever replaced whole) and is dropped.
List ParseList(std::string_view content, int64_t now) {
  List list;
  for (const std::string& line : text::SplitLines(content)) {
    if (line.starts_with(kRetired)) {
      list.retired = line.substr(kRetired.size());
      continue;
    }
    const std::string id = text::TextBefore(line, " ");
    const auto until = text::ParseInteger(text::TextAfter(line, " "), 0, INT64_MAX);
    if (id.empty() || !until || *until < now) continue;
    list.entries.push_back({id, *until});
  }
  return list;
}

std::string FormatList(const List& list) {
  std::string content;
  content.reserve(list.entries.size() * kBytesPerEntry + kBytesPerEntry);
  if (!list.retired.empty()) content += std::string(kRetired) + list.retired + "\n";
  for (const Entry& entry : list.entries) {
    content += entry.id + " " + std::to_string(entry.until) + "\n";
  }
  return content;
}

// Adds `id` until `until`, or keeps the later time when it is listed.
void Add(List& list, std::string_view id, int64_t until) {
  for (Entry& entry : list.entries) {
    if (entry.id == id) {
      entry.until = std::max(entry.until, until);
      return;
    }
  }
  list.entries.push_back({std::string(id), until});
}

// Replaces the token key; the list then names the old one as retired and
// holds no entry, as every session they guarded has ended.
std::expected<List, sys::Error> RetireTokenKey(const std::string& private_folder) {
  try {
    List list;
    list.retired = TokenKeyFingerprint(TokenKey(private_folder));
    ReplaceTokenKey(private_folder);
    return list;
  } catch (const std::exception& failure) {
    return std::unexpected(sys::Error{sys::ErrorCode::kSystem, EIO, failure.what()});
  }
}

}  // namespace

RevocationList::RevocationList(std::string private_folder, std::size_t capacity)
    : private_folder_(std::move(private_folder)), capacity_(capacity) {}

bool RevocationList::IsRevoked(std::string_view session_id,
                               std::string_view key_fingerprint) const {
  const std::string path = Path();
  const auto content = sys::ReadFile(path, (capacity_ + 1) * kBytesPerEntry, {.no_follow = true});
  if (!content) {
    if (content.error().code == sys::ErrorCode::kSystem && content.error().number == ENOENT) {
      return false;  // no log off yet
    }
    throw std::runtime_error("The list of ended sessions cannot be read: " +
                             content.error().message);
  }
  return HasLineStarting(*content, std::string(kRetired) + std::string(key_fingerprint) + "\n") ||
         HasLineStarting(*content, std::string(session_id) + " ");
}

std::expected<RevokeOutcome, sys::Error> RevocationList::Revoke(std::string_view session_id,
                                                                DateTime until,
                                                                DateTime now) const {
  const std::string path = Path();
  auto file = sys::LockedFile::Open(path);
  if (!file) return std::unexpected(file.error());
  const auto content = file->Read((capacity_ + 1) * kBytesPerEntry);
  if (!content) return std::unexpected(content.error());

  List list = ParseList(*content, Seconds(now));
  Add(list, session_id, Seconds(until));
  RevokeOutcome outcome = RevokeOutcome::kRecorded;
  if (list.entries.size() > capacity_) {
    auto retired = RetireTokenKey(private_folder_);
    if (!retired) return std::unexpected(retired.error());
    list = std::move(*retired);
    outcome = RevokeOutcome::kEverySessionEnded;
  }
  // Replaced while the lock is held: a writer waiting for it finds the
  // path renewed and opens the new file (sys::LockedFile::Open).
  auto written = sys::WriteFileAtomically(path, FormatList(list), {.mode = 0600});
  if (!written) return std::unexpected(written.error());
  return outcome;
}

}  // namespace frame
