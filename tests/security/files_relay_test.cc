// Names that try to leave their folder, oversized input, SMTP envelopes and
// the account key (S6, S7, S8, S9), tried against the built program. The
// relay delivers to a loopback SMTP peer configured as the mail server.
// (Download paths holding ".." are in tests/integration/mailbox_cgi_test.cc.)
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/key_files.h"
#include "crypto/secrets.h"
#include "security_fixture.h"
#include "smtp_peer.h"

namespace sectest {
namespace {

namespace fs = std::filesystem;
using relay::testing_peer::SmtpPeer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::string_literals;

constexpr char kHeaders[] =
    "From: js@a.example\r\n"
    "To: rd@b.example\r\n"
    "Subject: Results\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n";
// The empty line, then the smallest enveloped data (BER) in Base64.
constexpr char kBody[] = "\r\nMIAGCSqGSIb3DQEHA6CAMAAAAAAA\r\n";

std::string Zlib(std::string_view plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  out.resize(size);
  return out;
}

// Every regular file under `folder`, as paths relative to it, with sizes.
std::map<std::string, uintmax_t> FilesUnder(const std::string& folder) {
  std::map<std::string, uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = entry.file_size();
    }
  }
  return files;
}

class RelaySecurity : public SecurityCgi {
 protected:
  void SetUp() override {
    SecurityCgi::SetUp();
    UseLimit(1 << 20);
  }
  void UseLimit(long bytes) {
    WriteSettings("localmailserver=yes:\r\nMAILSERVER=127.0.0.1:" + std::to_string(peer_.port()) +
                  "\r\nsmtptimeout=5\r\nmaxrequestbytes=" + std::to_string(bytes) + "\r\n");
  }
  CgiResult Post(const std::string& body) {
    return Run({.path_info = "/RelaySecure", .body = body});
  }

  SmtpPeer peer_;
};

// S6: a relay FileID names a file inside _private/serialised or nothing.
// Refused: 503 with the reason, and no file anywhere but the raw copy.
TEST_F(RelaySecurity, S6_SegmentFileIdsStayInTheirFolder) {
  const std::string refused = "ERROR: FileID is not a plain file name.";
  const struct {
    std::string file_id;
    int status;
    std::string reason;
  } rows[] = {
      {"..", 503, refused},
      {".", 503, refused},
      {"../escaped", 503, refused},
      {"../../escaped", 503, refused},
      {"a/b", 503, refused},
      {"/tmp/escaped", 503, refused},
      {"a\\b", 503, refused},
      {"%2e%2e", 503, refused},
      {"%2e%2e%2fescaped", 503, refused},
      {"a b", 503, refused},
      {std::string("a\0b", 3), 503, refused},
      {std::string(129, 'a'), 503, refused},
      {std::string(128, 'a'), 200, "OK Data serialised."},
      {"{9F2C-11}.part_2", 200, "OK Data serialised."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.file_id));
    install_.Remove("_private/serialised");
    const auto before = FilesUnder(install_.folder());
    const CgiResult result = Post("--SERIALISE--" + row.file_id + "[3]segment data");
    EXPECT_EQ(result.status_code, row.status);
    EXPECT_EQ(result.reason, row.reason);
    auto after = FilesUnder(install_.folder());
    after.erase("inmsg.raw.txt");
    if (row.status == 200) {
      EXPECT_EQ(after.erase("_private/serialised/" + row.file_id), 1u);
    }
    after.erase("_private/settings.inf");
    after.erase("_private/serialised.lock");  // the store's lock, outside its folder
    auto want = before;
    want.erase("inmsg.raw.txt");
    want.erase("_private/settings.inf");
    want.erase("_private/serialised.lock");
    EXPECT_EQ(after, want);
  }
  EXPECT_FALSE(fs::exists(fs::path(install_.folder()).parent_path().parent_path() / "escaped"));
  EXPECT_EQ(peer_.connections(), 0);
}

