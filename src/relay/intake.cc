#include "relay/intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>

#include "relay/write_buffer.h"
#include "sys/files.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr std::size_t kInflatePiece = 4096;
constexpr std::size_t kIoChunk = 1 << 16;
constexpr std::size_t kSecureCheckLength = 500;

using WriteResult = std::expected<void, sys::Error>;

// Writes `text` with its line breaks normalised: the runs between lone CR
// or LF characters go out as they stand, so that a large text is neither
// copied nor walked byte by byte.
WriteResult WriteNormalised(int fd, std::string_view text) {
  WriteBuffer out(kIoChunk, [fd](std::string_view bytes) { return sys::WriteAll(fd, bytes); });
  std::size_t pos = 0;
  std::size_t cr = text.find('\r'), lf = text.find('\n');
  while (pos < text.size()) {
    // The next break that is not part of a CR LF pair.
    while (cr != std::string_view::npos && cr + 1 < text.size() && text[cr + 1] == '\n') {
      cr = text.find('\r', cr + 1);
    }
    while (lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r') {
      lf = text.find('\n', lf + 1);
    }
    std::size_t brk = std::min(std::min(cr, lf), text.size());
    if (WriteResult added = out.Add(text.substr(pos, brk - pos)); !added) return added;
    if (brk == text.size()) break;
    if (WriteResult added = out.Add("\r\n"); !added) return added;
    pos = brk + 1;
    if (brk == cr) cr = text.find('\r', pos);
    if (brk == lf) lf = text.find('\n', pos);
  }
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') {
    if (WriteResult added = out.Add("\r\n"); !added) return added;
  }
  return out.Flush();
}

void Fail(std::string& text, std::string_view message) { text.assign(message); }

// Whether `bytes` more in the file of `st` fit the `room` the store has
// left; a file this segment starts is charged as well.
bool HasRoom(const struct stat& st, std::size_t bytes, uint64_t room) {
  const uint64_t cost = bytes + (st.st_size == 0 ? kSegmentFileCharge : 0);
  return cost <= room;
}

// The blanks and line breaks of a Base64 text, found from a position on.
// Three vectorised scans beat one scan for a set of three; each character's
// next place is searched for again only once it is passed, so that no part
// of the text is scanned twice however the three are mixed.
class SeparatorFinder {
 public:
  explicit SeparatorFinder(std::string_view text) : text_(text) {
    for (std::size_t i = 0; i < kChars.size(); ++i) next_[i] = text.find(kChars[i]);
  }
  // The first blank, CR or LF at `pos` or after (npos when none); `pos`
  // never goes back between calls.
  std::size_t Next(std::size_t pos) {
    std::size_t first = std::string_view::npos;
    for (std::size_t i = 0; i < kChars.size(); ++i) {
      if (next_[i] < pos) next_[i] = text_.find(kChars[i], pos);
      first = std::min(first, next_[i]);
    }
    return first;
  }

 private:
  static constexpr std::string_view kChars = " \r\n";
  std::string_view text_;
  std::size_t next_[kChars.size()];
};

// Inflates `stream` (Base64 of a zlib stream, with blanks and line breaks to
// skip) into `out`: at most `owed` bytes, asked for in pieces of at most
// kInflatePiece. The Base64 text is decoded a few groups of four at a time,
// which gives the same bytes as decoding it whole.
bool InflateBase64Stream(std::string_view stream, std::size_t owed, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::string base64;
  std::string input;
  std::size_t pos = 0;
  SeparatorFinder separators(stream);
  bool ended = false;
  bool failed = false;
  while (owed > 0 && !ended && !failed) {
    if (z.avail_in == 0) {
      // A run of the text up to the next blank or line break is taken
      // whole; only whole groups of four go to the decoder, except at the
      // very end of the text.
      base64.clear();
      while (pos < stream.size() && (base64.size() < kIoChunk || base64.size() % 4 != 0)) {
        std::size_t want =
            base64.size() < kIoChunk ? kIoChunk - base64.size() : 4 - base64.size() % 4;
        const std::size_t stop = std::min(separators.Next(pos), stream.size());
        const std::size_t take = std::min(want, stop - pos);
        base64.append(stream.substr(pos, take));
        pos += take;
        if (pos == stop && stop < stream.size()) ++pos;  // the blank or break itself
      }
      input = text::Base64Decode(base64);
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(input.size());
    }
    std::size_t ask = std::min(kInflatePiece, owed);
    std::size_t before = out.size();
    out.resize(before + ask);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(ask);
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = ask - z.avail_out;
    out.resize(before + produced);
    owed -= produced;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos < stream.size()) {
      // Needs more input: the next turn decodes it.
    } else if (rc != Z_OK) {
      failed = true;  // damaged, or the text ended before the stream did
    }
  }
  inflateEnd(&z);
  return !failed;
}

}  // namespace

