/*
 * Tests the intake steps that turn a received body into a message. These are line-break
 * normalisation, the secure-message check, storing and joining "--SERIALISE--" segments, sweeping
 * idle segment files, inflating "--ZLIB--" Base64 bodies, atomic file writes, in-place percent
 * decoding and the trace line. StoreSegment and InflateMessage take the text by reference and
 * replace it with the finished message, an empty string or a single error line. The TempFolder
 * fixture gives each test a fresh folder named after it and removes that folder afterwards.
 */
#include "relay/intake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "text/text.h"

namespace relay {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that CR LF pairs come back exactly as they were written.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The buffer is sized by compressBound, then shrunk to the length that compress2 writes back
// through `size`; level 6 is the compression level.
std::string Zlib(std::string_view plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6);
  out.resize(size);
  return out;
}

// Gives `path` the last-write time `when`, as if it had been written then.
void SetWriteTime(const fs::path& path, std::chrono::system_clock::time_point when) {
  // The access time and the modification time are both set to the same whole second.
  // AT_SYMLINK_NOFOLLOW sets the times on the path itself.
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                             {std::chrono::system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TempFolder : public testing::Test {
 protected:
  void SetUp() override {
    // Each test of this fixture gets its own folder, and anything left there from an earlier run
    // is removed first.
    folder_ = fs::path(testing::TempDir()) /
              ("relay_intake_" +
               std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// A lone CR, a lone LF and a CR LF each become one CR LF, so "\n\r" counts as two breaks. A last
// line with no break gets one, but empty text stays empty. IsNormalised needs every break to be CR
// LF and the text to end with one.
TEST(NormaliseLineBreaks, EveryBreakBecomesCrLfAndTheLastLineEnds) {
  EXPECT_EQ(NormaliseLineBreaks("a\rb\nc\r\nd"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(NormaliseLineBreaks("a\n\r"), "a\r\n\r\n");
  EXPECT_EQ(NormaliseLineBreaks(""), "");
  EXPECT_TRUE(IsNormalised("a\r\n\r\n"));
  EXPECT_FALSE(IsNormalised("a\r\n\n"));
  EXPECT_FALSE(IsNormalised("a"));
}

// pkcs7-mime is found in any letter case, after a fold, or with its slash percent-escaped;
// pkcs7-signature and text/plain do not count. The percent-escaped header line also counts as
// secure. A Content-Type that starts 480 characters in runs past the first 500 characters, so it
// is not found.
TEST(IsSecureMessage, ChecksContentTypeWithinFirst500Characters) {
  const std::string padding(480, 'p');
  struct Case {
    std::string text;
    bool secure;
  } cases[] = {
      {"Content-Type: application/pkcs7-mime\r\n", true},
      {"content-type: application/x-pkcs7-mime; smime-type=enveloped-data\r\n", true},
      {"Content-Type:\r\n\tapplication/pkcs7-mime\r\n", true},  // folded
      {"Content-Type: application%2Fpkcs7-mime\r\n", true},
      {"Content-Type: application/pkcs7-signature\r\n", false},
      {"Content-Type: text/plain\r\n", false},
      {"%58%2D%44%49%52%4F%52%41: 1\r\n", true},  // only reachable through escapes
      {"X-DIRORA: 1\r\n", false},
      {padding + "Content-Type: application/pkcs7-mime\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecureMessage(c.text), c.secure) << c.text;
}

// The FileID runs up to the first '[' and the number up to the next ']'. The data is the rest of
// the first line, later ']' included, and the text after the CR LF is dropped.
TEST(ParseSegment, TakesFileIdNumberAndDataOfTheFirstLine) {
  Segment s = ParseSegment("--SERIALISE--{id-1}[12]data]more\r\nsecond line");
  EXPECT_EQ(s.file_id, "{id-1}");
  EXPECT_EQ(s.number, 12);
  EXPECT_EQ(s.data, "data]more");
}

// Each segment is appended to a file named after its FileID, and the store folder is created when
// it is missing. A nonzero number only stores the data and empties the text. Number 0 adds the
// last piece, returns the joined message with a closing CR LF and deletes the file. The order is
// the order of arrival, not of the numbers: 7, then 12, then 0 gives "onetwo&three".
TEST_F(TempFolder, SegmentsJoinInOrderOfArrivalAndTheFileIsRemoved) {
  fs::path store = folder_ / "_private" / "serialised";
  std::string text = "--SERIALISE--abc[7]one\r\nignored";
  ASSERT_TRUE(StoreSegment(text, store, 1000));
  EXPECT_EQ(text, "");
  text = "--SERIALISE--abc[12]two&";
  ASSERT_TRUE(StoreSegment(text, store, 1000));
  EXPECT_EQ(text, "");
  text = "--SERIALISE--abc[0]three";
  ASSERT_TRUE(StoreSegment(text, store, 1000));
  EXPECT_EQ(text, "onetwo&three\r\n");
  EXPECT_FALSE(fs::exists(store / "abc"));

  // The same FileID afterwards starts a new message.
  text = "--SERIALISE--abc[0]again";
  ASSERT_TRUE(StoreSegment(text, store, 1000));
  EXPECT_EQ(text, "again\r\n");
}

TEST_F(TempFolder, SegmentFailuresLeaveOneLine) {
  fs::path store = folder_ / "serialised";
  struct Case {
    std::string body;
    std::string failure;
  } cases[] = {
      {"--SERIALISE--[3]data", "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--abc[x]data", "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--abc[-1]data", "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--abc[ 1]data", "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--abc", "ERROR: Segment received without segment number or FileID."},
      {"--SERIALISE--../x[1]data", "ERROR: FileID is not a plain file name."},
      {"--SERIALISE--..[1]data", "ERROR: FileID is not a plain file name."},
      {"--SERIALISE--a/b[1]data", "ERROR: FileID is not a plain file name."},
      {"--SERIALISE--" + std::string(129, 'a') + "[1]data",
       "ERROR: FileID is not a plain file name."},
  };
  for (const Case& c : cases) {
    std::string text = c.body;
    EXPECT_FALSE(StoreSegment(text, store, 1000)) << c.body;
    EXPECT_EQ(text, c.failure) << c.body;
  }
  EXPECT_FALSE(fs::exists(folder_ / "x"));
}

// The per-message limit here is 10. Eight bytes are stored first, so the 2-byte last segment with
// its CR LF would make 12. It is refused, and the stored file is deleted with it.
TEST_F(TempFolder, SegmentStoreLimitsAndFolderFailures) {
  fs::path store = folder_ / "serialised";
  std::string text = "--SERIALISE--big[1]" + std::string(8, 'x');
  ASSERT_TRUE(StoreSegment(text, store, 10));
  text = "--SERIALISE--big[0]xx";  // 8 + 2 + CR LF > 10
  EXPECT_FALSE(StoreSegment(text, store, 10));
  EXPECT_EQ(text, "ERROR: Temporary file data could not be written.");
  // The message is dropped whole: nothing of it is left to assemble.
  EXPECT_FALSE(fs::exists(store / "big"));

  // A regular file sits where the store's parent folder must be, so the store folder cannot be
  // created.
  std::ofstream(folder_ / "file") << "x";
  text = "--SERIALISE--abc[1]data";
  EXPECT_FALSE(StoreSegment(text, folder_ / "file" / "serialised", 1000));
  EXPECT_EQ(text, "ERROR: No temporary space could be allocated.");

  // This FileID names an existing folder in the store, so it cannot be opened as a file.
  fs::create_directories(store / "dir");
  text = "--SERIALISE--dir[1]data";
  EXPECT_FALSE(StoreSegment(text, store, 1000));
  EXPECT_EQ(text, "ERROR: Temporary file could not be opened.");
}

// Files last written at least the idle time ago are removed, including one written exactly 24
// hours ago. Younger files stay, and so does a subfolder however old it is. The return value is
// the charge freed, StoreCharge(10) for each of the two 10-byte files removed. A missing store
// folder frees nothing.
TEST_F(TempFolder, SweepRemovesSegmentsNotWrittenForTheIdleTime) {
  using namespace std::chrono_literals;
  const fs::path store = folder_ / "serialised";
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(SweepSegments(store, 24h, now), 0u) << "no folder yet";
  fs::create_directories(store / "folder");
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point written;
    bool kept;
  } cases[] = {
      {"old", now - 25h, false},
      {"just-idle", now - 24h, false},
      {"young", now - 24h + 1s, true},
      {"fresh", now, true},
  };
  for (const Case& c : cases) {
    std::ofstream(store / c.name) << "0123456789";
    SetWriteTime(store / c.name, c.written);
  }
  SetWriteTime(store / "folder", now - 25h);
  EXPECT_EQ(SweepSegments(store, 24h, now), 2 * StoreCharge(10));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(store / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(store / "folder")) << "not a segment file";
}

// The fourth argument is the store's free room. A new 4-byte file costs kSegmentFileCharge + 4, so
// one unit less refuses the segment and no file is created. With room 2, neither the 4-byte middle
// segment nor the last segment is taken, and the stored file still holds "abcd".
TEST_F(TempFolder, ASegmentPastTheStoresRoomIsNotStoredAtAll) {
  const fs::path store = folder_ / "serialised";
  const std::string full = "ERROR: Segment store is full; the segment was not stored.";
  // A new file is charged for itself as well as for its bytes.
  std::string text = "--SERIALISE--a[2]abcd";
  EXPECT_FALSE(StoreSegment(text, store, 1000, kSegmentFileCharge + 3));
  EXPECT_EQ(text, full);
  EXPECT_FALSE(fs::exists(store / "a"));
  text = "--SERIALISE--a[2]abcd";
  ASSERT_TRUE(StoreSegment(text, store, 1000, kSegmentFileCharge + 4));
  // More of a stored message, and its last segment, are bounded alike.
  for (std::string body : {"--SERIALISE--a[1]wxyz", "--SERIALISE--a[0]z"}) {
    text = body;
    EXPECT_FALSE(StoreSegment(text, store, 1000, 2)) << body;
    EXPECT_EQ(text, full);
    EXPECT_EQ(ReadFile(store / "a"), "abcd");
  }
}

// The number in brackets is the stated inflated length. Inflation stops after that many bytes, or
// at the end of the stream when the stated length is larger. The 10-byte result "Content-Ty" is
// then given a closing CR LF. The result replaces the text and is also written to the copy file.
TEST_F(TempFolder, InflationStopsAtStatedLengthOrStreamEnd) {
  const std::string message = "Content-Type: application/pkcs7-mime\r\n\r\nbody & more\r\n";
  std::string base64 = text::Base64Encode(Zlib(message));
  // Line breaks and blanks inside the Base64 text are skipped.
  base64.insert(10, "\r\n ");
  fs::path copy = folder_ / "decompressed.txt";
  struct Case {
    std::size_t stated;
    std::string want;
  } cases[] = {
      {message.size(), message},
      {10, NormaliseLineBreaks(message.substr(0, 10))},
      {message.size() + 5000, message},
  };
  for (const Case& c : cases) {
    std::string text = "--ZLIB--anything[" + std::to_string(c.stated) + "]" + base64;
    ASSERT_EQ(InflateMessage(text, copy, 1 << 20), InflateResult::kInflated) << c.stated;
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(ReadFile(copy), c.want);
  }
}

TEST_F(TempFolder, InflationOfALargeMessageGoesPieceByPiece) {
  std::string message;
  // The message grows past 300000 bytes, far more than the 1 << 20 limit needs to hold but enough
  // to inflate in many pieces; an empty copy path is accepted.
  for (int i = 0; message.size() < 300000; ++i) message += "line " + std::to_string(i) + "\r\n";
  std::string text =
      "--ZLIB--[" + std::to_string(message.size()) + "]" + text::Base64Encode(Zlib(message));
  ASSERT_EQ(InflateMessage(text, "", 1 << 20), InflateResult::kInflated);
  EXPECT_EQ(text, message);
  // Blanks and line breaks after every character, far more of them than of
  // Base64, and a tail of them after the stream.
  const std::string base64 = text::Base64Encode(Zlib(message));
  for (const std::string separator : {" ", "\r\n", "\n \r"}) {
    text = "--ZLIB--[" + std::to_string(message.size()) + "]";
    for (char c : base64) text.append(1, c).append(separator);
    text.append(100000, '\n');
    ASSERT_EQ(InflateMessage(text, "", 1 << 20), InflateResult::kInflated);
    EXPECT_EQ(text, message);
  }
  // A message over the limit is refused whole, never cut to it; one that
  // fills the limit exactly passes, whatever length was stated.
  for (const std::string& stated : {std::to_string(message.size()), std::string("99999999999")}) {
    text = "--ZLIB--[" + stated + "]" + text::Base64Encode(Zlib(message));
    EXPECT_EQ(InflateMessage(text, folder_ / "copy", 1000), InflateResult::kTooLarge) << stated;
    EXPECT_EQ(text, "");
    EXPECT_FALSE(fs::exists(folder_ / "copy"));
    text = "--ZLIB--[" + stated + "]" + text::Base64Encode(Zlib(message.substr(0, 1000)));
    EXPECT_EQ(InflateMessage(text, "", 1000), InflateResult::kInflated) << stated;
    EXPECT_EQ(text, message.substr(0, 1000));
  }
}

// Flipping bits in byte 5, cutting the stream in half, or sending Base64 of plain text gives
// kCorrupt. A length that is not a number, or no bracket at all, gives kUnreadable. In each case
// the text is emptied. A body that does not begin with "--ZLIB--" is kNotCompressed and is left as
// it was.
TEST_F(TempFolder, DamagedOrUnreadableCompressedBodies) {
  std::string zlib = Zlib("Content-Type: application/pkcs7-mime\r\n\r\nbody\r\n");
  std::string damaged = zlib;
  damaged[5] = static_cast<char>(damaged[5] ^ 0x55);
  struct Case {
    const char* what;
    std::string text;
    InflateResult want;
  } cases[] = {
      {"damaged stream", "--ZLIB--[100]" + text::Base64Encode(damaged), InflateResult::kCorrupt},
      {"stream cut short", "--ZLIB--[100]" + text::Base64Encode(zlib.substr(0, zlib.size() / 2)),
       InflateResult::kCorrupt},
      {"not zlib", "--ZLIB--[100]" + text::Base64Encode("plain text"), InflateResult::kCorrupt},
      {"length not a number", "--ZLIB--[1x]" + text::Base64Encode(zlib),
       InflateResult::kUnreadable},
      {"no length", "--ZLIB--" + text::Base64Encode(zlib), InflateResult::kUnreadable},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(InflateMessage(text, "", 1 << 20), c.want) << c.what;
    EXPECT_EQ(text, "") << c.what;
  }
  std::string text = "x--ZLIB--[3]abc";
  EXPECT_EQ(InflateMessage(text, "", 100), InflateResult::kNotCompressed);
  EXPECT_EQ(text, "x--ZLIB--[3]abc");
}

// Each write replaces the file whole. When the third argument is true, the text is stored with its
// line breaks normalised, including text with a 70000-character line. Only one entry remains in
// the folder afterwards. A missing parent folder makes the write fail.
TEST_F(TempFolder, AtomicWriteReplacesWholeAndCanNormalise) {
  fs::path file = folder_ / "inmsg.raw.txt";
  ASSERT_TRUE(WriteFileAtomically(file, "old"));
  for (std::string text :
       {std::string("a\nb\rc"), std::string("\r\r\n\n\r"),
        std::string("x\r\ny\n\r\nz") + std::string(70000, 'q') + "\n", std::string("no breaks")}) {
    ASSERT_TRUE(WriteFileAtomically(file, text, true));
    EXPECT_EQ(ReadFile(file), NormaliseLineBreaks(text));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  EXPECT_FALSE(WriteFileAtomically(folder_ / "missing" / "x", "data"));
}

TEST(PercentDecodeInPlace, MatchesTheWholeTextDecoding) {
  // Escapes placed across every window boundary, and "%" runs at the edges.
  std::string text;
  // The runs of 'a' vary in length, so the escapes, "%%4", "%00%zz%" and the final "%4" fall at
  // many different offsets. The final "%4" is an escape cut short at the very end of the text.
  for (int i = 0; text.size() < 200000; ++i) {
    text += std::string(static_cast<std::size_t>(i % 97), 'a');
    text += (i % 3 == 0) ? "%41" : (i % 3 == 1) ? "%%4" : "%00%zz%";
  }
  text += "%4";
  std::string want = text::PercentDecode(text);
  PercentDecodeInPlace(text);
  EXPECT_EQ(text, want);
}

TEST(TraceLine, KeepsTheHostOnOneLine) {
  // The CR LF inside the host becomes two blanks, so the Received line stays on one line. The host
  // is quoted, and the line ends in CR LF.
  EXPECT_EQ(TraceLine("a\r\nb"), "Received: from \"a  b\" via HTTP\r\n");
}

}  // namespace
}  // namespace relay
