#include "relay/headers.h"

#include <time.h>

#include <cstdio>

#include "text/text.h"

namespace relay {
namespace {

bool FirstWordHasColon(std::string_view line) {
  return line.substr(0, line.find(' ')).find(':') != std::string_view::npos;
}

// `text` without bytes up to the blank at either end (as text::Trim), a
// view into it.
std::string_view TrimView(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

void Store(TEMLHeaders& h, const std::string& name, std::string_view value) {
  if (name == "from") {
    h.from = text::ExtractAddress(value);
  } else if (name == "to") {
    h.to = text::ExtractAddress(value);
  } else if (name == "reply-to") {
    h.reply_to = text::ExtractAddress(value);
  } else if (name == "subject") {
    h.subject = TrimView(value);
  } else if (name == "content-type") {
    h.content_type = value;
  } else if (name == "content-disposition") {
    h.content_disposition = value;
  } else if (name == "content-transfer-encoding") {
    h.content_transfer_encoding = value;
  } else if (name == "message-id") {
    h.message_id = TrimView(value);
  } else if (name == "x-kv3notify") {
    h.notify = TrimView(value);
  } else if (name == "x-kvoral-key-id") {
    h.key_id = TrimView(value);
  } else if (name == "x-kv3delivery") {
    h.delivery = TrimView(value);
  } else {
    h.other_headers.AppendWith(
        [&](std::string& out) { out.append(name).append(":").append(value); });
  }
}

// Reads a header block a line at a time: only the header being read is
// held apart from the record, and its value is a view into the text for as
// long as it can be, so that memory follows the block's size whatever the
// shape of its lines.
class BlockReader {
 public:
  // Reads the lines of `part` up to the end of the block.
  void Read(std::string_view part) {
    // A header may go on in this part: its value so far is no longer
    // followed by its continuation in the text.
    if (started_) Spill();
    std::size_t pos = 0;
    while (!ended_ && pos < part.size()) {
      std::size_t end = part.find("\r\n", pos);
      if (end == std::string_view::npos) end = part.size();
      Line(part.substr(pos, end - pos));
      pos = end + 2;
    }
  }
  TEMLHeaders Finish() {
    if (started_) Store(headers_, name_, value_);
    return std::move(headers_);
  }

 private:
  void Line(std::string_view line) {
    // Leading empty lines are skipped; the first one after a header ends
    // the block.
    if (line.empty()) {
      ended_ = started_;
      return;
    }
    // The first line starts a header whatever it holds; a later one only
    // when its first word holds a ":", else it continues the header.
    if (started_ && !FirstWordHasColon(line)) return Continue(line);
    if (started_) Store(headers_, name_, value_);
    started_ = true;
    spilled_ = false;
    const std::string_view first_word = line.substr(0, line.find(' '));
    name_ = text::LowerCase(text::Trim(first_word.substr(0, first_word.find(':'))));
    const std::size_t colon = line.find(':');
    value_ = colon == std::string_view::npos ? line.substr(line.size())
                                             : TrimView(line.substr(colon + 1));
  }

  // The value goes on with CR LF and `line`. While they follow the value in
  // the text (nothing was trimmed from its end), the view just grows.
  void Continue(std::string_view line) {
    if (!spilled_ && value_.data() + value_.size() + 2 == line.data()) {
      value_ = std::string_view(value_.data(), line.data() + line.size() - value_.data());
      return;
    }
    Spill();
    spill_.append("\r\n").append(line);
    value_ = spill_;
  }

  // The value from here on is a copy.
  void Spill() {
    if (spilled_) return;
    spill_.assign(value_);
    value_ = spill_;
    spilled_ = true;
  }

  TEMLHeaders headers_;
  std::string name_;        // of the header being read, lower case
  std::string_view value_;  // its value so far: in the text, or spill_
  std::string spill_;       // the value when it cannot be a view
  bool spilled_ = false;
  bool started_ = false;
  bool ended_ = false;
};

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
std::string_view ClientValue(const text::PackedStrings& others, std::string_view name) {
  std::string_view value;
  for (std::string_view other : others) {
    if (other.size() > name.size() && other.starts_with(name) && other[name.size()] == ':') {
      value = other.substr(name.size() + 1);
    }
  }
  return value;
}

}  // namespace

TEMLHeaders ParseHeaders(std::string_view message) { return ParseHeaders({message}); }

TEMLHeaders ParseHeaders(std::initializer_list<std::string_view> parts) {
  BlockReader reader;
  for (std::string_view part : parts) reader.Read(part);
  return reader.Finish();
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
  for (std::string_view other : headers.other_headers) {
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
