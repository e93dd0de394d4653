// Work and memory against the size of a hostile body. Each entry point runs
// the built program on an ordinary body and then on each hostile shape of
// the same size: bodies shaped to provoke superlinear work or per-piece
// memory. Work that grows with the square of the input is hundreds of times
// slower at a few MiB, and per-piece bookkeeping holds tens of bytes per
// byte, so the margins below catch both without being a timing test.
//
// The body size is QUORVEL_BUDGET_MIB (whole MiB; 2 by default):
// bench/budget.sh runs the same table at 8 and 64 MiB for the figures.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cgi_runner.h"
#include "frame/clock.h"
#include "frame/request.h"
#include "mint_token.h"
#include "smtp_peer.h"
#include "text/text.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;

size_t BodyBytes() {
  static const size_t bytes = [] {
    const char* mib = std::getenv("QUORVEL_BUDGET_MIB");
    const long value = mib == nullptr ? 0 : std::strtol(mib, nullptr, 10);
    return static_cast<size_t>(value > 0 ? value : 2) << 20;
  }();
  return bytes;
}
// The kernel takes no environment string over 128 KiB (MAX_ARG_STRLEN), so
// a query string is tried at this size whatever the body size.
constexpr size_t kQueryBytes = 120 << 10;
// The settings' body limit: a little over the body, so that an inflated or
// assembled message may reach about the body's size and no more.
size_t LimitBytes() { return BodyBytes() + (BodyBytes() >> 4); }

// Hostile time within this multiple of the ordinary time (CPU time of the
// program, not wall time, so that other processes on the machine count
// less); the floor keeps a very fast ordinary run from making the margin
// a matter of process start-up noise.
constexpr double kTimeFactor = 10;
constexpr double kTimeFloorSeconds = 0.02;
// Peak memory within this multiple of the body plus a fixed allowance (the
// program, its libraries and its fixed buffers).
constexpr long kMemoryFactor = 6;
constexpr long kMemoryAllowanceKb = 16 << 10;

// A body (or query string) of exactly the bytes asked for.
using Make = std::function<std::string(size_t bytes)>;

// `unit` repeated to `bytes` (the last copy cut).
std::string Repeat(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  out.resize(bytes);
  return out;
}

// `head` followed by `fill` repeated until the whole is `bytes` long.
std::string Padded(std::string_view head, std::string_view fill, size_t bytes) {
  if (head.size() > bytes) throw std::length_error("head longer than the body");
  return std::string(head) + Repeat(fill, bytes - head.size());
}

Make Fill(std::string unit) {
  return [=](size_t bytes) { return Repeat(unit, bytes); };
}
Make Head(std::string head, std::string fill) {
  return [=](size_t bytes) { return Padded(head, fill, bytes); };
}

// One row of the table. `before`, when set, runs first (earlier requests
// the hostile one builds on), outside the measurement.
struct Shape {
  const char* name;
  Make make;
  std::function<void(const Installation&, size_t bytes)> before{};
};

// ---- forms ----------------------------------------------------------------

// The form shapes against `field`, a name the entry point reads, each after
// `head` (fields the entry point needs first); `huge` starts the form whose
// last value fills the body.
std::vector<Shape> FormShapes(const std::string& field, const std::string& huge,
                              const std::string& head = "") {
  return {
      {"many &", Head(head, "&")},
      {"many =", Head(head, "=")},
      {"many %XX", Head(head + field + "=", "%41")},
      {"many %XX names", Head(head, "%41=&")},
      {"one huge value", Head(head + huge, "%22")},
      {"many fields of one name", Head(head, field + "=a&")},
      {"as many long fields as a form may hold",
       [=](size_t bytes) {
         // Pieces: the head's, then one per unit, then the one after the
         // last "&" (empty or cut short).
         const size_t units = frame::FieldList::kMaxFields - 1 -
                              static_cast<size_t>(std::count(head.begin(), head.end(), '&'));
         const size_t unit = (bytes - head.size() + units - 1) / units;
         return Padded(head, field + "=" + std::string(unit - field.size() - 2, 'v') + "&", bytes);
       }},
  };
}

// ---- relay messages -------------------------------------------------------

constexpr std::string_view kSecureType = "Content-Type: application/pkcs7-mime\r\n";
constexpr std::string_view kHeaders =
    "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: r\r\n";
