// Work and memory against the size of a hostile body. Each case runs the
// built program twice at one entry point: on a body shaped to provoke
// superlinear work or per-piece memory, and on an ordinary body of the same
// size. Work that grows with the square of the input is hundreds of times
// slower at a few MiB, and per-piece bookkeeping holds tens of bytes per
// byte, so the margins below catch both without being a timing test.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cgi_runner.h"

namespace {

using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;

constexpr size_t kBodyBytes = 2 << 20;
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
  return std::string(head) + Repeat(fill, bytes - head.size());
}

// Bodies are made one at a time, when run: the program's peak memory is
// read from a count that includes the test process at the fork.
struct Shape {
  const char* name;
  std::function<std::string()> body;
};

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay sends to a closed loopback port: delivery fails at once,
    // after all the parsing this measures. The manager server is absent too.
    install_.WriteFile("_private/settings.inf",
                       "myip=127.0.0.1\r\nreceiveport=9\r\nclientport=9\r\nmydomain=example.org\r\n"
                       "localmailserver=yes:\r\nMAILSERVER=127.0.0.1:9\r\nmaxrequestbytes=" +
                           std::to_string(4 * kBodyBytes) + "\r\n");
  }

  // The figures go to the test's XML report (--gtest_output), for docs.
  static void RecordFigures(const char* name, const CgiResult& result) {
    RecordProperty(name, std::to_string(result.status_code) + ", " +
                             std::to_string(result.cpu_seconds) + " s, " +
                             std::to_string(result.peak_rss_kb) + " KiB");
  }

  CgiResult Run(const std::string& path_info, const Shape& shape) const {
    CgiRequest request{.path_info = path_info, .body = shape.body(), .timeout_seconds = 120};
    EXPECT_EQ(request.body.size(), kBodyBytes) << shape.name;
    return install_.Run(request);
  }

  // Runs the ordinary body once, then every shape, each against the margins.
  void ExpectWithinBudget(const std::string& path_info, const Shape& ordinary,
                          const std::vector<Shape>& shapes) const {
    const CgiResult base = Run(path_info, ordinary);
    ASSERT_FALSE(base.timed_out);
    RecordFigures(ordinary.name, base);
    const double time_limit = kTimeFactor * std::max(base.cpu_seconds, kTimeFloorSeconds);
    const long memory_limit_kb =
        kMemoryFactor * static_cast<long>(kBodyBytes >> 10) + kMemoryAllowanceKb;
    EXPECT_LE(base.peak_rss_kb, memory_limit_kb) << "ordinary body";
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      const CgiResult result = Run(path_info, shape);
      RecordFigures(shape.name, result);
      EXPECT_FALSE(result.timed_out);
      EXPECT_LE(result.cpu_seconds, time_limit) << "ordinary " << base.cpu_seconds << " s";
      EXPECT_LE(result.peak_rss_kb, memory_limit_kb) << "ordinary " << base.peak_rss_kb << " KiB";
    }
  }

  Installation install_;
};

TEST_F(Budget, LogonForm) {
  const auto repeat = [](std::string_view unit) {
    return [=] { return Repeat(unit, kBodyBytes); };
  };
  const auto padded = [](std::string_view head, std::string_view fill) {
    return [=] { return Padded(head, fill, kBodyBytes); };
  };
  ExpectWithinBudget(
      "/DuzodorAraru",
      {"ordinary", padded("email=alice%40example.org&passphrase=Alice-Pass-41&referrer=", "r")},
      {
          {"many &", repeat("&")},
          {"many =", repeat("=")},
          {"many %XX", padded("email=", "%41")},
          {"many %XX names", repeat("%41=&")},
          {"one huge value", padded("email=a&origurl=", "%22")},
          {"many fields of one name", repeat("email=a&")},
      });
}

constexpr std::string_view kSecureType = "Content-Type: application/pkcs7-mime\r\n";

// Bodies that pass the relay's CMS check, so that a message goes on to
// delivery: enveloped data of indefinite lengths (BER) whose content is
// octet strings of 55 bytes, one Base64 line each, closed by three
// end-of-contents octets; and the smallest such body.
constexpr std::string_view kCmsHead = "MIAGCSqGSIb3DQEHA6CAJIAEAgAA\r\n";
constexpr std::string_view kCmsLine =
    "BDdaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa\r\n";
constexpr std::string_view kCmsEnd = "AAAAAAAA\r\n";
constexpr std::string_view kSmallCms = "MIAGCSqGSIb3DQEHA6CAMAAAAAAA\r\n";

// A relay message: the secure content type, `headers` (lines ending in
// CR LF), then `fill` repeated as header text (when `fill_header`, the body
// being kSmallCms) or as lines of a CMS body (blanks, which Base64 skips,
// make up the budget's size).
std::string RelayMessage(std::string_view headers, std::string_view fill, bool fill_header) {
  const std::string head = std::string(kSecureType) + std::string(headers);
  if (fill_header) {
    return Padded(head, fill, kBodyBytes - 4 - kSmallCms.size()) + "\r\n\r\n" +
           std::string(kSmallCms);
  }
  std::string message = head + "\r\n" + std::string(kCmsHead);
  while (message.size() + fill.size() + kCmsEnd.size() <= kBodyBytes) message += fill;
  return Padded(message + std::string(kCmsEnd), " ", kBodyBytes);
}

TEST_F(Budget, RelayHeaders) {
  // A header `name` whose value is `unit` repeated to fill the body.
  const auto header = [](std::string_view name, std::string_view unit) {
    return [=] {
      return RelayMessage("From: a@b.example\r\n" + std::string(name) + ": ", unit, true);
    };
  };
  ExpectWithinBudget(
      "/RelaySecure",
      {"ordinary",
       [] {
         return RelayMessage("From: alice@example.org\r\nTo: bob@example.net\r\nSubject: r\r\n",
                             kCmsLine, false);
       }},
      {
          {"To: blanks", header("To", "a ")},
          {"To: only blanks", header("To", " ")},
          {"From: blanks", header("From", "a ")},
          {"Reply-To: blanks", header("Reply-To", "a ")},
          {"To: quotes", header("To", "\"a ")},
          {"To: single quotes", header("To", "'a ")},
          {"To: brackets", header("To", "<a> ")},
          {"To: open brackets", header("To", "<a ")},
          {"To: parentheses", header("To", "(a) ")},
          {"To: commas", header("To", "a@b,")},
          {"To: commas and blanks", header("To", "a, ")},
          {"To: mixed", header("To", "\"a\" <b> (c), d: ")},
          {"many header lines",
           [] {
             return RelayMessage("From: a@b.example\r\nTo: c@d.example\r\n", "X-L: v\r\n", true);
           }},
          {"folded Subject",
           [] {
             return RelayMessage("From: a@b.example\r\nTo: c@d.example\r\nSubject: s\r\n",
                                 " folded\r\n", true);
           }},
      });
}

}  // namespace