bool IsNormalised(std::string_view text) {
  if (text.empty()) return true;
  if (!text.ends_with("\r\n")) return false;
  for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1)) {
    if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
  }
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i == 0 || text[i - 1] != '\r') return false;
  }
  return true;
}

std::string NormaliseLineBreaks(std::string text) {
  if (IsNormalised(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

bool IsPlainFileId(std::string_view file_id) {
  if (file_id.empty() || file_id.size() > 128 || file_id == "." || file_id == "..") return false;
  return std::all_of(file_id.begin(), file_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '{' || c == '}';
  });
}

Segment ParseSegment(std::string_view body) {
  Segment segment;
  std::string_view first_line = body.substr(0, std::min(body.find('\r'), body.find('\n')));
  segment.file_id = text::TextBefore(first_line.substr(kSegmentMarker.size()), "[");
  // The number: after the first "[" up to the next "]" (or the end).
  const std::size_t open = body.find('[');
  std::string_view number = open == std::string_view::npos ? "" : body.substr(open + 1);
  number = number.substr(0, number.find(']'));
  segment.number = text::ParseInteger(number, INT32_MIN, INT32_MAX).value_or(-1);
  const std::size_t close = first_line.find(']');
  if (close != std::string_view::npos) segment.data = first_line.substr(close + 1);
  return segment;
}

uint64_t SweepSegments(const std::filesystem::path& folder, std::chrono::seconds idle,
                       std::chrono::system_clock::time_point now) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const time_t oldest_kept = std::chrono::system_clock::to_time_t(now) - idle.count();
  uint64_t charged = 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec <= oldest_kept && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      continue;
    }
    charged += StoreCharge(static_cast<uint64_t>(st.st_size));
  }
  ::closedir(dir);
  return charged;
}

bool StoreSegment(std::string& text, const std::filesystem::path& folder, std::size_t max_bytes,
                  uint64_t room, bool* store_full) {
  if (!text.starts_with(kSegmentMarker)) return true;
  Segment segment = ParseSegment(text);
  if (segment.file_id.empty() || segment.number == -1) {
    Fail(text, "ERROR: Segment received without segment number or FileID.");
    return false;
  }
  if (!IsPlainFileId(segment.file_id)) {
    Fail(text, "ERROR: FileID is not a plain file name.");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    Fail(text, "ERROR: No temporary space could be allocated.");
    return false;
  }
  const std::filesystem::path file = folder / segment.file_id;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Fail(text, "ERROR: Temporary file could not be opened.");
    return false;
  }
  // The data and, for the last segment, its line end go out in one write, so
  // that a concurrent reader never sees a segment in part.
  const std::string_view line_end = segment.number == 0 ? "\r\n" : "";
  const std::size_t bytes = segment.data.size() + line_end.size();
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  if (sized && !HasRoom(st, bytes, room)) {
    // Nothing of this segment is kept; a file it would have started goes.
    if (st.st_size == 0) std::filesystem::remove(file, ec);
    ::close(fd);
    Fail(text, "ERROR: Segment store is full; the segment was not stored.");
    if (store_full != nullptr) *store_full = true;
    return false;
  }
  const bool fits = sized && static_cast<std::size_t>(st.st_size) + bytes <= max_bytes;
  bool written = fits && sys::WriteAll(fd, segment.data, line_end).has_value();
  // The body is let go before the message is read back: `data` was a view
  // into it.
  std::string().swap(text);
  // A write cut short (no space, a file-size limit) is taken back, so that
  // the file holds exactly the segments that were accepted.
  const bool taken_back = written || !sized || ::ftruncate(fd, st.st_size) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) {
    // A message that cannot fit, or that keeps part of a segment, is
    // dropped whole, so that its last segment does not assemble and relay
    // what was stored before.
    if (sized && (!fits || !taken_back)) std::filesystem::remove(file, ec);
    Fail(text, "ERROR: Temporary file data could not be written.");
    return false;
  }
  if (segment.number != 0) return true;
  auto assembled = sys::ReadFile(file.string(), max_bytes, {.no_follow = true});
  if (!assembled) {
    Fail(text, "ERROR: Temporary file could not be read.");
    return false;
  }
  text = std::move(*assembled);
  std::filesystem::remove(file, ec);
  text = NormaliseLineBreaks(std::move(text));
  return true;
}

