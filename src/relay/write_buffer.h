// Small pieces of output collected into writes of about a chunk: a text
// cut into many tiny pieces (lines that each get a byte in front, line
// breaks made anew) then costs a write per chunk rather than per piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace relay {

// `Write` takes a std::string_view and answers a std::expected<void, E>.
template <typename Write>
class WriteBuffer {
 public:
  using Result = std::invoke_result_t<Write&, std::string_view>;

  WriteBuffer(std::size_t chunk, Write write) : chunk_(chunk), write_(std::move(write)) {
    buffer_.reserve(chunk);
  }
  // Pieces of a chunk or more go out as they stand, after what is held.
  Result Add(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > chunk_) {
      if (Result flushed = Flush(); !flushed) return flushed;
    }
    if (bytes.size() >= chunk_) return write_(bytes);
    buffer_.append(bytes);
    return {};
  }
  Result Flush() {
    Result written = write_(std::string_view(buffer_));
    buffer_.clear();
    return written;
  }

 private:
  std::size_t chunk_;
  Write write_;
  std::string buffer_;
};

}  // namespace relay
