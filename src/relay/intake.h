// Relay intake: from a posted body to the finished message text.
//
// The message text is held as one string whose lines all end in CR LF (the
// empty text has no lines). A body is put into that form by
// NormaliseLineBreaks; every step below keeps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::string_view kSegmentMarker = "--SERIALISE--";
inline constexpr std::string_view kZlibMarker = "--ZLIB--";

// CR LF, a lone CR and a lone LF each become CR LF; a text that does not end
// in CR LF gets one (the empty text stays empty).
std::string NormaliseLineBreaks(std::string text);
// True when NormaliseLineBreaks would leave `text` as it is.
bool IsNormalised(std::string_view text);

// True when `file_id` may name a file inside the segment folder: 1 to 128
// letters, digits, ".", "_", "-", "{" or "}", and not "." or "..".
bool IsPlainFileId(std::string_view file_id);

// The pieces of a segment body ("--SERIALISE--" FileID "[" n "]" data).
struct Segment {
  std::string file_id;
  int64_t number = -1;    // -1: missing or not a decimal number
  std::string_view data;  // the rest of the first line after its first "]"
};
// REQUIRES: `body` starts with kSegmentMarker. The data is a view into
// `body`, so that a segment of any size is not copied to be read.
Segment ParseSegment(std::string_view body);

// Stores one segment under `folder` (created with its parents when missing).
// A body that does not start with the marker is left alone (true). On true
// `text` is empty (more segments to come) or the assembled message, whose
// file is then removed so that the FileID can be used afresh. On false `text`
// is one failure line ("ERROR: ..."), without line end. An assembled file is
// bounded by `max_bytes`: a segment that would pass it removes the file.
// All files together are bounded too: a segment that would take more than
// `room` bytes of the store (StoreCharge) is refused, "ERROR: ..." naming
// the full store, and nothing of it is written; `*store_full` (when given)
// tells that refusal, which a later try may pass, from the others.
bool StoreSegment(std::string& text, const std::filesystem::path& folder, std::size_t max_bytes,
                  uint64_t room = UINT64_MAX, bool* store_full = nullptr);

// What a segment file of `size` bytes costs the store: a file takes room
// even when empty, so that the number of files is bounded as well.
inline constexpr uint64_t kSegmentFileCharge = 4096;
constexpr uint64_t StoreCharge(uint64_t size) { return size + kSegmentFileCharge; }

// Removes the segment files of `folder` whose last write lies `idle` or
// more before `now` (messages whose last segment never came) and answers
// what the others cost the store (the sum of their StoreCharge). A folder
// that does not exist holds nothing; entries that are not plain files are
// left alone.
uint64_t SweepSegments(const std::filesystem::path& folder, std::chrono::seconds idle,
                       std::chrono::system_clock::time_point now);

enum class InflateResult {
  kNotCompressed,  // no "--ZLIB--" at the start; text unchanged
  kUnreadable,     // stated length unreadable; text is now empty
  kInflated,       // text is the inflated message (normalised)
  kCorrupt,        // the zlib stream is damaged or cut short; text is now empty
  kTooLarge,       // the message would pass `max_bytes`; text is now empty
};
// Inflates a "--ZLIB--[length]base64" text: the Base64 after the first "]"
// (blanks, CR and LF ignored) is a zlib stream, read in pieces of at most
// 4096 bytes until `length` bytes are out or the stream ends. A stated
// length over `max_bytes` whose stream gives more than `max_bytes` bytes is
// kTooLarge: inflation stops one byte past the limit and nothing is kept.
// The inflated text is also written to `copy_file` (when not empty; a
// failure to write it is ignored).
InflateResult InflateMessage(std::string& text, const std::filesystem::path& copy_file,
                             std::size_t max_bytes);
// The same, reading `compressed` and leaving the result in `out`, so that a
// large body need not be copied first.
InflateResult InflateMessage(std::string_view compressed, std::string& out,
                             const std::filesystem::path& copy_file, std::size_t max_bytes);

// The content check: the first 500 characters, without ";", "x", "-",
// blanks, "+", tabs and line breaks, lower-cased and percent-decoded, hold
// "contenttype:application/pkcs7mime" or "X-DIRORA".
bool IsSecureMessage(std::string_view text);

// PercentDecode of the whole text, done in place a window at a time, so
// that a large message is not held twice.
void PercentDecodeInPlace(std::string& text);

// The trace line put before a relayed message, CR LF included; control
// bytes of the host become blanks.
std::string TraceLine(std::string_view remote_host);

// Writes `content` to `file` through a temporary file in the same folder and
// a rename, so that no reader sees half a file; with `normalise` the line
// breaks are written as NormaliseLineBreaks would make them (without
// copying `content` whole). Mode 0600; not synced: the copies of a request
// need not outlive a crash. False on any failure.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         bool normalise = false);

}  // namespace relay
