#include "text/packed_strings.h"

namespace text {
namespace {

// The length of an entry as base-128 digits, lowest first, the high bit
// set on every digit but the last.
std::string LengthPrefix(std::size_t length) {
  std::string prefix;
  for (; length >= 0x80; length >>= 7) prefix += static_cast<char>(0x80 | (length & 0x7F));
  prefix += static_cast<char>(length);
  return prefix;
}

// The length stored at `at` in `store`; `at` moves past it.
std::size_t ReadLength(const std::string& store, std::size_t& at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto digit = static_cast<unsigned char>(store[at++]);
    length |= static_cast<std::size_t>(digit & 0x7F) << shift;
    if ((digit & 0x80) == 0) return length;
  }
}

}  // namespace

std::string_view PackedStrings::Iterator::operator*() const {
  std::size_t at = at_;
  const std::size_t length = ReadLength(*store_, at);
  return std::string_view(*store_).substr(at, length);
}

PackedStrings::Iterator& PackedStrings::Iterator::operator++() {
  const std::size_t length = ReadLength(*store_, at_);
  at_ += length;
  return *this;
}

PackedStrings::Iterator PackedStrings::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}

void PackedStrings::Append(std::string_view entry) {
  store_ += LengthPrefix(entry.size());
  store_ += entry;
}

void PackedStrings::PrefixLength(std::size_t start) {
  // The move is of this entry only.
  store_.insert(start, LengthPrefix(store_.size() - start));
}

}  // namespace text