// Bodies that pass the relay's CMS check, so that a message goes on to
// delivery: enveloped data of indefinite lengths (BER) whose content is
// octet strings of 55 bytes, one Base64 line each, closed by three
// end-of-contents octets; and the smallest such body.
constexpr std::string_view kCmsHead = "MIAGCSqGSIb3DQEHA6CAJIAEAgAA\r\n";
constexpr std::string_view kCmsLine =
    "BDdaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa\r\n";
constexpr std::string_view kCmsEnd = "AAAAAAAA\r\n";
constexpr std::string_view kSmallCms = "MIAGCSqGSIb3DQEHA6CAMAAAAAAA\r\n";

// A CMS body `bytes` long: kCmsHead, whole copies of `unit` (Base64 of
// octet strings, or text that the check skips or that the relay's decoding
// turns into either), kCmsEnd, then blanks, which Base64 skips.
std::string CmsBody(std::string_view unit, size_t bytes) {
  std::string body(kCmsHead);
  body.reserve(bytes);
  while (body.size() + unit.size() + kCmsEnd.size() <= bytes) body += unit;
  body += kCmsEnd;
  if (body.size() > bytes) throw std::length_error("CMS body longer than asked for");
  body.append(bytes - body.size(), ' ');
  return body;
}

// `text` with every byte written as %XX.
std::string HexEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) out.append(1, '%').append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
  return out;
}

// A message whose header block, after the secure type and `headers`, is
// filled with `fill` as header text; the smallest CMS body follows.
Make HeaderFill(std::string headers, std::string fill) {
  return [=](size_t bytes) {
    return Padded(std::string(kSecureType) + headers, fill, bytes - 4 - kSmallCms.size()) +
           "\r\n\r\n" + std::string(kSmallCms);
  };
}
// A header `name` whose value is `unit` repeated to fill the body.
Make Header(const std::string& name, std::string unit) {
  return HeaderFill("From: a@b.example\r\n" + name + ": ", std::move(unit));
}
// The ordinary headers, then a CMS body of `unit`s.
Make BodyFill(std::string unit) {
  return [=](size_t bytes) {
    const std::string head = std::string(kSecureType) + std::string(kHeaders) + "\r\n";
    return head + CmsBody(unit, bytes - head.size());
  };
}

// A zlib stream of what Add is given, made a piece at a time so that a
// message of any size need not be held.
class Deflater {
 public:
  explicit Deflater(int level) { deflateInit(&z_, level); }
  ~Deflater() { deflateEnd(&z_); }
  void Add(std::string_view bytes) { Run(bytes, Z_NO_FLUSH); }
  std::string Finish() {
    Run({}, Z_FINISH);
    return std::move(out_);
  }

 private:
  void Run(std::string_view bytes, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    char buffer[1 << 16];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      deflate(&z_, flush);
      out_.append(buffer, sizeof buffer - z_.avail_out);
    } while (z_.avail_out == 0);
  }
  z_stream z_{};
  std::string out_;
};

// The compressed form of a message of the ordinary headers and a CMS body
// of whole `unit`s, at most `message_bytes` long; the stated length is
// `stated` (the message's own when 0). Each Base64 character is followed
// by `between`, the text broken into lines of 76; line breaks pad the body
// after the stream (they are never read).
std::string Compressed(size_t bytes, size_t message_bytes, std::string_view unit, size_t stated = 0,
                       std::string_view between = "") {
  std::string head = std::string(kSecureType) + std::string(kHeaders) + "\r\n";
  head += kCmsHead;
  Deflater deflater(Z_BEST_COMPRESSION);
  deflater.Add(head);
  size_t size = head.size();
  // Many units at a time, then single ones, so that each is whole.
  std::string piece(unit);
  while (piece.size() < (1 << 16)) piece += unit;
  for (const std::string_view add : {std::string_view(piece), unit}) {
    for (; size + add.size() + kCmsEnd.size() <= message_bytes; size += add.size()) {
      deflater.Add(add);
    }
  }
  deflater.Add(kCmsEnd);
  size += kCmsEnd.size();
  const std::string base64 = text::Base64Encode(deflater.Finish());
  std::string body = "--ZLIB--[" + std::to_string(stated != 0 ? stated : size) + "]";
  for (size_t at = 0; at < base64.size(); at += 76) {
    for (char c : std::string_view(base64).substr(at, 76)) body.append(1, c).append(between);
    body += "\r\n";
  }
  if (body.size() > bytes) throw std::length_error("compressed form longer than the body");
  return body + Repeat("\r\n", bytes - body.size());
}

