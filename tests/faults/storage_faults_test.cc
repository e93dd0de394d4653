// The built program when its files cannot be written: a file-size limit or
// a full file system under the relay's segment store, and a read-only
// `_private` (or installation) folder under a configuration save, a logon
// that needs a new token key, the audit trail and the relay's raw copy.
// Each answers its failure and leaves what was stored before as it was.
//
// The mounts need root and a private mount namespace; those tests skip
// otherwise. The file-size limit works for anyone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cgi_runner.h"
#include "loopback_peers.h"
#include "sim_process.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;
using cgitest::CgiRequest;
using cgitest::CgiResult;
using cgitest::Installation;
using cgitest::InstallationOptions;
using faulttest::ScopedMount;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kSegmentFailure[] = "ERROR: Temporary file data could not be written.";
constexpr char kRawCopyFailure[] = "ERROR: Raw copy of the message could not be written.";
constexpr char kSegments[] = "_private/serialised/";

// A piece of a form-encoded message, `size` bytes; the first one starts the
// secure message.
std::string Piece(int index, std::size_t size) {
  std::string piece =
      index == 0 ? "To: rd@relay.test&Content-Type: application/pkcs7-mime&&" : std::string();
  piece += std::string(size - piece.size(), static_cast<char>('a' + index));
  return piece;
}

CgiRequest Segment(const std::string& file_id, int number, const std::string& data) {
  return {.path_info = "/RelaySecure",
          .body = "--SERIALISE--" + file_id + "[" + std::to_string(number) + "]" + data,
          .content_type = "text/plain"};
}

InstallationOptions RelayInstallation() {
  InstallationOptions options;
  options.sample_settings = false;
  // Delivery is not reached by these tests; nothing listens on port 1.
  options.files["_private/settings.inf"] =
      "myip=127.0.0.1\r\nreceiveport=21025\r\nlocalmailserver=yes:\r\n"
      "MAILSERVER=127.0.0.1:1\r\n";
  return options;
}

void ExpectStatus(const CgiResult& result, int code, const std::string& reason) {
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << "the program must answer, not die: " << result.errors;
  EXPECT_EQ(result.status_code, code) << result.output;
  EXPECT_EQ(result.reason, reason);
}

// Files in `folder` whose names start with `prefix` (temporary leftovers).
int FilesStartingWith(const std::string& folder, const std::string& prefix) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    count += entry.path().filename().string().starts_with(prefix) ? 1 : 0;
  }
  return count;
}

// ---- No space for segment files

// Segments of 1500 bytes under a limit of 4096 bytes per file: the third
// one does not fit. It is refused, the file keeps exactly the first two,
// and once there is room again the same segment goes in.
TEST(SegmentStoreFull, FileSizeLimitRefusesTheSegmentAndKeepsTheEarlierOnes) {
  Installation install(RelayInstallation());
  const std::string p1 = Piece(0, 1500), p2 = Piece(1, 1500), p3 = Piece(2, 1500);
  auto limited = [&](CgiRequest request) {
    request.file_size_limit = 4096;
    return install.Run(request);
  };
  ExpectStatus(limited(Segment("{F1}", 1, p1)), 200, "OK Data serialised.");
  ExpectStatus(limited(Segment("{F1}", 2, p2)), 200, "OK Data serialised.");
  for (int number : {3, 0}) {
    SCOPED_TRACE(number);
    ExpectStatus(limited(Segment("{F1}", number, p3)), 503, kSegmentFailure);
    EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{F1}"), p1 + p2);
  }
  ExpectStatus(install.Run(Segment("{F1}", 3, p3)), 200, "OK Data serialised.");
  EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{F1}"), p1 + p2 + p3);
}

