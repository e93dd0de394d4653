/*
 * Drives RelaySecure end to end. The RelayTest fixture gives each test its own folder, a DNS fake
 * that names one exchanger, a connector whose address table the DNS fake shares, and a scripted
 * SMTP peer on loopback that receives whatever is relayed. Post builds a fresh RelayNetwork for
 * each request, while files, settings, clock and record stay in the fixture, so stored segments
 * and rate counts carry over between posts within one test. Tests check the outcome, what the peer
 * received and how often it was connected to, and that the raw and decompressed copies exist,
 * private, only while a request is served. RelayLogLine and RelayAnswerBody are checked on their
 * own, and RelaySecureAction runs the whole action through the web module.
 */
#include "relay/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "fakes.h"
#include "frame/web_module.h"
#include "relay/actions.h"
#include "smtp_peer.h"
#include "text/text.h"

namespace relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_peer::FakeConnector;
using testing_peer::FakeDns;
using testing_peer::Replies;
using testing_peer::SmtpPeer;

// The smallest enveloped data (BER, indefinite lengths) in Base64.
constexpr char kCms[] = "MIAGCSqGSIb3DQEHA6CAMAAAAAAA";

// The message as plain text with CR LF line ends. Subject and X-Note hold percent escapes (%20,
// %25) that reach the peer decoded, as "Lab results" and "100% & more". The one raw "&" is in
// X-Note, which Form() has to escape so that it is not read as a line break.
const std::string kSecure =
    "From: js@a.example\r\n"
    "To: rd@b.example\r\n"
    "Subject: Lab%20results\r\n"
    "X-Note: 100%25 & more\r\n"
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
    "\r\n" +
    std::string(kCms) + "\r\n";