// S6: an account's user id and domain name one folder under the accounts
// folder: a name that would reach elsewhere finds no account, and the
// certificate lookup neither reads nor converts what lies there.
TEST_F(SecurityCgi, S6_AccountNamesStayInTheAccountsFolder) {
  // Accounts planted beside the accounts folder (userpath/mailboxes/), where
  // "../planted" or the domain ".." would lead.
  const fs::path root = sim_.data().root();
  for (const char* folder : {"planted", "mailboxes/../planted"})
    fs::create_directories(root / folder);
  std::ofstream(root / "planted" / "planted@example.org.aci")
      << "Userid=planted\r\nclienttype=6\r\n";
  std::ofstream(root / "planted" / "encryption.cer")
      << "-----BEGIN CERTIFICATE-----\r\nUExBTlRFRA==\r\n-----END CERTIFICATE-----\r\n";
  fs::create_directories(root / "conv");
  std::ofstream(root / "conv" / "conv key.kvk", std::ios::binary) << accounts::EncodeKeyText(
      {"127.0.0.1", "21110;21025", "", "conv@example.org", "ABCDEFGHIJ", "", "Demo"});
  const struct {
    std::string username;
    std::string status_line;  // empty: 200 with a "550 ..." answer
  } rows[] = {
      {"../planted@example.org", ""},
      {"planted@..", ""},
      {"planted@../planted", ""},
      {"..@example.org", ""},
      {".@example.org", ""},
      {"planted@.", ""},
      {"..%2Fplanted@example.org", ""},
      {"..\\planted@example.org", ""},
      {"../conv@example.org", ""},
      {"conv@..", ""},
      {"planted\0@example.org"s, "Status: 550 Invalid user name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.username);
    const CgiResult result =
        Run({.path_info = "/Cert", .query = "username=" + text::PercentEncode(row.username)});
    if (row.status_line.empty()) {
      EXPECT_EQ(result.status_code, 200);
      EXPECT_TRUE(result.body.starts_with("550 ")) << result.body;
    } else {
      EXPECT_EQ(result.status_line, row.status_line);
    }
    EXPECT_THAT(result.body, AllOf(Not(HasSubstr("250 (")), Not(HasSubstr("CERT:"))));
  }
  EXPECT_FALSE(fs::exists(root / "conv" / "conv@example.org.aci"));
  // The same names through the manager link are refused before sending.
  const std::string m = ManagerToken();
  for (const char* name : {"../planted@example.org", "a/b", "..", "."}) {
    Lines sent;
    const CgiResult result =
        Run({.path_info = "/Display",
             .query = "username=" + text::PercentEncode(name) + "&security=" + m},
            &sent);
    EXPECT_THAT(result.body, HasSubstr("The field \"username\"")) << name;
    EXPECT_THAT(sent, IsEmpty()) << name;
  }
}

// S7: a body over "maxrequestbytes" is answered 413 before anything is
// read or stored; a compressed body that inflates past the limit is
// refused whole (nothing relayed, nothing large written); segments that
// together pass the limit are refused and never relayed in part.
TEST_F(RelaySecurity, S7_OversizedAndInflatingBodiesAreRefused) {
  constexpr long kLimit = 100000;
  UseLimit(kLimit);
  const std::string m = ManagerToken();
  const std::string settings = install_.ReadFile("_private/settings.inf");
  const std::string big(kLimit + 1, 'a');
  const struct {
    std::string name;
    CgiRequest request;
  } over[] = {
      {"relay body", {.path_info = "/RelaySecure", .body = big}},
      {"relay segment", {.path_info = "/RelaySecure", .body = "--SERIALISE--big[1]" + big}},
      {"stated length only",
       {.path_info = "/RelaySecure", .body = "x", .content_length = 1LL << 62}},
      {"configuration save",
       {.path_info = "/Config", .body = "mydescription=" + big + "&security=" + m}},
      {"update", {.path_info = "/Update", .body = "userid=alice&Name=" + big + "&security=" + m}},
  };
  for (const auto& row : over) {
    SCOPED_TRACE(row.name);
    Lines sent;
    const CgiResult result = Run(row.request, &sent);
    EXPECT_EQ(result.status_code, 413) << result.status_line;
    EXPECT_THAT(result.reason, HasSubstr("over the limit of 100000 bytes"));
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_FALSE(install_.Exists("inmsg.raw.txt"));
    EXPECT_FALSE(install_.Exists("_private/serialised"));
    EXPECT_EQ(install_.ReadFile("_private/settings.inf"), settings);
  }

  // Zip bombs: a few kB of Base64 that inflate to 10 MB.
  const std::string message = std::string(kHeaders) + kBody + std::string(10 << 20, 'A') + "\r\n";
  const std::string stream = text::Base64Encode(Zlib(message));
  ASSERT_LT(stream.size(), 30000u);
  for (const std::string& stated : {std::to_string(message.size()), std::string("1000000000000")}) {
    SCOPED_TRACE("stated length " + stated);
    const CgiResult result = Post("--ZLIB--[" + stated + "]" + stream);
    EXPECT_EQ(result.status_code, 413) << result.reason;
    EXPECT_EQ(result.reason, "ERROR: Compressed data inflates past the limit of 100000 bytes.");
    for (const auto& [file, size] : FilesUnder(install_.folder())) {
      if (file != "quorvel.cgi") {
        EXPECT_LT(size, static_cast<uintmax_t>(kLimit)) << file;
      }
    }
    EXPECT_FALSE(install_.Exists("_private/decompressed.txt"));
  }

  // Segments of 60 kB each: the second passes the limit of the assembled
  // file; the last one then must not relay what is left.
  // Segment data is one line: the message in form encoding.
  const std::string head = text::ReplaceText(std::string(kHeaders) + kBody, "\r\n", "&");
  EXPECT_EQ(Post("--SERIALISE--s1[1]" + head + std::string(60000, 'B')).status_code, 200);
  const CgiResult second = Post("--SERIALISE--s1[2]" + std::string(60000, 'C'));
  EXPECT_EQ(second.status_code, 503);
  EXPECT_EQ(second.reason, "ERROR: Temporary file data could not be written.");
  const CgiResult last = Post("--SERIALISE--s1[0]tail");
  EXPECT_NE(last.status_code, 200) << last.reason;
  EXPECT_EQ(peer_.connections(), 0);
}

// S7: segments of distinct messages posted together cannot pass
// "segmentstorebytes" between them: the store is checked and written by one
// request at a time, so exactly as many are stored as fit and the rest are
// refused whole.
TEST_F(RelaySecurity, S7_SegmentsPostedTogetherStayWithinTheStore) {
  constexpr int kPosts = 24;
  constexpr int kFit = 5;
  constexpr uint64_t kData = 100000;
  constexpr uint64_t kCharge = kData + 4096;  // a file costs 4096 bytes more than it holds
  constexpr uint64_t kStore = kFit * kCharge + kCharge / 2;
  WriteSettings("localmailserver=yes:\r\nMAILSERVER=127.0.0.1:" + std::to_string(peer_.port()) +
                "\r\nsegmentstorebytes=" + std::to_string(kStore) + "\r\n");
  std::atomic<bool> go{false};
  std::atomic<int> stored{0}, full{0}, other{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back([&, i] {
      const std::string body =
          "--SERIALISE--p" + std::to_string(i) + "[1]" + std::string(kData, 'a' + i % 26);
      while (!go) std::this_thread::yield();
      const CgiResult result = install_.Run({.path_info = "/RelaySecure", .body = body});
      ExpectNoSanitizerReport(result);
      if (result.status_code == 200) {
        ++stored;
      } else if (result.status_code == 503 &&
                 result.reason == "ERROR: Segment store is full; the segment was not stored.") {
        ++full;
      } else {
        ++other;
      }
    });
  }
  go = true;
  for (std::thread& post : posts) post.join();
  EXPECT_EQ(stored, kFit);
  EXPECT_EQ(full, kPosts - kFit);
  EXPECT_EQ(other, 0);
  const auto files = FilesUnder(install_.Path("_private/serialised"));
  EXPECT_EQ(files.size(), static_cast<size_t>(kFit));
  for (const auto& [file, size] : files) EXPECT_EQ(size, kData) << file;
}

// A command of the client's own dialogue.
bool IsDialogueLine(std::string_view line) {
  for (std::string_view verb : {"EHLO ", "HELO ", "MAIL FROM:", "RCPT TO:"}) {
    if (line.starts_with(verb)) return true;
  }
  return line == "RSET" || line == "DATA" || line == "." || line == "QUIT";
}

// "MAIL FROM:<a>" or "RCPT TO:<a>", the address without blanks, control
// bytes or brackets.
bool IsPlainEnvelopeLine(std::string_view line) {
  for (std::string_view verb : {"MAIL FROM:<", "RCPT TO:<"}) {
    if (!line.starts_with(verb) || !line.ends_with('>')) continue;
    const std::string_view address = line.substr(verb.size(), line.size() - verb.size() - 1);
    return std::none_of(address.begin(), address.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>';
    });
  }
  return false;
}

