#include "frame/settings_table.h"

#include "sys/address.h"
#include "text/text.h"

namespace frame {
namespace {

bool OnOneLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits, ".", "-", "_" (names), ":", "[", "]" (IPv6 addresses).
bool IsHost(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!IsAlphanumeric(c) && std::string_view(".-_:[]").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on
// literal + std::string here.
std::string Quoted(std::string_view value) {
  std::string quoted(1, '"');
  quoted.append(value).push_back('"');
  return quoted;
}

std::string NotAllowed(const SettingRow& row, std::string_view value) {
  return Quoted(value) + " is not " + AllowedText(row);
}

// The relay's reading of "MAILSERVER": the host is the text before the
// first ":", the port the text after it.
std::optional<std::string> CheckHostPort(const SettingRow& row, std::string_view value) {
  const std::string host = text::Trim(text::TextBefore(value, ":"));
  if (!IsHost(host)) return NotAllowed(row, value);
  if (value.find(':') == std::string_view::npos) return std::nullopt;
  if (!text::ParseInteger(text::Trim(text::TextAfter(value, ":")), 1, kMaxPort)) {
    return Quoted(value) + " has no port 1 to " + std::to_string(kMaxPort) + " after \":\"";
  }
  return std::nullopt;
}

// Each entry an address or a network; the first that is neither is named.
std::optional<std::string> CheckNetworks(std::string_view value) {
  const sys::NetworkList list = sys::ParseNetworkList(value);
  if (list.unreadable.empty()) return std::nullopt;
  return Quoted(list.unreadable.front()) + " is not an address or address/prefix";
}

// The dotted IPv4 address `text` as a number; nullopt for anything else
// (a network, an IPv6 address).
std::optional<uint32_t> Ipv4Of(std::string_view text) {
  if (text.find_first_of("/:") != std::string_view::npos) return std::nullopt;
  const auto network = sys::ParseNetwork(text);
  if (!network) return std::nullopt;
  const auto& bytes = network->bytes;
  return (uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) |
         bytes[15];
}

// A mask is ones from the left, then zeros: its zeros, plus one, are a
// power of two.
bool IsMask(std::string_view text) {
  const auto mask = Ipv4Of(text);
  return mask && (~*mask & (~*mask + 1)) == 0;
}

// "address:mask", both dotted IPv4; the part at fault is named.
std::optional<std::string> CheckAddressMask(const SettingRow& row, std::string_view value) {
  if (value.find(':') == std::string_view::npos) return NotAllowed(row, value);
  const std::string address = text::TextBefore(value, ":");
  const std::string mask = text::TextAfter(value, ":");
  if (!Ipv4Of(address)) {
    return Quoted(address) + " is not an IPv4 address (" + AllowedText(row) + ")";
  }
  if (!IsMask(mask)) {
    return Quoted(mask) + " is not a network mask such as 255.255.255.0 (" + AllowedText(row) + ")";
  }
  return std::nullopt;
}

// Words are runs of letters and digits; anything else separates them.
std::optional<std::string> CheckWords(const SettingRow& row, std::string_view value) {
  for (size_t start = 0; start < value.size();) {
    if (!IsAlphanumeric(value[start])) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < value.size() && IsAlphanumeric(value[end])) ++end;
    const std::string_view word = value.substr(start, end - start);
    if (!IsKnownWord(row, word)) {
      return Quoted(word) + " is not a known word (" + text::ReplaceText(row.words, " ", ", ") +
             ")";
    }
    start = end;
  }
  return std::nullopt;
}

bool Fits(const SettingRow& row, std::string_view value) {
  switch (row.kind) {
    case SettingKind::kText:
    case SettingKind::kFolder:
      return true;  // one line is all they need
    case SettingKind::kHost:
      return IsHost(value);
    case SettingKind::kFlag:
      return text::SameText(value, "yes") || text::SameText(value, "no");
    case SettingKind::kPort:
    case SettingKind::kNumber:
    case SettingKind::kSeconds:
    case SettingKind::kMillis:
      return text::ParseInteger(value, row.min, row.max).has_value();
    case SettingKind::kHostPort:
    case SettingKind::kWords:
    case SettingKind::kNetworks:
    case SettingKind::kAddressMask:
      break;  // judged with their own reasons
  }
  return true;
}

}  // namespace

bool IsKnownWord(const SettingRow& row, std::string_view word) {
  for (size_t start = 0; start < row.words.size();) {
    size_t end = row.words.find(' ', start);
    if (end == std::string_view::npos) end = row.words.size();
    if (text::SameText(row.words.substr(start, end - start), word)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<SettingKey> FindSetting(std::string_view name) {
  for (const SettingRow& row : kSettingRows) {
    if (text::SameText(row.name, name)) return row.key;
  }
  return std::nullopt;
}

std::string AllowedText(const SettingRow& row) {
  const std::string range = std::to_string(row.min) + " to " + std::to_string(row.max);
  switch (row.kind) {
    case SettingKind::kText:
      return "any text on one line";
    case SettingKind::kHost:
      return "a host name or address";
    case SettingKind::kHostPort:
      return "a host name or address, or host:port with a port 1 to " + std::to_string(kMaxPort);
    case SettingKind::kFolder:
      return "a folder on one line";
    case SettingKind::kWords:
      return "words from " + text::ReplaceText(row.words, " ", ", ");
    case SettingKind::kFlag:
      return "yes or no";
    case SettingKind::kPort:
      return "a port " + range;
    case SettingKind::kNumber:
      return "a whole number " + range;
    case SettingKind::kSeconds:
      return "whole seconds " + range;
    case SettingKind::kMillis:
      return "whole milliseconds " + range;
    case SettingKind::kNetworks:
      return "IPv4 or IPv6 addresses or address/prefix networks, separated by commas or blanks";
    case SettingKind::kAddressMask:
      return "an IPv4 address and mask as address:mask";
  }
  return "";
}

std::optional<std::string> CheckSetting(SettingKey key, std::string_view value) {
  const SettingRow& row = RowOf(key);
  const std::string trimmed = text::Trim(value);
  if (trimmed.empty()) return std::nullopt;
  // A line break would end the settings line: never fine, whatever the kind.
  if (!OnOneLine(trimmed)) return "the value holds a line break or NUL";
  if (row.kind == SettingKind::kHostPort) return CheckHostPort(row, trimmed);
  if (row.kind == SettingKind::kWords) return CheckWords(row, trimmed);
  if (row.kind == SettingKind::kNetworks) return CheckNetworks(trimmed);
  if (row.kind == SettingKind::kAddressMask) return CheckAddressMask(row, trimmed);
  if (Fits(row, trimmed)) return std::nullopt;
  return NotAllowed(row, trimmed);
}

std::optional<std::string> CheckSetting(std::string_view name, std::string_view value) {
  const std::optional<SettingKey> key = FindSetting(name);
  if (!key) return std::nullopt;
  return CheckSetting(*key, value);
}

}  // namespace frame
