/*
 * Keeps an ordered list of lines, where each line with an "=" is looked up by its name without
 * regard to case. FromFileText stores each line in both a normalised lookup form and its original
 * text. SetValue, Add and Assign store only the lookup form, so FileText writes those lines anew
 * and writes untouched lines byte for byte. IndexOfName drives both Value and SetValue, so only
 * the first line with a matching name is ever read or changed.
 */
#include "frame/value_list.h"

#include "text/text.h"

namespace frame {
namespace {

bool NameMatches(std::string_view line, std::string_view name) {
  const size_t eq = line.find('=');
  // A line without "=" never matches, so comment lines stay invisible to lookups.
  return eq != std::string_view::npos && text::SameText(line.substr(0, eq), name);
}

}  // namespace

std::string NormaliseSettingsLine(std::string_view line) {
  if (line.find('=') == std::string_view::npos) return std::string(line);
  // Tabs count as blanks in a key: a hand-edited file may align with them.
  const std::string key = text::RemoveChars(text::FieldOf(line, '=', 1), " \t");
  const std::string value = text::Trim(text::FieldOf(line, '=', 2));
  return key + "=" + value;
}

ValueList ValueList::FromFileText(std::string_view file_text) {
  ValueList list;
  for (std::string& line : text::SplitLines(file_text)) {
    std::string normalised = NormaliseSettingsLine(line);
    // The original line is kept beside the normalised one for FileText.
    list.lines_.push_back({std::move(normalised), std::move(line)});
  }
  return list;
}

int ValueList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (NameMatches(lines_[i].text, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string ValueList::Value(std::string_view name) const {
  const int index = IndexOfName(name);
  return index < 0 ? std::string() : ValueAt(static_cast<size_t>(index));
}

void ValueList::SetValue(std::string_view name, std::string_view value) {
  const int index = IndexOfName(name);
  if (value.empty()) {
    // An empty value deletes only the first match. Later duplicates then become visible.
    if (index >= 0) lines_.erase(lines_.begin() + index);
    return;
  }
  // The name is stored as given, without normalising it. Dropping as_read makes FileText write
  // this new form.
  std::string line = std::string(name) + "=" + std::string(value);
  if (index < 0) {
    lines_.push_back({std::move(line), std::nullopt});
  } else {
    lines_[static_cast<size_t>(index)] = {std::move(line), std::nullopt};
  }
}

void ValueList::Add(std::string_view line) { lines_.push_back({std::string(line), std::nullopt}); }

void ValueList::Clear() { lines_.clear(); }

void ValueList::Assign(const std::vector<std::string>& lines) {
  lines_.clear();
  for (const std::string& line : lines) Add(line);
}

std::string ValueList::NameAt(size_t index) const {
  const std::string& line = lines_[index].text;
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

// This reads the lookup form, so the value is already trimmed for lines from a file.
std::string ValueList::ValueAt(size_t index) const {
  const std::string& line = lines_[index].text;
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

std::vector<std::string> ValueList::Lines() const {
  std::vector<std::string> result;
  result.reserve(lines_.size());
  for (const Entry& entry : lines_) result.push_back(entry.text);
  return result;
}

std::string ValueList::Text() const {
  std::string result;
  for (const Entry& entry : lines_) result += entry.text + "\r\n";
  return result;
}

std::string ValueList::FileText() const {
  std::string result;
  // Lines added or changed since reading have no as_read, so their lookup form is written.
  for (const Entry& entry : lines_) result += entry.as_read.value_or(entry.text) + "\r\n";
  return result;
}

}  // namespace frame
