// The ACI text: the key=value line form of an account record, shared by the
// record's reader and writer.
//
// Rules (one place for all of them):
//  - A line holding "=" carries one value: the key is the text before the
//    first "=", the value everything after it (it may hold "=" itself).
//    A line without "=" carries nothing; empty lines stay lines.
//  - Keys are compared without regard to letter case and without trimming;
//    the first line with a key is the one read and the one replaced.
//  - Storing an empty value removes the first line of the key; storing a
//    non-empty one replaces that line or appends one at the end. An absent
//    key reads as the empty text.
//  - Written text ends every line, the last one included, with CR LF; read
//    text ends a line at CR LF, a lone CR or a lone LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace accounts {

class AciText {
 public:
  AciText() = default;
  explicit AciText(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // Splits `text` into lines at CR LF, CR or LF. A line end at the very end
  // adds no empty last line.
  static AciText FromText(std::string_view text);

  // The value of the first line whose key equals `key` (case-blind), or
  // empty when there is none.
  std::string Value(std::string_view key) const;
  // Replaces the first line of `key`, appends one, or (empty `value`)
  // removes the first line of `key`. Values are one line: CR and LF in
  // `value` are dropped.
  void Store(std::string_view key, std::string_view value);
  // Removes the first line of `key`, if any.
  void Remove(std::string_view key);

  // Every line followed by CR LF.
  std::string Text() const;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Index of the first line of `key`, or npos.
  size_t Find(std::string_view key) const;

  std::vector<std::string> lines_;
};

// Lines of `text` split as AciText::FromText does (CR LF, CR or LF).
using text::SplitLines;
// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace accounts