// Base64 lines of octet strings of 55 random bytes, about `bytes` long:
// the body of a real secure message, which compresses to about three
// quarters.
std::string RandomCmsLines(size_t bytes) {
  std::mt19937 random(7);
  std::string lines;
  lines.reserve(bytes + kCmsLine.size());
  std::string raw(57, '\0');
  raw[0] = 0x04;
  raw[1] = 55;
  while (lines.size() + kCmsLine.size() <= bytes) {
    for (size_t i = 2; i < raw.size(); ++i) raw[i] = static_cast<char>(random());
    lines.append(text::Base64Encode(raw)).append("\r\n");
  }
  return lines;
}

// A message with a CMS body of random content of `fraction` of `bytes`,
// compressed, each Base64 character followed by `between`.
Make RandomCompressed(double fraction, std::string between = "") {
  return [=](size_t bytes) {
    const std::string lines = RandomCmsLines(static_cast<size_t>(fraction * bytes));
    const size_t message =
        kSecureType.size() + kHeaders.size() + 2 + kCmsHead.size() + lines.size() + kCmsEnd.size();
    return Compressed(bytes, message, lines, 0, between);
  };
}

// ---- segments -------------------------------------------------------------

std::string SegmentHead(std::string_view file_id, std::string_view number) {
  return "--SERIALISE--" + std::string(file_id) + "[" + std::string(number) + "]";
}
// The ordinary message in the form a segment carries it (line breaks as
// "&"), `bytes` long.
std::string FormMessage(size_t bytes) {
  const std::string head = std::string(kSecureType) + std::string(kHeaders) + "\r\n";
  std::string form = text::ReplaceText(head + CmsBody(kCmsLine, bytes - head.size()), "\r\n", "&");
  // Each CR LF became one "&": empty lines at the end make up the size.
  form.append(bytes - form.size(), '&');
  return form;
}

// Earlier segments of one FileID: half of the message in this many
// requests, the last part in the measured one.
constexpr int kEarlierSegments = 64;
constexpr std::string_view kManySegmentsId = "{many-segments}";

void PostEarlierSegments(const Installation& install, size_t bytes) {
  const std::string message = FormMessage(bytes / 2);
  const size_t piece = message.size() / (kEarlierSegments + 1);
  for (int i = 0; i < kEarlierSegments; ++i) {
    const std::string number = std::to_string(i + 1);
    const CgiResult stored = install.Run(
        {.path_info = "/RelaySecure",
         .body = SegmentHead(kManySegmentsId, number) + message.substr(i * piece, piece)});
    ASSERT_EQ(stored.status_code, 200) << "segment " << number << ": " << stored.reason;
  }
}

// The last segment of the message PostEarlierSegments began, with ignored
// lines after it to the body's size.
std::string LastOfManySegments(size_t bytes) {
  const std::string message = FormMessage(bytes / 2);
  const size_t piece = message.size() / (kEarlierSegments + 1);
  return Padded(
      SegmentHead(kManySegmentsId, "0") + message.substr(kEarlierSegments * piece) + "\r\n",
      "ignored\r\n", bytes);
}

// ---- the table ------------------------------------------------------------

enum class Token {
  kNone,
  kValid,    // a token of the installation, good for five minutes
  kExpired,  // the same, expired a minute ago: refused as any invalid one
};

struct EntryPoint {
  const char* name;
  std::string path_info;
  Shape ordinary;
  std::vector<Shape> shapes;
  bool in_query = false;       // the shapes are the query string, not the body
  std::string content_type{};  // CONTENT_TYPE; empty: a form's
  Token token = Token::kNone;
  const char* user = "alice@example.org";  // the token's
};