// S8: what goes into MAIL FROM and RCPT TO is one address without CR, LF,
// NUL, blank, "<" or ">", and the recipient is not empty: else 506 and no
// connection. Message lines cannot end the data early (leading dots are
// doubled). Whatever the headers hold, the peer hears exactly one MAIL
// FROM and one RCPT TO, each with a plain address.
TEST_F(RelaySecurity, S8_SmtpEnvelopeCarriesOnlyPlainAddresses) {
  const std::string type = "Content-Type: application/pkcs7-mime\r\n";
  const struct {
    std::string name, headers;
    int status;
    std::string want_rcpt;  // the RCPT TO line when delivered (empty: any plain one)
  } rows[] = {
      {"plain", "From: js@a.example\r\nTo: rd@b.example\r\n", 200, "RCPT TO:<rd@b.example>"},
      {"recipient missing", "From: js@a.example\r\n", 506, ""},
      {"recipient empty", "From: js@a.example\r\nTo: \r\n", 506, ""},
      {"recipient with an escaped line break",
       "From: js@a.example\r\nTo: rd@b.example%0D%0ARCPT TO:<evil@x.example>\r\n", 200, ""},
      {"recipient with NUL", "From: js@a.example\r\nTo: rd@b.example\0x@x.example\r\n"s, 506, ""},
      // "%00" is not decoded: it stays three characters of the address.
      {"recipient with an escaped NUL", "From: js@a.example\r\nTo: rd%00x@b.example\r\n", 200,
       "RCPT TO:<rd%00x@b.example>"},
      {"recipient with a blank inside brackets", "From: js@a.example\r\nTo: <rd b@b.example>\r\n",
       506, ""},
      // The address is taken from the header with its brackets dropped.
      {"recipient with a stray bracket", "From: js@a.example\r\nTo: rd@b.example>x\r\n", 200,
       "RCPT TO:<rd@b.examplex>"},
      {"recipient folded onto a second line",
       "From: js@a.example\r\nTo: rd@b.example\r\n RCPT TO:<evil@x.example>\r\n", 200, ""},
      {"sender with an escaped line break",
       "From: js@a.example%0D%0ARCPT TO:<evil@x.example>\r\nTo: rd@b.example\r\n", 200, ""},
      {"sender with NUL", "From: js\0@a.example\r\nTo: rd@b.example\r\n"s, 506, ""},
      {"reply address with a tab",
       "From: js@a.example\r\nReply-To: a\t@b.example\r\nTo: rd@b.example\r\n", 506, ""},
  };
  // Whatever address the headers yield, the peer hears one plain MAIL FROM,
  // one plain RCPT TO and nothing but the dialogue's own commands.
  int connections = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = peer_.transcript();
    const CgiResult result = Post(row.headers + type + kBody);
    EXPECT_EQ(result.status_code, row.status) << result.reason;
    if (result.status_code != 200) {
      EXPECT_THAT(result.reason, ::testing::StartsWith("Relay Error: "));
      EXPECT_EQ(peer_.connections(), connections);
      continue;
    }
    ++connections;
    const std::string transcript = peer_.transcript().substr(before.size());
    std::vector<std::string> envelope;
    for (const std::string& line : text::SplitLines(transcript)) {
      EXPECT_TRUE(IsDialogueLine(line)) << line;
      if (line.starts_with("MAIL") || line.starts_with("RCPT")) {
        EXPECT_TRUE(IsPlainEnvelopeLine(line)) << line;
        envelope.push_back(line);
      }
    }
    ASSERT_EQ(envelope.size(), 2u) << transcript;
    EXPECT_TRUE(envelope[0].starts_with("MAIL FROM:")) << transcript;
    if (!row.want_rcpt.empty()) {
      EXPECT_EQ(envelope[1], row.want_rcpt);
    }
  }

  // A body line "." followed by commands is no CMS: refused before any
  // connection (delivery would dot-stuff it as well: see
  // tests/relay/delivery_test.cc).
  const std::string before = peer_.transcript();
  const CgiResult smuggled =
      Post(std::string("From: js@a.example\r\nTo: rd@b.example\r\n") + type + kBody +
           ".\r\nMAIL FROM:<evil@x.example>\r\nRCPT TO:<evil@x.example>\r\n");
  EXPECT_EQ(smuggled.status_code, 503) << smuggled.reason;
  EXPECT_EQ(peer_.transcript(), before);
  EXPECT_EQ(peer_.connections(), connections);
}