// A body that does not fit the limit cannot even be copied: the request is
// refused before anything is stored, and no copy or temporary is left.
TEST(SegmentStoreFull, RawCopyThatDoesNotFitIs500AndLeavesNothing) {
  Installation install(RelayInstallation());
  ExpectStatus(install.Run(Segment("{F2}", 1, Piece(0, 1000))), 200, "OK Data serialised.");
  EXPECT_FALSE(install.Exists("inmsg.raw.txt")) << "a copy lives while its request is served";
  CgiRequest big = Segment("{F2}", 2, Piece(1, 6000));
  big.file_size_limit = 4096;
  const CgiResult result = install.Run(big);
  ExpectStatus(result, 500, kRawCopyFailure);
  EXPECT_THAT(result.body, HasSubstr("Raw copy"));
  EXPECT_FALSE(install.Exists("inmsg.raw.txt"));
  EXPECT_EQ(FilesStartingWith(install.folder(), "inmsg.raw.txt."), 0) << "no temporary left";
  EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{F2}"), Piece(0, 1000));
}

// A small file system under the segment store: the same as the limit.
TEST(SegmentStoreFull, FullFileSystemRefusesTheSegmentAndKeepsTheEarlierOnes) {
  Installation install(RelayInstallation());
  fs::create_directories(install.Path(kSegments));
  ScopedMount small = ScopedMount::Tmpfs(install.Path(kSegments), 8192);
  if (!small.ok()) GTEST_SKIP() << small.error();
  const std::string p1 = Piece(0, 3000), p2 = Piece(1, 3000), p3 = Piece(2, 3000);
  ExpectStatus(install.Run(Segment("{F3}", 1, p1)), 200, "OK Data serialised.");
  ExpectStatus(install.Run(Segment("{F3}", 2, p2)), 200, "OK Data serialised.");
  ExpectStatus(install.Run(Segment("{F3}", 3, p3)), 503, kSegmentFailure);
  EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{F3}"), p1 + p2);
  ExpectStatus(install.Run(Segment("{F3}", 0, p3)), 503, kSegmentFailure);
  EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{F3}"), p1 + p2);
}

// ---- Read-only folders

TEST(ReadOnlyFolders, RelayCannotStoreASegmentOrItsRawCopy) {
  Installation install(RelayInstallation());
  ExpectStatus(install.Run(Segment("{R1}", 1, Piece(0, 500))), 200, "OK Data serialised.");
  {
    ScopedMount locked = ScopedMount::ReadOnly(install.Path("_private"));
    if (!locked.ok()) GTEST_SKIP() << locked.error();
    // The store's lock cannot be had: no segment is stored without it.
    ExpectStatus(install.Run(Segment("{R1}", 2, Piece(1, 500))), 503,
                 "ERROR: No temporary space could be allocated.");
  }
  {
    ScopedMount locked = ScopedMount::ReadOnly(install.folder());
    ASSERT_TRUE(locked.ok()) << locked.error();
    ExpectStatus(install.Run(Segment("{R1}", 2, Piece(1, 500))), 500, kRawCopyFailure);
    EXPECT_FALSE(install.Exists("inmsg.raw.txt"));
  }
  EXPECT_EQ(install.ReadFile(std::string(kSegments) + "{R1}"), Piece(0, 500));
}

// The token as a form field carries it (its "%" escaped once more).
std::string Posted(const std::string& token) { return text::ReplaceText(token, "%", "%25"); }

// The manager simulator behind an installation whose `_private` goes
// read-only after the settings (and, unless asked otherwise, the token key)
// are in place.
class PrivateFolderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.data().AddAccount("jo@example.org", "jo-pass", 1, "Jo");
    ASSERT_TRUE(sim_.Start()) << sim_.error();
    InstallationOptions options;
    options.sample_settings = false;
    options.files["_private/settings.inf"] =
        "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim_.receive_port()) +
        "\r\nclientport=" + std::to_string(sim_.client_port()) + "\r\nmydomain=example.org\r\n";
    install_ = std::make_unique<Installation>(options);
  }

  CgiResult Logon() {
    return install_->Run({.path_info = "/DuzodorAraru",
                          .body = "email=manager&passphrase=" +
                                  std::string(simtest::kManagerPassword) + "&origurl=List"});
  }
  std::string Token() {
    const CgiResult logon = Logon();
    EXPECT_EQ(logon.status_code, 302) << logon.output;
    return text::TextAfter(logon.Header("Location"), "security=");
  }
  ScopedMount Lock() { return ScopedMount::ReadOnly(install_->Path("_private")); }

  simtest::SimProcess sim_;
  std::unique_ptr<Installation> install_;
};

