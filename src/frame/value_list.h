// The name=value list behind the settings and the page values: an ordered
// list of text lines in which a line holding "=" is an entry. Names are
// compared without regard to case with the text before a line's first "=";
// the first match wins; an absent name reads as the empty text. Lines
// without "=" (comments) are kept and never match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

// A settings-file line in lookup form: for a line holding "=", the key is
// the text before the first "=" with every blank removed, the value the text
// between the first and a second "=" with blanks and control characters
// trimmed; other lines are returned unchanged.
std::string NormaliseSettingsLine(std::string_view line);

class ValueList {
 public:
  // The lines of a settings file (ending in CR LF, CR or LF), each entry
  // normalised for lookups; the lines as read are kept for FileText().
  static ValueList FromFileText(std::string_view file_text);

  // Value of the first line named `name`; empty when absent.
  std::string Value(std::string_view name) const;
  // Replaces the first line named `name` with name=value, appends that line
  // when the name is absent, and deletes the line when `value` is empty.
  void SetValue(std::string_view name, std::string_view value);
  // Index of the first line named `name`, or -1.
  int IndexOfName(std::string_view name) const;

  void Add(std::string_view line);
  void Clear();
  // Replaces every line; the new lines count as changed (written as given).
  void Assign(const std::vector<std::string>& lines);

  size_t Count() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }
  const std::string& Line(size_t index) const { return lines_[index].text; }
  // Name (before the first "=") and value (after it) of line `index`; both
  // empty for a line without "=".
  std::string NameAt(size_t index) const;
  std::string ValueAt(size_t index) const;
  std::vector<std::string> Lines() const;

  // Every line (lookup form) followed by CR LF.
  std::string Text() const;
  // The file form: every line followed by CR LF, where a line read by
  // FromFileText and not changed since is written exactly as it was read.
  std::string FileText() const;

 private:
  struct Entry {
    std::string text;                    // lookup form
    std::optional<std::string> as_read;  // set while unchanged since reading
  };
  std::vector<Entry> lines_;
};

}  // namespace frame