std::vector<Shape> RelayShapes() {
  return {
      {"To: blanks", Header("To", "a ")},
      {"To: only blanks", Header("To", " ")},
      {"From: blanks", Header("From", "a ")},
      {"Reply-To: blanks", Header("Reply-To", "a ")},
      {"To: quotes", Header("To", "\"a ")},
      {"To: single quotes", Header("To", "'a ")},
      {"To: brackets", Header("To", "<a> ")},
      {"To: open brackets", Header("To", "<a ")},
      {"To: parentheses", Header("To", "(a) ")},
      {"To: open parentheses", Header("To", "(a ")},
      {"To: commas", Header("To", "a@b,")},
      {"To: commas and blanks", Header("To", "a, ")},
      {"To: mixed", Header("To", "\"a\" <b> (c), d: ")},
      {"Subject: one long line", Header("Subject", "s")},
      {"thousands of header lines", HeaderFill(std::string(kHeaders), "X-L: v\r\n")},
      {"header lines of a colon alone", HeaderFill(std::string(kHeaders), ":\r\n")},
      {"many To: lines", HeaderFill(std::string(kHeaders), "To: c@d.example\r\n")},
      {"folded Subject", HeaderFill(std::string(kHeaders), " folded\r\n")},
      {"one very long body line", BodyFill(std::string(kCmsLine.substr(0, 76)))},
      {"millions of empty lines", BodyFill("\r\n")},
      {"millions of lone LF", BodyFill("\n")},
      {"millions of & line breaks", BodyFill("&")},
      {"many lines beginning with .", BodyFill(".\r\n")},
      {"many %XX escapes", BodyFill(HexEscaped(kCmsLine))},
      {"many %0A escapes", BodyFill("%0A")},
  };
}

std::vector<Shape> CompressedShapes() {
  // The random messages leave room for what the shape adds to its Base64.
  return {
      {"Base64 full of characters outside its alphabet", RandomCompressed(0.42, "*")},
      {"Base64 broken by blanks", RandomCompressed(0.42, " ")},
      {"Base64 a character per line", RandomCompressed(0.28, "\r\n")},
      {"zlib a thousandfold up to the limit",
       [](size_t bytes) { return Compressed(bytes, LimitBytes(), kCmsLine); }},
      {"zlib a thousandfold past the limit",
       [](size_t bytes) {
         return Compressed(bytes, 2 * LimitBytes(), kCmsLine, 100 * LimitBytes());
       }},
      {"zlib of millions of short lines",
       [](size_t bytes) { return Compressed(bytes, LimitBytes(), "\r\n"); }},
      {"zlib of many lines beginning with .",
       [](size_t bytes) { return Compressed(bytes, LimitBytes(), ".\r\n"); }},
  };
}

std::vector<Shape> SegmentShapes() {
  return {
      {"many segments of one FileID", LastOfManySegments, PostEarlierSegments},
      {"huge segment number", Head(SegmentHead("{huge}", ""), "9")},
      {"segment number of many zeros",
       [](size_t bytes) { return Padded("--SERIALISE--{zeros}[", "0", bytes - 3) + "1]x"; }},
      {"many ignored lines", Head(SegmentHead("{lines}", "1") + "x\r\n", "\r\n")},
      {"many & in the last segment",
       [](size_t bytes) {
         return Padded(SegmentHead("{amps}", "0") + FormMessage(bytes / 4), "&", bytes);
       }},
  };
}

// ---- bulk import ------------------------------------------------------------

const std::string kImportCheck = "step=check&csvtext=";
constexpr std::string_view kImportHeader = "address,name,type,delivery\r\n";

// The CSV shapes, as the text box posts them (form-encoded).
std::vector<Shape> ImportCsvShapes() {
  const std::string head = kImportCheck + text::PercentEncode(kImportHeader);
  return {
      {"a row of commas", Head(head + "a%40x.org", "%2C")},
      {"a header of commas", Head(kImportCheck + "address", "%2C")},
      {"quotes", Head(head + "a%40x.org%2C%22", "%22")},
      {"empty lines", Head(head, "%0D%0A")},
      {"rows past the limit", Head(head, "a%40x.org%2C%2C1%2C%0D%0A")},
  };
}

// A multipart body: the step, then a file part whose content is `head`
// and `fill` repeated, closed by the last delimiter.
Make MultipartFile(std::string head, std::string fill) {
  return [=](size_t bytes) {
    const std::string start =
        "--b\r\nContent-Disposition: form-data; name=\"step\"\r\n\r\ncheck\r\n--b\r\n"
        "Content-Disposition: form-data; name=\"csvfile\"; filename=\"m.csv\"\r\n\r\n" +
        head;
    const std::string end = "\r\n--b--\r\n";
    return Padded(start, fill, bytes - end.size()) + end;
  };
}

std::vector<Shape> MultipartShapes() {
  return {
      {"near-delimiters", MultipartFile(std::string(kImportHeader), "\r\n--c")},
      {"line ends", MultipartFile(std::string(kImportHeader), "\r\n")},
      {"many parts",
       [](size_t bytes) {
         const std::string end = "--b--\r\n";
         return Padded("", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n",
                       bytes - end.size()) +
                end;
       }},
  };
}