InflateResult InflateMessage(std::string_view compressed, std::string& out,
                             const std::filesystem::path& copy_file, std::size_t max_bytes) {
  out.clear();
  if (!compressed.starts_with(kZlibMarker)) return InflateResult::kNotCompressed;
  std::size_t open = compressed.find('[');
  std::size_t close = compressed.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return InflateResult::kUnreadable;
  }
  auto length = text::ParseInteger(compressed.substr(open + 1, close - open - 1), 0, INT64_MAX);
  if (!length) return InflateResult::kUnreadable;
  // One byte past the limit is asked for, to tell a message that fills the
  // limit from one that would pass it.
  const bool capped = static_cast<uint64_t>(*length) > max_bytes;
  std::size_t owed = capped ? max_bytes + 1 : static_cast<std::size_t>(*length);
  std::string inflated;
  inflated.reserve(std::min(owed, max_bytes));  // pages are only taken as written
  if (!InflateBase64Stream(compressed.substr(close + 1), owed, inflated)) {
    return InflateResult::kCorrupt;
  }
  // Cut at the limit, the message would be relayed in part.
  if (inflated.size() > max_bytes) return InflateResult::kTooLarge;
  out = NormaliseLineBreaks(std::move(inflated));
  if (!copy_file.empty()) (void)WriteFileAtomically(copy_file, out);
  return InflateResult::kInflated;
}

InflateResult InflateMessage(std::string& text, const std::filesystem::path& copy_file,
                             std::size_t max_bytes) {
  if (!text.starts_with(kZlibMarker)) return InflateResult::kNotCompressed;
  std::string out;
  InflateResult result = InflateMessage(text, out, copy_file, max_bytes);
  text = std::move(out);
  return result;
}

bool IsSecureMessage(std::string_view text) {
  std::string head = text::RemoveChars(text.substr(0, kSecureCheckLength), ";x- +\t\r\n");
  std::transform(head.begin(), head.end(), head.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string decoded = text::PercentDecode(head);
  return decoded.find("contenttype:application/pkcs7mime") != std::string::npos ||
         decoded.find("X-DIRORA") != std::string::npos;
}

void PercentDecodeInPlace(std::string& text) {
  // Decoding never lengthens a text, so each window's result is written
  // back over what was already read. A window never ends within two
  // characters after a "%", so no escape is cut in two.
  std::size_t read = 0, write = 0;
  while (read < text.size()) {
    std::size_t end = std::min(read + kIoChunk, text.size());
    while (end < text.size() &&
           (text[end - 1] == '%' || (end - read >= 2 && text[end - 2] == '%'))) {
      ++end;
    }
    std::string decoded = text::PercentDecode(std::string_view(text).substr(read, end - read));
    std::copy(decoded.begin(), decoded.end(), text.begin() + static_cast<std::ptrdiff_t>(write));
    write += decoded.size();
    read = end;
  }
  text.resize(write);
}

std::string TraceLine(std::string_view remote_host) {
  std::string line = "Received: from \"";
  // The host comes from the web server; still, no byte of it may end the
  // header line.
  line += text::Printable(remote_host, std::string_view::npos);
  line += "\" via HTTP\r\n";
  return line;
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         bool normalise) {
  const auto write = [&](int fd) {
    return normalise ? WriteNormalised(fd, content) : sys::WriteAll(fd, content);
  };
  // The copies hold the message while its request is served: whole or
  // absent, for the web server's user alone, and not worth a sync.
  return sys::WriteFileAtomicallyWith(file.string(), write, {.mode = 0600, .durable = false})
      .has_value();
}

}  // namespace relay
