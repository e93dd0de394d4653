/*
 * Exercises the file helpers inside a fresh temporary folder per test: atomic whole-file writes,
 * bounded reads with their refusals, and the loop that writes every byte to a descriptor. SetUp
 * creates the folder with mkdtemp and TearDown removes it, while Names lists its entries so each
 * write test can prove no temporary file was left beside the target. ThroughAPipe drains a pipe on
 * a second thread while the writer runs, so WriteAll can be given far more than a pipe buffers
 * without blocking forever.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace sys {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so pattern becomes the created path; a null
    // result fails the test before it runs. folder_ ends in a slash so Path can simply append
    // names.
    std::string pattern = (fs::path(::testing::TempDir()) / "sys-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern + "/";
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Path(const std::string& name) const { return folder_ + name; }
  void Put(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed, and so flushed and closed, at the end of this statement,
    // before any later read.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream content;
    // Copying through rdbuf keeps every byte, NUL included.
    content << in.rdbuf();
    return content.str();
  }
  // Every name in the folder: a temporary file left behind shows here.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string folder_;
};

// ---- WriteFileAtomically -----------------------------------------------------

TEST_F(FilesTest, AReaderSeesTheOldFileUntilTheNewOneIsWhole) {
  Put("data", "old content");
  const std::string path = Path("data");
  std::string seen_midway;
  // After half the content is written, the callback reads the target by name. The old content must
  // still be there, so the bytes are going to a separate file until the write completes.
  auto written = WriteFileAtomicallyWith(path, [&](int fd) -> std::expected<void, Error> {
    if (auto half = WriteAll(fd, "new "); !half) return half;
    seen_midway = Get("data");
    return WriteAll(fd, "content");
  });
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(seen_midway, "old content");
  EXPECT_EQ(Get("data"), "new content");
  // Only the target remains, so the temporary was renamed over it and nothing else was left
  // behind.
  EXPECT_EQ(Names(), std::set<std::string>{"data"});
}

TEST_F(FilesTest, AFailedWriteLeavesTheFileAndNoTemporaryBehind) {
  Put("data", "old");
  // The callback's own error comes back with the path added: code kSystem, errno ENOSPC, and the
  // quoted path inside a "Cannot write file" message.
  auto failed = WriteFileAtomicallyWith(Path("data"), [](int fd) -> std::expected<void, Error> {
    (void)WriteAll(fd, "part of the new");
    return std::unexpected(SystemError(ENOSPC));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::kSystem);
  EXPECT_EQ(failed.error().number, ENOSPC);
  EXPECT_EQ(failed.error().message,
            "Cannot write file \"" + Path("data") + "\". No space left on device");
  EXPECT_EQ(Get("data"), "old");
  EXPECT_EQ(Names(), std::set<std::string>{"data"});

  // A missing parent folder fails with ENOENT in the same message form.
  auto no_folder = WriteFileAtomically(Path("missing/data"), "x");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().number, ENOENT);
  EXPECT_EQ(no_folder.error().message,
            "Cannot write file \"" + Path("missing/data") + "\". No such file or directory");
}

// The link's target keeps its content and the path becomes a regular file, so the directory entry
// is replaced rather than written through the link.
TEST_F(FilesTest, ALinkAtThePathIsReplacedNotFollowed) {
  Put("outside", "keep me");
  fs::create_symlink(Path("outside"), Path("data"));
  ASSERT_TRUE(WriteFileAtomically(Path("data"), "new").has_value());
  EXPECT_EQ(Get("outside"), "keep me");
  EXPECT_FALSE(fs::is_symlink(Path("data")));
  EXPECT_EQ(Get("data"), "new");
}

TEST_F(FilesTest, WithoutOverwriteAnExistingFileIsKept) {
  Put("data", "first");
  // With overwrite false, an existing name is refused with kExists and left untouched.
  const WriteOptions keep{.mode = 0600, .overwrite = false};
  auto refused = WriteFileAtomically(Path("data"), "second", keep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kExists);
  EXPECT_EQ(Get("data"), "first");
  // A dangling link counts as a name that exists: nothing is written through it.
  fs::create_symlink(Path("nowhere"), Path("link"));
  EXPECT_EQ(WriteFileAtomically(Path("link"), "x", keep).error().code, ErrorCode::kExists);
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  // A name that does not exist yet is still created, and Names shows that no temporary survived
  // either refusal.
  ASSERT_TRUE(WriteFileAtomically(Path("fresh"), "made", keep).has_value());
  EXPECT_EQ(Get("fresh"), "made");
  EXPECT_EQ(Names(), (std::set<std::string>{"data", "fresh", "link"}));
}

TEST_F(FilesTest, TheModeIsTheOneAskedFor) {
  // umask 022 is set around both writes so the resulting modes are fixed: the explicit 0600 must
  // be kept, and the write without a mode must come out 0644. The old mask is restored before the
  // checks.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(WriteFileAtomically(Path("secret"), "k", {.mode = 0600}).has_value());
  ASSERT_TRUE(WriteFileAtomically(Path("plain"), "p").has_value());
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(Path("secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("plain").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// ---- ReadFile ------------------------------------------------------------------

TEST_F(FilesTest, ReadWithinTheLimitAndPastIt) {
  Put("ten", "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9 as kTooLarge, whose
  // message still begins "Cannot open file".
  EXPECT_EQ(ReadFile(Path("ten"), 10).value_or("<failed>"), "0123456789");
  EXPECT_EQ(ReadFile(Path("ten"), 1000).value_or("<failed>"), "0123456789");
  auto too_large = ReadFile(Path("ten"), 9);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().code, ErrorCode::kTooLarge);
  EXPECT_EQ(too_large.error().message, "Cannot open file \"" + Path("ten") + "\". File too large");
  Put("empty", "");
  // An empty file reads back even with a zero limit.
  EXPECT_EQ(ReadFile(Path("empty"), 0).value_or("<failed>"), "");
}

TEST_F(FilesTest, ReadRefusals) {
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Put("target", "t");
  fs::create_symlink(Path("target"), Path("link"));
  struct Case {
    std::string name;
    ReadOptions options;
    int want_errno;
    std::string want_reason;
  } cases[] = {
      {"missing", {}, ENOENT, "No such file or directory"},
      {"folder", {}, EISDIR, "Is a directory"},
      {"fifo", {}, EINVAL, "Invalid argument"},  // refused, not waited on
      {"link", {.no_follow = true}, ELOOP, "Too many levels of symbolic links"},
  };
  // Each refusal is kSystem, with the errno text after the quoted path. The FIFO must fail with
  // EINVAL instead of blocking while it waits for a writer, and no_follow turns the link into
  // ELOOP.
  for (const Case& c : cases) {
    auto read = ReadFile(Path(c.name), 100, c.options);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().code, ErrorCode::kSystem) << c.name;
    EXPECT_EQ(read.error().number, c.want_errno) << c.name;
    EXPECT_EQ(read.error().message, "Cannot open file \"" + Path(c.name) + "\". " + c.want_reason)
        << c.name;
  }
  EXPECT_EQ(ReadFile(Path("link"), 100).value_or("<failed>"), "t") << "followed unless asked";
}

TEST_F(FilesTest, ReadGivesTheModificationTime) {
  Put("data", "x");
  // utimensat takes the access time then the modification time, and ReadFile must report the
  // second through the modified pointer.
  const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("data").c_str(), times, 0), 0);
  std::time_t modified = 0;
  ASSERT_TRUE(ReadFile(Path("data"), 10, {.modified = &modified}).has_value());
  EXPECT_EQ(modified, 1234567890);
}

// ---- WriteAll --------------------------------------------------------------------

// What `write` puts into a pipe, read on another thread while it writes.
std::string ThroughAPipe(const std::function<bool(int fd)>& write) {
  int pipe_fds[2];
  // The failure marker can never equal the expected bytes, so a missing pipe fails the comparison
  // visibly.
  if (::pipe(pipe_fds) != 0) return "<no pipe>";
  std::string received;
  // The reader stops only when read returns 0 or an error. The 0 comes after the write end is
  // closed below, so that close must come before join or the join would wait forever.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  const bool written = write(pipe_fds[1]);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  // received is written only by the reader thread and read here only after join.
  return written ? received : "<write failed>";
}

TEST(WriteAllTest, EveryByteArrivesThroughShortWrites) {
  // Far more than a pipe holds, so the writes come back short.
  std::string bytes(1 << 20, '\0');
  // The i*7 % 251 pattern does not repeat on a power-of-two period, so a duplicated or dropped
  // chunk changes the content. For example, byte 4096 is 28672 % 251 = 58, while byte 0 is 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  EXPECT_TRUE(ThroughAPipe([&](int fd) { return WriteAll(fd, bytes).has_value(); }) == bytes);
  // In two parts, split anywhere: before, inside and past what one call takes.
  const std::size_t splits[] = {0, 1, 4096, 100000, bytes.size() - 1, bytes.size()};
  // Splits 0 and size give an empty first or second part, which must still deliver every byte.
  for (const std::size_t split : splits) {
    const std::string_view all(bytes);
    const std::string got = ThroughAPipe(
        [&](int fd) { return WriteAll(fd, all.substr(0, split), all.substr(split)).has_value(); });
    // EXPECT_TRUE on == keeps a failure from printing a megabyte of content; the message gives the
    // size instead.
    EXPECT_TRUE(got == bytes) << "split at " << split << ": " << got.size() << " bytes arrived";
  }
}

TEST(WriteAllTest, AFailureCarriesTheSystemError) {
  // Writing to /dev/null opened read-only fails with EBADF, and the message is only the errno
  // text, with no path.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto written = WriteAll(fd, "x");
  ::close(fd);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().number, EBADF);
  EXPECT_EQ(written.error().message, "Bad file descriptor");
  // Empty input must succeed even on descriptor -1.
  EXPECT_TRUE(WriteAll(-1, "").has_value()) << "nothing to write";
}

}  // namespace
}  // namespace sys
