#include "sys/line_reader.h"

#include <algorithm>

namespace sys {
namespace {

constexpr std::size_t kReadChunk = 65536;
// Room below which the buffer grows before a receive.
constexpr std::size_t kMinRoom = 2048;

LineRead Failed(const Error& error) {
  return {error.code == ErrorCode::kClosed ? LineStatus::kClosed : LineStatus::kFailed, "", error};
}

}  // namespace

void LineReader::Clear() {
  buffer_.clear();
  consumed_ = 0;
}

void LineReader::Compact() {
  buffer_.erase(0, consumed_);
  consumed_ = 0;
}

std::expected<void, Error> LineReader::Receive(Stream& stream, std::size_t max, Deadline deadline) {
  // Received straight into the buffer's spare room, which grows by a little
  // or by doubling: a chunk on the stack would cost a copy and, at 64 KiB,
  // fresh stack pages in a process that lives for one request.
  const std::size_t had = buffer_.size();
  if (buffer_.capacity() - had < kMinRoom) buffer_.reserve(had + std::max(had, kMinRoom));
  const std::size_t want = std::min({max, kReadChunk, buffer_.capacity() - had});
  std::expected<std::size_t, Error> got;
  buffer_.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
    got = stream.Read(data + had, want, deadline);
    return had + (got ? *got : 0);
  });
  if (!got) return std::unexpected(got.error());
  return {};
}

LineRead LineReader::ReadLine(Stream& stream, Deadline deadline) {
  std::size_t scanned = consumed_;
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      std::size_t length = end - consumed_;
      if (length > 0 && buffer_[end - 1] == '\r') --length;
      LineRead read;
      if (length > max_line_) {
        read.status = LineStatus::kTooLong;
      } else {
        read.line = buffer_.substr(consumed_, length);
      }
      consumed_ = end + 1;
      return read;
    }
    Compact();
    scanned = buffer_.size();
    // One more byte is allowed for the CR of a line of the greatest length.
    if (buffer_.size() > max_line_ + 1) return {LineStatus::kTooLong, "", {}};
    auto received = Receive(stream, kReadChunk, deadline);
    if (!received) {
      // What came of the line so far stays for the next read.
      if (received.error().code == ErrorCode::kTimedOut) {
        return {LineStatus::kTimedOut, "", received.error()};
      }
      return Failed(received.error());
    }
  }
}

std::expected<std::string, Error> LineReader::ReadBytes(Stream& stream, std::size_t count,
                                                        Millis idle) {
  Compact();
  while (buffer_.size() < count) {
    auto received = Receive(stream, count - buffer_.size(), DeadlineAfter(idle));
    if (!received) return std::unexpected(received.error());
  }
  std::string bytes = buffer_.substr(0, count);
  consumed_ = count;
  Compact();
  return bytes;
}

}  // namespace sys