TEST_F(PrivateFolderFaults, ReadOnlyConfigurationSaveFailsAndTheOldSettingsStay) {
  const std::string token = Token();
  const std::string before = install_->ReadFile("_private/settings.inf");
  ScopedMount locked = Lock();
  if (!locked.ok()) GTEST_SKIP() << locked.error();
  for (const std::string& body : {std::string(), std::string("&mydescription=Changed")}) {
    SCOPED_TRACE(body);
    const CgiResult result =
        install_->Run({.path_info = "/Config", .body = "security=" + Posted(token) + body});
    EXPECT_EQ(result.status_code, 200);
    EXPECT_THAT(result.body,
                HasSubstr("Start dir is \"" + install_->folder() + "\"Cannot write file &quot;" +
                          install_->Path("_private/settings.inf")));
    EXPECT_THAT(result.body, HasSubstr("Code 550"));
    EXPECT_EQ(install_->ReadFile("_private/settings.inf"), before);
  }
  EXPECT_THAT(install_->ReadFile("_private/audit.log"), Not(HasSubstr("\tconfig\t")));
}

// A settings file that does not fit: the same answer, and the temporary
// file of the rewrite does not stay behind.
TEST_F(PrivateFolderFaults, ConfigurationSaveOverTheFileSizeLimit) {
  const std::string token = Token();
  const std::string before = install_->ReadFile("_private/settings.inf");
  const CgiResult result =
      install_->Run({.path_info = "/Config", .query = "security=" + token, .file_size_limit = 64});
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_THAT(result.body,
              HasSubstr("\"Cannot write file &quot;" + install_->Path("_private/settings.inf")));
  EXPECT_EQ(install_->ReadFile("_private/settings.inf"), before);
  EXPECT_EQ(FilesStartingWith(install_->Path("_private"), ".settings.inf."), 0);
}

TEST_F(PrivateFolderFaults, ReadOnlyLogonThatNeedsANewTokenKeyIsTheErrorPage) {
  ASSERT_FALSE(install_->Exists("_private/token.key"));
  ScopedMount locked = Lock();
  if (!locked.ok()) GTEST_SKIP() << locked.error();
  const CgiResult result = Logon();
  EXPECT_EQ(result.status_code, 500) << result.output;
  EXPECT_THAT(result.body, HasSubstr("Key file"));
  EXPECT_TRUE(result.Header("Location").empty()) << "no logon without a token";
}

TEST_F(PrivateFolderFaults, ReadOnlyLogonWithTheKeyInPlaceStillWorks) {
  Token();
  ScopedMount locked = Lock();
  if (!locked.ok()) GTEST_SKIP() << locked.error();
  EXPECT_EQ(Logon().status_code, 302);
}

// The change is made by the manager server; a trail that cannot be written
// does not turn its answer into a failure, and its line goes to the error
// log instead.
TEST_F(PrivateFolderFaults, ReadOnlyAuditTrailGoesToTheErrorLog) {
  const std::string token = Token();
  ScopedMount locked = Lock();
  if (!locked.ok()) GTEST_SKIP() << locked.error();
  const CgiResult result =
      install_->Run({.path_info = "/Delete", .query = "username=jo@example.org&confirm=jo@example.org&security=" + token});
  EXPECT_THAT(result.body, HasSubstr("Mailbox jo@example.org deleted"));
  EXPECT_FALSE(sim_.data().HasRecord("jo@example.org"));
  EXPECT_THAT(install_->ReadFile("_private/audit.log"), Not(HasSubstr("\tdelete\t")));
  EXPECT_THAT(result.errors,
              HasSubstr("audit: cannot append to " + install_->Path("_private/audit.log") +
                        ": Cannot open file \"" + install_->Path("_private/audit.lock") +
                        "\". Read-only file system; the entry: "));
  // The error log's cleaner blanks the trail's TABs: one line either way.
  EXPECT_THAT(result.errors, HasSubstr(" delete jo@example.org +OK DELA: Mailbox"));
}

}  // namespace