const std::string kLogonForm = "email=alice%40example.org&passphrase=Alice-Pass-41&referrer=";
const std::string kCreateForm =
    "username=bob%40example.org&type=1&zippassword=Zip-Pass-1&password=Pass-Word-2"
    "&name=Bob+Builder&delivery=";
const std::string kUpdateForm = "userid=bob%40example.org&name=";
const std::string kConfigForm = "mydomain=example.org&comment=";

std::vector<EntryPoint> EntryPoints() {
  const auto form = [](const char* name, const char* path, const std::string& ordinary,
                       std::vector<Shape> shapes, Token token, const char* user) {
    return EntryPoint{.name = name,
                      .path_info = path,
                      .ordinary = {"ordinary", Head(ordinary, "r")},
                      .shapes = std::move(shapes),
                      .token = token,
                      .user = user};
  };
  std::vector<EntryPoint> points = {
      form("LogonForm", "/DuzodorAraru", kLogonForm, FormShapes("email", "email=a&origurl="),
           Token::kNone, ""),
      {.name = "LongQueryString",
       .path_info = "/DuzodorAraru",
       .ordinary = {"ordinary", Head("origurl=List&referrer=", "r")},
       .shapes = FormShapes("origurl", "origurl="),
       .in_query = true},
      {.name = "Relay",
       .path_info = "/RelaySecure",
       .ordinary = {"ordinary", BodyFill(std::string(kCmsLine))},
       .shapes = RelayShapes()},
      {.name = "RelayCompressed",
       .path_info = "/RelaySecure",
       .ordinary = {"ordinary", RandomCompressed(0.85)},
       .shapes = CompressedShapes()},
      {.name = "RelaySegmented",
       .path_info = "/RelaySecure",
       .ordinary = {"ordinary",
                    [](size_t bytes) {
                      const std::string head = SegmentHead("{ordinary}", "0");
                      return head + FormMessage(bytes - head.size());
                    }},
       .shapes = SegmentShapes()},
  };
  // The bulk import's file reaches the reader only with the manager's
  // token; the server is absent, so the reading is all the work.
  points.push_back(
      form("Import", "/Import",
           kImportCheck + text::PercentEncode(std::string(kImportHeader) + "a@x.org,Name,1,\r\n") +
               "%20",
           ImportCsvShapes(), Token::kValid, "manager"));
  points.push_back(
      {.name = "ImportFile",
       .path_info = "/Import",
       .ordinary = {"ordinary",
                    MultipartFile(std::string(kImportHeader) + "a@x.org,Name,1,\r\n", "n")},
       .shapes = MultipartShapes(),
       .content_type = "multipart/form-data; boundary=b",
       .token = Token::kValid,
       .user = "manager"});
  // Any post may come as multipart/form-data, the logon form's too: its
  // parts are read before anyone is known.
  points.push_back(
      {.name = "LogonFormMultipart",
       .path_info = "/DuzodorAraru",
       .ordinary = {"ordinary",
                    MultipartFile(std::string(kImportHeader) + "a@x.org,Name,1,\r\n", "n")},
       .shapes = MultipartShapes(),
       .content_type = "multipart/form-data; boundary=b"});
  // The token-checked forms, once with a valid token and once with one
  // that is refused: the refusal must not cost more than the work.
  for (const Token token : {Token::kValid, Token::kExpired}) {
    const bool valid = token == Token::kValid;
    points.push_back(form(valid ? "Create" : "CreateRefused", "/Create", kCreateForm,
                          FormShapes("username", "username=a&type=1&name="), token,
                          "alice@example.org"));
    // The posted fields are read only when they name the mailbox.
    points.push_back(form(valid ? "Update" : "UpdateRefused", "/Update", kUpdateForm,
                          FormShapes("name", "name=", "userid=bob%40example.org&"), token,
                          "alice@example.org"));
    points.push_back(form(valid ? "Config" : "ConfigRefused", "/Config", kConfigForm,
                          FormShapes("mydomain", "mydomain="), token, "manager"));
  }
  return points;
}

// The entry point's name in test output, in place of its bytes.
void PrintTo(const EntryPoint& point, std::ostream* out) { *out << point.name; }

