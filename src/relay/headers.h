// Header fields of a relayed message and the outgoing message built from
// them.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "text/packed_strings.h"

namespace relay {

// The header fields that delivery reads. Addresses are ExtractAddress of the
// header value; "as read" values keep their continuation lines (joined with
// CR LF); the others are trimmed.
struct TEMLHeaders {
  std::string from;
  std::string to;
  std::string reply_to;
  std::string subject;
  std::string content_type;               // as read
  std::string content_disposition;        // as read
  std::string content_transfer_encoding;  // as read
  std::string message_id;                 // read, never relayed
  std::string notify;                     // "x-kv3notify", never relayed
  std::string key_id;                     // "x-kvoral-key-id", never relayed
  std::string delivery;                   // "x-kv3delivery", never relayed
  // Every other header as lower-cased name, ":" and value, in order; packed,
  // so that a block of many short lines costs about its own size.
  text::PackedStrings other_headers;
};

// Reads the header block of a message text (lines ending in CR LF): leading
// empty lines are skipped; a line whose first word (text before the first
// blank) holds no ":" continues the previous header; the block ends at the
// first empty line. A later header replaces an earlier one of the same name.
// One pass over the block, nothing read past it; no line is kept beyond the
// header it belongs to.
TEMLHeaders ParseHeaders(std::string_view message);
// The same for a message given in parts, read as their concatenation
// (each part but the last ends in CR LF): a line put in front of a message
// need not be copied in front of it.
TEMLHeaders ParseHeaders(std::initializer_list<std::string_view> parts);

// The body of a message text: everything after the first empty line (empty
// when there is none).
std::string_view MessageBody(std::string_view message);

// The outgoing header block, ending with the empty line: From, Reply-To, To,
// Subject, Date, MIME-Version and the content headers, then the other
// headers each on a line of its own. Continuation lines that do not start
// with a blank or tab get one, so that a folded value stays one header.
// Date is the client's (its last "date" among the other headers) or else
// `date`, the local time; MIME-Version is "1.0". Neither is repeated from
// the other headers.
std::string ComposeHeaderBlock(const TEMLHeaders& headers,
                               std::chrono::system_clock::time_point date);

// RFC 5322 date-time of `when` in local time, e.g.
// "Sat, 12 Dec 2026 22:51:40 +0100".
std::string Rfc5322Date(std::chrono::system_clock::time_point when);

}  // namespace relay
