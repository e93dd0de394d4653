#include "accounts/aci_text.h"

#include "text/text.h"

namespace accounts {

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

AciText AciText::FromText(std::string_view text) { return AciText(SplitLines(text)); }

size_t AciText::Find(std::string_view key) const {
  // A line is the key's when its first "=" comes right after the key's
  // length: the length settles most lines before any letter is compared.
  if (key.find('=') != std::string_view::npos) return std::string::npos;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    if (line.size() > key.size() && line[key.size()] == '=' &&
        text::SameText(line.substr(0, key.size()), key)) {
      return i;
    }
  }
  return std::string::npos;
}

std::string AciText::Value(std::string_view key) const {
  size_t i = Find(key);
  if (i == std::string::npos) return {};
  return lines_[i].substr(lines_[i].find('=') + 1);
}

void AciText::Store(std::string_view key, std::string_view value) {
  // A line end inside a value would start a line of the writer's choosing.
  std::string one_line = text::RemoveChars(value, "\r\n");
  if (one_line.empty()) {
    Remove(key);
    return;
  }
  std::string line = std::string(key) + "=" + one_line;
  size_t i = Find(key);
  if (i == std::string::npos) {
    lines_.push_back(std::move(line));
  } else {
    lines_[i] = std::move(line);
  }
}

void AciText::Remove(std::string_view key) {
  size_t i = Find(key);
  if (i != std::string::npos) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::string AciText::Text() const { return JoinLines(lines_); }

}  // namespace accounts