class Budget : public ::testing::TestWithParam<EntryPoint> {
 protected:
  // The program's peak counts the test process as it is at the fork, so
  // the test gives back what its bodies took: blocks of a MiB or more are
  // mapped and unmapped whole (glibc would otherwise raise its threshold
  // after the first free and keep later bodies of a few MiB in its heap).
  static void SetUpTestSuite() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

  void SetUp() override {
    // The relay delivers to a sink that drops the message; the manager
    // server is absent (a closed port), so a logged-on form fails only
    // after all the reading of its fields.
    install_.WriteFile("_private/settings.inf",
                       "myip=127.0.0.1\r\nreceiveport=9\r\nclientport=9\r\nmydomain=example.org\r\n"
                       "localmailserver=yes:\r\nMAILSERVER=127.0.0.1:" +
                           std::to_string(sink_.port()) +
                           "\r\nmaxrequestbytes=" + std::to_string(LimitBytes()) + "\r\n");
  }

  // The figures go to the test's XML report (--gtest_output), for
  // bench/budget.sh and docs.
  static void RecordFigures(const char* name, const CgiResult& result, double wall_seconds) {
    RecordProperty(name, std::to_string(result.status_code) + ", " +
                             std::to_string(result.cpu_seconds) + " s, " +
                             std::to_string(wall_seconds) + " s wall, " +
                             std::to_string(result.peak_rss_kb) + " KiB");
  }

  size_t Bytes() const { return GetParam().in_query ? kQueryBytes : BodyBytes(); }

  std::string Query() const {
    const EntryPoint& point = GetParam();
    if (point.token == Token::kNone) return std::string();
    constexpr frame::DateTime kMinute = 1.0 / 1440.0;
    const frame::DateTime now = frame::SystemClock().Now();
    const frame::DateTime expiry = point.token == Token::kValid ? now + 5 * kMinute : now - kMinute;
    return "security=" + sectest::MintToken(install_, point.user, "Pass-Word-1", expiry);
  }

  // The shape's body goes to a file and is let go before the program
  // starts: its peak memory counts the test process as it is at the fork.
  CgiResult Run(const Shape& shape) const {
    if (shape.before) shape.before(install_, Bytes());
    CgiRequest request{.path_info = GetParam().path_info,
                       .content_type = GetParam().content_type,
                       .timeout_seconds = 300};
    {
      std::string input = shape.make(Bytes());
      EXPECT_EQ(input.size(), Bytes()) << shape.name;
      if (GetParam().in_query) {
        request.query = std::move(input);
      } else {
        request.body_file = install_.Path("request-body");
        install_.WriteFile("request-body", input);
        request.query = Query();
      }
    }
    malloc_trim(0);
    const auto start = std::chrono::steady_clock::now();
    CgiResult result = install_.Run(request);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    RecordFigures(shape.name, result, wall.count());
    return result;
  }

  Installation install_;
  relay::testing_peer::SmtpPeer sink_{{}, "220 sink ESMTP\r\n", /*keep_data=*/false};
};

// Runs the ordinary body once, then every shape, each against the margins.
TEST_P(Budget, HostileWithinOrdinary) {
  const EntryPoint& point = GetParam();
  const long memory_limit_kb =
      kMemoryFactor * static_cast<long>(Bytes() >> 10) + kMemoryAllowanceKb;
  CgiResult base = Run(point.ordinary);
  ASSERT_FALSE(base.timed_out);
  if (point.token != Token::kNone) {
    // The token does what the row says: the work, or the logon page.
    const bool logon_page = base.body.find("name=\"passphrase\"") != std::string::npos;
    EXPECT_EQ(logon_page, point.token == Token::kExpired);
  }
  // The test process stays small for the forks to come.
  std::string().swap(base.output);
  std::string().swap(base.body);
  EXPECT_LE(base.peak_rss_kb, memory_limit_kb) << "ordinary body";
  const double time_limit = kTimeFactor * std::max(base.cpu_seconds, kTimeFloorSeconds);
  for (const Shape& shape : point.shapes) {
    SCOPED_TRACE(shape.name);
    const CgiResult result = Run(shape);
    EXPECT_FALSE(result.timed_out);
    EXPECT_LE(result.cpu_seconds, time_limit) << "ordinary " << base.cpu_seconds << " s";
    EXPECT_LE(result.peak_rss_kb, memory_limit_kb) << "ordinary " << base.peak_rss_kb << " KiB";
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Budget, ::testing::ValuesIn(EntryPoints()),
                         [](const ::testing::TestParamInfo<EntryPoint>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
