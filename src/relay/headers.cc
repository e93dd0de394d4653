#include "relay/headers.h"

#include <time.h>

#include <cstdio>

#include "text/text.h"

namespace relay {
namespace {

// Splits `message` into its lines, without their CR LF.
std::vector<std::string_view> HeaderLines(std::string_view message) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find("\r\n", pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    // The header block ends at the first empty line after a header: nothing
    // below it is needed.
    if (line.empty() && !lines.empty()) break;
    if (!line.empty()) lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

bool FirstWordHasColon(std::string_view line) {
  return line.substr(0, line.find(' ')).find(':') != std::string_view::npos;
}

void Store(TEMLHeaders& h, const std::string& name, const std::string& value) {
  if (name == "from") {
    h.from = text::ExtractAddress(value);
  } else if (name == "to") {
    h.to = text::ExtractAddress(value);
  } else if (name == "reply-to") {
    h.reply_to = text::ExtractAddress(value);
  } else if (name == "subject") {
    h.subject = text::Trim(value);
  } else if (name == "content-type") {
    h.content_type = value;
  } else if (name == "content-disposition") {
    h.content_disposition = value;
  } else if (name == "content-transfer-encoding") {
    h.content_transfer_encoding = value;
  } else if (name == "message-id") {
    h.message_id = text::Trim(value);
  } else if (name == "x-kv3notify") {
    h.notify = text::Trim(value);
  } else if (name == "x-kvoral-key-id") {
    h.key_id = text::Trim(value);
  } else if (name == "x-kv3delivery") {
    h.delivery = text::Trim(value);
  } else {
    h.other_headers.push_back(name + ":" + value);
  }
}

// One header line "Name: value", with continuation lines folded properly.
void AppendHeader(std::string& block, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  block += name;
  block += ": ";
  std::size_t pos = 0;
  for (bool first = true;; first = false) {
    std::size_t end = value.find("\r\n", pos);
    std::string_view line = value.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!first && !line.starts_with(' ') && !line.starts_with('\t')) block += ' ';
    block += line;
    block += "\r\n";
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
}

// Headers the composer writes once of its own: the client's copies are
// not repeated among the other headers (RFC 5322 3.6 allows one Date,
// RFC 2045 one MIME-Version).
bool ComposerWritesItself(std::string_view name) {
  return name == "date" || name == "mime-version";
}

// The value of the client's last header named `name` (lower case) among
// the other headers; empty when it has none.
std::string_view ClientValue(const std::vector<std::string>& others, std::string_view name) {
  std::string_view value;
  for (std::string_view other : others) {
    if (other.size() > name.size() && other.starts_with(name) && other[name.size()] == ':') {
      value = other.substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace

TEMLHeaders ParseHeaders(std::string_view message) {
  TEMLHeaders headers;
  std::vector<std::string_view> lines = HeaderLines(message);
  for (std::size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    std::string first_word(line.substr(0, line.find(' ')));
    std::string name = text::LowerCase(text::Trim(text::TextBefore(first_word, ":")));
    std::string value = text::Trim(text::TextAfter(line, ":"));
    for (++i; i < lines.size() && !FirstWordHasColon(lines[i]); ++i) {
      value += "\r\n";
      value += lines[i];
    }
    Store(headers, name, value);
  }
  return headers;
}

std::string_view MessageBody(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : message.substr(end + 4);
}

std::string ComposeHeaderBlock(const TEMLHeaders& headers,
                               std::chrono::system_clock::time_point date) {
  std::string block;
  AppendHeader(block, "From", headers.from);
  AppendHeader(block, "Reply-To", headers.reply_to);
  AppendHeader(block, "To", headers.to);
  AppendHeader(block, "Subject", headers.subject);
  // The client's Date says when the message was written; ours only when it
  // gives none.
  const std::string_view client_date = ClientValue(headers.other_headers, "date");
  AppendHeader(block, "Date", client_date.empty() ? Rfc5322Date(date) : client_date);
  AppendHeader(block, "MIME-Version", "1.0");
  AppendHeader(block, "Content-Type", headers.content_type);
  AppendHeader(block, "Content-Transfer-Encoding", headers.content_transfer_encoding);
  AppendHeader(block, "Content-Disposition", headers.content_disposition);
  for (const std::string& other : headers.other_headers) {
    std::string name = text::TextBefore(other, ":");
    // A line without a name cannot be a header.
    if (name.empty() || ComposerWritesItself(name)) continue;
    AppendHeader(block, name, text::TextAfter(other, ":"));
  }
  block += "\r\n";
  return block;
}

std::string Rfc5322Date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

}  // namespace relay