// S9: the account key lives in _private/aci.key, never in the program.
// Without the file, a record's "private" line reads as no secret values
// and the program goes on working; with it, the values read back.
TEST_F(SecurityCgi, S9_AccountKeyComesOnlyFromItsFile) {
  std::string key = install_.ReadFile("_private/aci.key");
  while (key.ends_with('\n') || key.ends_with('\r')) key.pop_back();
  ASSERT_GE(key.size(), 16u);
  std::ifstream program(cgitest::ProgramPath(), std::ios::binary);
  const std::string binary((std::istreambuf_iterator<char>(program)), {});
  ASSERT_GT(binary.size(), 100000u);
  EXPECT_EQ(binary.find(key), std::string::npos);
  EXPECT_EQ(binary.find(key.substr(0, 16)), std::string::npos);
  EXPECT_EQ(binary.find(key.substr(key.size() - 16)), std::string::npos);

  sim_.data().WriteRecordBytes(
      "pv@example.org",
      crypto::ProtectSecrets("Userid=pv\r\nemailpassword=pw1\r\nzippassword=zp1\r\n"
                             "currentkey=KEY1\r\ndelivery=dv1\r\nTheirdomain=example.org\r\n"
                             "clienttype=5\r\n",
                             key));
  install_.WriteFile("_private/userdata.htm",
                     "E=<#EMAILPASSWORD>|Z=<#ZIPPASSWORD>|K=<#CURRENTKEY>|D=<#delivery>");
  const std::string m = ManagerToken();
  const struct {
    std::string name, key_file, want;
  } rows[] = {
      {"shipped key", key, "E=pw1|Z=zp1|K=KEY1|D=dv1"},
      {"no key file", "", "E=|Z=|K=|D="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.key_file.empty()) {
      install_.Remove("_private/aci.key");
    } else {
      install_.WriteFile("_private/aci.key", row.key_file);
    }
    const CgiResult result =
        Run({.path_info = "/Display", .query = "username=pv%40example.org&security=" + m});
    EXPECT_EQ(result.status_code, 200);
    EXPECT_EQ(result.body, row.want);
  }
}

}  // namespace
}  // namespace sectest
