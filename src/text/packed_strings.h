// A list of strings kept in one string, each after its length as a base-128
// number (one byte below 128): the list costs its bytes plus a byte or so an
// entry whatever its shape, where a string per entry costs tens of bytes
// for each, so that lists cut from hostile input stay within a small
// multiple of it. Iterating gives the entries in order, as views into the
// list (valid until it changes).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace text {

class PackedStrings {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const;
    Iterator& operator++();
    Iterator operator++(int);
    bool operator==(const Iterator& other) const = default;

   private:
    friend class PackedStrings;
    Iterator(const std::string* store, std::size_t at) : store_(store), at_(at) {}
    const std::string* store_ = nullptr;
    std::size_t at_ = 0;  // where the length of the current entry starts
  };

  PackedStrings() = default;
  PackedStrings(std::initializer_list<std::string_view> entries) {
    for (std::string_view entry : entries) Append(entry);
  }

  void Reserve(std::size_t bytes) { store_.reserve(bytes); }
  void Append(std::string_view entry);
  // Appends the entry that `write` appends to the string it is given, so
  // that an entry made from pieces or decoded is written once, in place.
  template <typename Write>
  void AppendWith(Write&& write) {
    const std::size_t start = store_.size();
    write(store_);
    PrefixLength(start);
  }

  bool empty() const { return store_.empty(); }
  Iterator begin() const { return Iterator(&store_, 0); }
  Iterator end() const { return Iterator(&store_, store_.size()); }

 private:
  // Puts the length of the entry written from `start` on in front of it.
  void PrefixLength(std::size_t start);
  std::string store_;
};

}  // namespace text