// The mode bits of `file`, or -1 when it does not exist.
int ModeOf(const fs::path& file) {
  // Zeroed, so that a failed stat leaves no stale fields behind.
  struct stat st {};
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
  // bits, so a private regular file reads 0600 rather than 0100600.
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// kSecure in form encoding: line breaks as "&", the "&" of the text escaped.
std::string Form() {
  // The order matters: escaping "&" after the line breaks had become "&" would escape those as
  // well. For example, "X-Note: 100%25 & more\r\n" becomes "X-Note: 100%25 %26 more&".
  return text::ReplaceText(text::ReplaceText(kSecure, "&", "%26"), "\r\n", "&");
}

std::string ReadFile(const fs::path& file) {
  // Binary mode, so the CR LF pairs of the copy are compared byte for byte.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Compressed(std::string_view message) {
  // compressBound gives the worst-case size, and compress2 (level 6) writes the real size back
  // into `size`, which then trims `out`.
  uLongf size = compressBound(message.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(message.data()), message.size(), 6);
  out.resize(size);
  // The compressed form the relay takes: the marker "--ZLIB--v1", the uncompressed length in
  // brackets, then the zlib stream in Base64.
  return "--ZLIB--v1[" + std::to_string(message.size()) + "]" + text::Base64Encode(out);
}

class RelayTest : public testing::Test {
 protected:
  void SetUp() override {
    files_.program_folder =
        fs::path(testing::TempDir()) /
        ("relay_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Cleared first, so that segments or rate counts left by an earlier run of the same test
    // cannot change its outcome.
    fs::remove_all(files_.program_folder);
    fs::create_directories(files_.program_folder / "_private");
    connector_.addresses = {{"mx.b.example", {"192.0.2.1"}}};
    dns_.exchangers = {{10, "mx.b.example"}};
    dns_.hosts = &connector_.addresses;
    // A silent peer then fails the test after two seconds instead of stalling it.
    settings_.smtp_reply_limit = 2000ms;
  }
  void TearDown() override { fs::remove_all(files_.program_folder); }
  // Every call resets record_, so the record shows only this request. Settings, the clock and the
  // files are not reset, and tests change settings_ and now_ between calls. The default client
  // address lies inside the network that the relay_from test admits.
  RelayResult Post(std::string_view body, const std::string& address = "192.0.2.50") {
    // The fake connector learns the port the loopback peer listens on.
    connector_.peer_port = peer_.port();
    RelayNetwork network{
        .connector = connector_, .dns = dns_, .dns_options = {}, .smtp_options = {}};
    network.resolv_conf = files_.program_folder / "resolv.conf";
    // Captures `this` and reads now_ at call time, so tests move the relay's clock by adding to
    // now_ between posts.
    network.now = [this] { return now_; };
    record_ = {};
    return RelaySecure(body, {"client.example", address}, files_, settings_, network, record_);
  }

  RelayFiles files_;
  FakeConnector connector_;
  FakeDns dns_;
  RelaySettings settings_;
  RelayRecord record_;
  SmtpPeer peer_;
  // Starts at the wall clock; only the relay sees later changes to it through network.now.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(RelayTest, PlainPostIsDecodedTracedAndRelayed) {
  std::string form = Form();
  // While the request is served the raw copy is there, for the web
  // server's user alone; once it has its answer, it is gone.
  std::string copy;
  int mode = -1;
  connector_.connecting = [&] {
    copy = ReadFile(files_.raw_copy());
    mode = ModeOf(files_.raw_copy());
  };
  RelayResult result = Post(form);
  EXPECT_EQ(result.outcome.status, 200);
  EXPECT_EQ(result.outcome.reason, "OK. Relayed to rd@b.example");  // no subject
  EXPECT_FALSE(result.unexpected);
  std::string data = peer_.data();
  EXPECT_NE(data.find("received: from \"client.example\" via HTTP\r\n"), std::string::npos);
  EXPECT_NE(data.find("Lab results"), std::string::npos);
  EXPECT_NE(data.find("100% & more"), std::string::npos);
  EXPECT_TRUE(data.ends_with("\r\n\r\n" + std::string(kCms) + "\r\n")) << data;
  // The raw copy holds the posted body with one CR LF appended.
  EXPECT_EQ(copy, form + "\r\n");
  EXPECT_EQ(mode, 0600);
  EXPECT_FALSE(fs::exists(files_.raw_copy()));
  EXPECT_EQ(record_.recipient, "rd@b.example");
}

TEST_F(RelayTest, SegmentsAreStoredThenRelayedWhole) {
  std::string form = Form();
  std::size_t half = form.size() / 2;
  // Segment number 1 is not the last, so the relay only stores this part under the file ID {A1}.
  RelayResult result = Post("--SERIALISE--{A1}[1]" + form.substr(0, half) + "\r\nignored");
  EXPECT_EQ(result.outcome.status, 200);
  EXPECT_EQ(result.outcome.reason, "OK Data serialised.");
  EXPECT_EQ(record_.file_id, "{A1}");
  // An unfinished message opens no SMTP connection.
  EXPECT_EQ(peer_.connections(), 0);
  result = Post("--SERIALISE--{A1}[0]" + form.substr(half));
  EXPECT_EQ(result.outcome.status, 200) << result.outcome.reason;
  // The form's last "&" and the line end after the last segment.
  EXPECT_TRUE(peer_.data().ends_with(std::string(kCms) + "\r\n\r\n")) << peer_.data();
  // Once the message is complete, its segments are removed.
  EXPECT_FALSE(fs::exists(files_.segments() / "{A1}"));
}

// Segments whose message never ends go with the next request after the idle
// time, whatever it posts; all of them together stay within the store's bound.
TEST_F(RelayTest, AbandonedSegmentsGoAndTheStoreIsBounded) {
  using namespace std::chrono_literals;
  // Segment 3 of "left" is stored, and no later segment ever arrives.
  EXPECT_EQ(Post("--SERIALISE--left[3]abandoned").outcome.reason, "OK Data serialised.");
  // Twenty-five hours before the wall clock, not before now_.
  const auto written = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 25h);
  const timespec times[2] = {{written, 0}, {written, 0}};
  // Sets both the access and modification times of the stored segment back by that much, so that
  // the next request treats it as abandoned.
  ASSERT_EQ(::utimensat(AT_FDCWD, (files_.segments() / "left").c_str(), times, 0), 0);
  EXPECT_EQ(Post(Form()).outcome.status, 200);
  EXPECT_FALSE(fs::exists(files_.segments() / "left"));

  // Whether each segment or each file ID is charged, the two 50-byte segments of s1 leave less
  // room than a further charge plus 50 bytes needs, so s2 must be refused.
  settings_.segment_store_bytes = 2 * kSegmentFileCharge + 100;
  const std::string fifty(50, 'x');
  EXPECT_EQ(Post("--SERIALISE--s1[2]" + fifty).outcome.reason, "OK Data serialised.");
  EXPECT_EQ(Post("--SERIALISE--s1[1]" + fifty).outcome.reason, "OK Data serialised.");
  RelayResult refused = Post("--SERIALISE--s2[1]" + fifty);
  EXPECT_EQ(refused.outcome.status, 503);
  EXPECT_EQ(refused.outcome.reason, "ERROR: Segment store is full; the segment was not stored.");
  EXPECT_TRUE(refused.outcome.retry) << "the store empties as messages complete";
  // A refused segment leaves nothing in the store.
  EXPECT_FALSE(fs::exists(files_.segments() / "s2"));
}

// The store is swept and written only under its lock: when the lock's file
// cannot be had, a segment is refused and stores nothing, and a whole
// message is relayed all the same.
TEST_F(RelayTest, WithoutTheStoresLockNoSegmentIsStored) {
  fs::create_directories(files_.segment_lock());  // a folder: no lock on it
  RelayResult refused = Post("--SERIALISE--s1[1]data");
  EXPECT_EQ(refused.outcome.status, 503);
  EXPECT_EQ(refused.outcome.reason, "ERROR: No temporary space could be allocated.");
  // Not even the segments folder is created without the lock.
  EXPECT_FALSE(fs::exists(files_.segments()));
  EXPECT_EQ(Post(Form()).outcome.status, 200);
}

// The decompressed text is written to its own copy, mode 0600, which is read here while the
// connection is made. In a compressed body the "&" of X-Note stays text rather than becoming a
// line break, while "%25" still reaches the peer as "%".
TEST_F(RelayTest, CompressedPostKeepsAmpersandsAndItsCopyOnlyWhileServed) {
  std::string copy;
  int mode = -1;
  connector_.connecting = [&] {
    copy = ReadFile(files_.decompressed());
    mode = ModeOf(files_.decompressed());
  };
  RelayResult result = Post(Compressed(kSecure));
  EXPECT_EQ(result.outcome.status, 200) << result.outcome.reason;
  EXPECT_NE(peer_.data().find("100% & more"), std::string::npos) << peer_.data();
  EXPECT_TRUE(peer_.data().ends_with(std::string(kCms) + "\r\n")) << peer_.data();
  EXPECT_EQ(copy, kSecure);
  EXPECT_EQ(mode, 0600);
  // Both copies are gone once the answer is given.
  EXPECT_FALSE(fs::exists(files_.decompressed()));
  EXPECT_FALSE(fs::exists(files_.raw_copy()));
}

// The cut at 30 characters splits the Base64 text, so the relay must join the segments before
// decompressing. The numbers 5 and then 0 show that only 0 marks the last segment.
TEST_F(RelayTest, CompressedSegments) {
  std::string body = Compressed(kSecure);
  EXPECT_EQ(Post("--SERIALISE--z[5]" + body.substr(0, 30)).outcome.reason, "OK Data serialised.");
  EXPECT_EQ(Post("--SERIALISE--z[0]" + body.substr(30)).outcome.status, 200);
  EXPECT_TRUE(peer_.data().ends_with(std::string(kCms) + "\r\n"));
}

// Every refusal here is final (no retry) and happens before any SMTP connection. "--ZLIB--[x]"
// lacks the version and the length, so it is read as plain text with no secure content; a
// compressed body cut to 60 characters cannot be decompressed; a segment needs both an ID and a
// number; a backslash makes the ID more than a file name.
TEST_F(RelayTest, RefusalsOfIntake) {
  struct Case {
    std::string body;
    int status;
    std::string reason;
  } cases[] = {
      {"From: a@b.example&To: c@d.example&Content-Type: text/plain&&hello", 501,
       "ERROR: Only secure messages are relayed by this service."},
      {"--ZLIB--[x]abcd", 501, "ERROR: Only secure messages are relayed by this service."},
      {Compressed(kSecure).substr(0, 60), 503, "ERROR: Compressed data could not be read."},
      {"--SERIALISE--[1]x", 503, "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--a\\b[1]x", 503, "ERROR: FileID is not a plain file name."},
      // Decoded, the text starts with an empty line: only the trace line is
      // a header, and the rest is a body that is no CMS.
      {"%0D%0AContent-Type: application/pkcs7-mime&To: a@b.example&&x", 503,
       "ERROR: The message is not a secure (CMS) message: its body is not valid BER."},
      {"Content-Type: application/pkcs7-mime&&" + std::string(kCms), 506,
       "Relay Error: no recipient address"},
  };
  for (const Case& c : cases) {
    RelayResult result = Post(c.body);
    EXPECT_EQ(result.outcome.status, c.status) << c.body;
    EXPECT_EQ(result.outcome.reason, c.reason) << c.body;
    EXPECT_FALSE(result.outcome.retry) << c.body;
  }
  // None of the seven cases reached the mail server.
  EXPECT_EQ(peer_.connections(), 0);
}

// A message that only names itself S/MIME is not sent, however it came:
// its body must be CMS. Its copies go as well.
TEST_F(RelayTest, ABodyThatIsNotCmsIsNeverSent) {
  // The headers claim enveloped S/MIME, but the body is plain text.
  const std::string forged =
      "From: director@b.example&To: accounts@outside.example&Subject: Urgent&"
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data&&"
      "Please pay the attached invoice today.&";
  const std::string refused = "ERROR: The message is not a secure (CMS) message: ";
  // Each case reaches the same 503 by a different route: plain form data; the same text
  // compressed, with CR LF line breaks and a base64 transfer-encoding header added before the
  // body; Base64 CMS of the wrong content type; kCms cut short; and a header that names another
  // transfer encoding.
  const struct {
    const char* what;
    std::string body, reason;
  } cases[] = {
      {"plain text", forged, refused + "its body is not a CMS structure."},
      {"compressed plain text",
       Compressed(text::ReplaceText(text::ReplaceText(forged, "&", "\r\n"), "\r\n\r\n",
                                    "\r\nContent-Transfer-Encoding: base64\r\n\r\n")),
       refused + "its body is not a CMS structure."},
      {"CMS of plain data",
       text::ReplaceText(kSecure, kCms, "MB0GCSqGSIb3DQEHAaAQBA5MYWIgcmVzdWx0cy4NCg=="),
       refused + "its content is neither signed nor enveloped data."},
      {"CMS cut short", text::ReplaceText(kSecure, kCms, "MIAGCSqGSIb3DQEHA6CAMAAAAA=="),
       refused + "its body is cut short."},
      {"quoted-printable",
       text::ReplaceText(kSecure, "\r\n\r\n",
                         "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"),
       refused + "its transfer encoding is not base64."},
  };
  for (const auto& c : cases) {
    RelayResult result = Post(c.body);
    EXPECT_EQ(result.outcome.status, 503) << c.what;
    EXPECT_EQ(result.outcome.reason, c.reason) << c.what;
    // Copies are removed even when the message is refused.
    EXPECT_FALSE(fs::exists(files_.raw_copy())) << c.what;
    EXPECT_FALSE(fs::exists(files_.decompressed())) << c.what;
  }
  EXPECT_EQ(peer_.connections(), 0);
  // Neither a connection nor a DNS query was made, so the body is checked before delivery begins.
  EXPECT_TRUE(connector_.connects.empty());
  EXPECT_TRUE(dns_.asked.empty()) << "refused before the lookup";
}

// "relayfrom": only clients in its networks may post; any other is refused
// before anything is stored. Entries that do not read count for nothing.
TEST_F(RelayTest, OnlyTheNetworksOfRelayfromMayPost) {
  // One IPv4 and one IPv6 network, separated by a comma and a space.
  settings_.relay_from = "192.0.2.0/24, 2001:db8::/32";
  const struct {
    const char* address;
    int status;
  } cases[] = {
      {"192.0.2.50", 200},     {"::ffff:192.0.2.9", 200}, {"2001:db8:5::1", 200},
      {"198.51.100.7", 403},   {"2001:db9::1", 403},      {"", 403},
      {"client.example", 403},
  };
  // An IPv4-mapped IPv6 address matches the IPv4 network. An empty address or a host name never
  // matches.
  for (const auto& c : cases) {
    RelayResult result = Post(Form(), c.address);
    EXPECT_EQ(result.outcome.status, c.status) << c.address;
    if (c.status == 403) {
      EXPECT_EQ(result.outcome.reason, "ERROR: The relay takes no messages from your address.");
      EXPECT_FALSE(fs::exists(files_.raw_copy()));
    }
  }
  // The three admitted posts are the only deliveries.
  EXPECT_EQ(peer_.connections(), 3);
  // A refused client cannot store segments either.
  EXPECT_EQ(Post("--SERIALISE--s[1]x", "198.51.100.7").outcome.status, 403);
  EXPECT_FALSE(fs::exists(files_.segments() / "s"));
  // A /33 is longer than any IPv4 prefix, and a name is no network, so the whole list admits
  // nobody, not even 192.0.2.50.
  settings_.relay_from = "192.0.2.0/33 clinic.example";
  EXPECT_EQ(Post(Form(), "192.0.2.50").outcome.status, 403) << "a list that does not read";
}

// "relayperhour": messages handed to delivery are counted per client
// address (an IPv6 client by its /64) within an hour; stored segments are
// not.
TEST_F(RelayTest, RelayperhourLimitsMessagesPerAddress) {
  // Two messages an hour per address. Trace: at t0 one is relayed and a segment is stored but not
  // counted; at t0+10 min the second is relayed; the third is refused with 50 minutes left,
  // because the t0 message leaves the hour at t0+60. At t0+60 it has left, and the post succeeds.
  settings_.relay_per_hour = 2;
  EXPECT_EQ(Post(Form()).outcome.status, 200);
  EXPECT_EQ(Post("--SERIALISE--s[1]x").outcome.reason, "OK Data serialised.");
  now_ += std::chrono::minutes(10);
  EXPECT_EQ(Post(Form()).outcome.status, 200);
  RelayResult refused = Post(Form());
  EXPECT_EQ(refused.outcome.status, 429);
  EXPECT_EQ(refused.outcome.reason,
            "ERROR: Too many messages from your address; try again in 50 minutes.");
  EXPECT_FALSE(fs::exists(files_.raw_copy()));
  EXPECT_EQ(Post(Form(), "192.0.2.51").outcome.status, 200) << "another address";
  // ::1 and ::2 share one /64 and so one count, and ::3 makes a third in the same hour.
  EXPECT_EQ(Post(Form(), "2001:db8::1").outcome.status, 200);
  EXPECT_EQ(Post(Form(), "2001:db8::2").outcome.status, 200);
  EXPECT_EQ(Post(Form(), "2001:db8::3").outcome.status, 429) << "the same /64";
  now_ += std::chrono::minutes(50);
  EXPECT_EQ(Post(Form()).outcome.status, 200) << "the first message has left the hour";
  EXPECT_EQ(peer_.connections(), 6);
  // The counts are kept on disk under rate_counts().
  EXPECT_FALSE(fs::is_empty(files_.rate_counts()));
}

TEST_F(RelayTest, RawCopyFailureIs500) {
  // With a folder in its place, the raw copy cannot be written.
  fs::create_directories(files_.raw_copy());  // a folder where the file goes
  RelayResult result = Post(kSecure);
  EXPECT_EQ(result.outcome.status, 500);
  // This failure is marked unexpected, unlike the refusals, and may be retried.
  EXPECT_TRUE(result.unexpected);
  EXPECT_EQ(result.outcome.reason, "ERROR: Raw copy of the message could not be written.");
  EXPECT_TRUE(result.outcome.retry);
}

TEST_F(RelayTest, OversizedBodyIs413) {
  // Ten bytes is below the size of kSecure, so the body is refused before any copy is written.
  settings_.max_request_bytes = 10;
  EXPECT_EQ(Post(kSecure).outcome.status, 413);
  EXPECT_FALSE(fs::exists(files_.raw_copy()));
}

TEST(RelayLogLine, NamesTheRequestWithoutContent) {
  // The stamp is then printed in UTC, whatever zone the host is set to.
  setenv("TZ", "UTC", 1);
  tzset();
  // Fields in order: client host, file ID, size, recipient. The CR and LF in the host each become
  // "_" in the line, so a client name cannot add log lines.
  RelayRecord record{"host\r\nx", "{id}", 1234, "rd@b.example"};
  EXPECT_EQ(RelayLogLine(std::chrono::system_clock::from_time_t(1781301100), record,
                         {510, "Relay Error: RCPT TO refused: 550 no"}),
            "relay: 2026-06-12 21:51:40 host=host__x id={id} size=1234 to=rd@b.example "
            "status=510 Relay Error: RCPT TO refused: 550 no");
}

// The body is the status line, then X-SMTP-Reply when there is an SMTP reply, then Retry-After:
// 300 when the outcome may be retried. The outcome fields go status, reason, SMTP reply, retry. In
// the last case each CR and LF becomes a space: "a\r\nb" gives "a  b" and "550 x\ry" gives "550 x
// y".
TEST(RelayAnswer, BodyAndHeadersTellTheReplyAndWhetherToRetry) {
  struct Case {
    RelayOutcome outcome;
    std::string body;
  } cases[] = {
      {{200, "OK Data serialised."}, "200 OK Data serialised.\r\n"},
      {{200, "OK. Relayed to b@c.example", "250 2.0.0 queued as 7F"},
       "200 OK. Relayed to b@c.example\r\nX-SMTP-Reply: 250 2.0.0 queued as 7F\r\n"},
      {{510, "Relay Error: RCPT TO refused: 450 4.2.1 busy", "450 4.2.1 busy", true},
       "510 Relay Error: RCPT TO refused: 450 4.2.1 busy\r\nX-SMTP-Reply: 450 4.2.1 "
       "busy\r\nRetry-After: 300\r\n"},
      {{510, "Relay Error: RCPT TO refused: 550 5.1.1 no", "550 5.1.1 no"},
       "510 Relay Error: RCPT TO refused: 550 5.1.1 no\r\nX-SMTP-Reply: 550 5.1.1 no\r\n"},
      {{503, "ERROR: Segment store is full; the segment was not stored.", "", true},
       "503 ERROR: Segment store is full; the segment was not stored.\r\nRetry-After: 300\r\n"},
      {{510, "a\r\nb", "550 x\ry", false}, "510 a  b\r\nX-SMTP-Reply: 550 x y\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelayAnswerBody(c.outcome), c.body);
  }
}

// The action through the web module: settings from the installation, the
// answer as the web server gets it, one log line on standard error.
class RelaySecureAction : public testing::Test {
 protected:
  // Serves one relay request of Form() with the peer as mail server;
  // answers the CGI output.
  std::string Serve(SmtpPeer& peer) {
    fs::path folder = fs::path(testing::TempDir()) / "relay_action";
    fs::remove_all(folder);
    fs::create_directories(folder / "_private");
    // Settings with CR LF line ends. MAILSERVER points at the peer on loopback, and ehloname is
    // the name the peer must see in EHLO.
    std::ofstream(folder / "_private" / "settings.inf")
        << "myip=127.0.0.1\r\nreceiveport=21025\r\nlocalmailserver=yes:\r\nMAILSERVER=127.0.0.1:"
        << peer.port() << "\r\nehloname=relay.example.org\r\n";
    frame::StringSource input(body_);
    frame::StringSink output;
    frame::ModuleSeams seams;
    seams.environment = {{"PATH_INFO", "/RelaySecure"},
                         {"SCRIPT_NAME", "/quorvel.cgi"},
                         {"REQUEST_METHOD", "POST"},
                         {"REMOTE_ADDR", "192.0.2.50"},
                         {"CONTENT_LENGTH", std::to_string(body_.size())}};
    seams.input = &input;
    seams.output = &output;
    seams.program_folder = folder.string() + "/";
    const frame::Action actions[] = {{"RelaySecure", "/RelaySecure", WebModule1RelaySecureAction}};
    // Stderr is captured across the module's whole lifetime; the inner scope destroys the module
    // before the capture ends, so whatever it writes on teardown is included.
    testing::internal::CaptureStderr();
    {
      frame::TWebModule1 module(actions, seams);
      module.HandleRequest();
    }
    log_ = testing::internal::GetCapturedStderr();
    fs::remove_all(folder);
    return output.str();
  }

  std::string body_ = Form();
  std::string log_;
};

TEST_F(RelaySecureAction, AnswersWithStatusLineReplyAndTextBody) {
  SmtpPeer peer(Replies{{".", "250 2.0.0 queued as 7F\r\n"}});
  const std::string reason = "OK. Relayed to rd@b.example";
  const std::string text = "200 " + reason + "\r\nX-SMTP-Reply: 250 2.0.0 queued as 7F\r\n";
  const std::string answer = Serve(peer);
  // A CGI "Status:" line that carries the same reason as the body.
  EXPECT_TRUE(answer.starts_with("Status: 200 " + reason + "\r\n")) << answer;
  const std::vector<std::string> lines = {"Content-Type: text/plain; charset=utf-8",
                                          "X-SMTP-Reply: 250 2.0.0 queued as 7F",
                                          "Content-Length: " + std::to_string(text.size())};
  for (const std::string& line : lines) {
    EXPECT_NE(answer.find("\r\n" + line + "\r\n"), std::string::npos) << line;
  }
  EXPECT_EQ(answer.find("Retry-After"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + text)) << answer;
  // The log line names the host, size, recipient, the hop (plain, with no TLS here) and the
  // status, but no file ID for a message that was not segmented.
  EXPECT_NE(log_.find(" host=192.0.2.50 size=" + std::to_string(body_.size()) +
                      " to=rd@b.example hop=plain status=200 OK. Relayed to rd@b.example"),
            std::string::npos)
      << log_;
  // Neither the log nor the status line names the subject or the content.
  for (const std::string& said : {answer, log_}) {
    // "Lab" is in the subject and "MIAG" begins the CMS body.
    EXPECT_EQ(said.find("Lab"), std::string::npos) << said;
    EXPECT_EQ(said.find("MIAG"), std::string::npos) << said;
  }
  EXPECT_NE(peer.data().find("received: from \"192.0.2.50\" via HTTP"), std::string::npos);
  EXPECT_TRUE(peer.transcript().starts_with("EHLO relay.example.org\r\n"));
}

// A client behind a web server that replaces the reason phrase still tells
// a temporary failure (Retry-After) from a refusal (none).
TEST_F(RelaySecureAction, TemporaryFailureCarriesRetryAfter) {
  // A 450 to RCPT is temporary: status 510, the reply passed on, and Retry-After.
  SmtpPeer deferring(Replies{{"RCPT", "450 4.2.1 mailbox busy\r\n"}});
  std::string answer = Serve(deferring);
  EXPECT_TRUE(
      answer.starts_with("Status: 510 Relay Error: RCPT TO refused: 450 4.2.1 mailbox busy\r\n"))
      << answer;
  EXPECT_NE(answer.find("\r\nX-SMTP-Reply: 450 4.2.1 mailbox busy\r\nRetry-After: 300\r\n"),
            std::string::npos)
      << answer;

  // A 550 to RCPT is a refusal: the same 510 and reply header, but no Retry-After.
  SmtpPeer refusing(Replies{{"RCPT", "550 5.1.1 unknown\r\n"}});
  answer = Serve(refusing);
  EXPECT_NE(answer.find("\r\nX-SMTP-Reply: 550 5.1.1 unknown\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Retry-After"), std::string::npos) << answer;
}

}  // namespace
}  // namespace relay
