// Lines out of a Stream, for the line protocols (the manager link, SMTP).
// A line ends in LF; a CR just before the LF is dropped. Nothing received is
// trusted: a line longer than the reader's limit is refused without being
// held whole.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "sys/error.h"
#include "sys/net.h"

namespace sys {

enum class LineStatus {
  kLine,      // `line` holds the next line
  kTimedOut,  // the deadline passed first; what came of the line is kept
  kClosed,    // the peer closed before the line ended
  kFailed,    // the stream failed; `error` says how
  kTooLong,   // the line is longer than the limit (ended or not)
};

struct LineRead {
  LineStatus status = LineStatus::kLine;
  std::string line;  // kLine: without LF and a CR before it
  Error error;       // kClosed, kFailed: the stream's error
};

class LineReader {
 public:
  // Lines of at most `max_line` bytes, not counting CR LF.
  explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

  // The next line, waiting until `deadline` for its bytes. After kClosed,
  // kFailed or kTooLong the stream is out of step: use neither again.
  [[nodiscard]] LineRead ReadLine(Stream& stream, Deadline deadline);

  // Exactly `count` bytes, those received already first; each wait for
  // more lasts at most `idle`. Errors as Stream::Read gives them.
  [[nodiscard]] std::expected<std::string, Error> ReadBytes(Stream& stream, std::size_t count,
                                                            Millis idle);

  // Whether bytes past the last line were received and not yet read.
  bool HasBuffered() const { return buffer_.size() > consumed_; }
  // Forgets what was received (for a new stream).
  void Clear();

 private:
  // Drops the bytes already read.
  void Compact();
  // Appends what the stream has, at most `max` bytes.
  [[nodiscard]] std::expected<void, Error> Receive(Stream& stream, std::size_t max,
                                                   Deadline deadline);

  std::size_t max_line_;
  // Received bytes; the first `consumed_` of them are read already. Lines
  // are taken by moving `consumed_`, not by erasing each from the front,
  // which would copy the rest of a long reply once per line.
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace sys
