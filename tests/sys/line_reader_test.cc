/*
 * Drives LineReader over a ScriptedStream whose steps deliver bytes, time-outs or a failure, and
 * records each ReadLine result in a short text form for comparison. The HostileLines table is
 * replayed with the stream handing out whole steps, single bytes and three-byte pieces, so
 * splitting the input differently must never change the result. The second test mixes line reads
 * with fixed-length byte reads, showing that bytes left over after a line are served from the
 * reader's buffer before the stream is read again.
 */
#include "sys/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sys/scripted_stream.h"

namespace sys {
namespace {

using testing::ScriptedStream;
using Step = ScriptedStream::Step;

// One read result in a short form: the line in quotes, or the status.
std::string Show(const LineRead& read) {
  switch (read.status) {
    case LineStatus::kLine:
      return "\"" + read.line + "\"";
    case LineStatus::kTimedOut:
      return "timed out";
    case LineStatus::kClosed:
      return "closed";
    case LineStatus::kFailed:
      // The errno is shown so the failure case can tell ECONNRESET apart from other errors.
      return "failed " + std::to_string(read.error.number);
    case LineStatus::kTooLong:
      return "too long";
  }
  return "?";
}

struct Case {
  std::string name;
  std::vector<Step> script;
  std::vector<std::string> want;  // read until a status that ends the stream
};

TEST(LineReaderTest, HostileLines) {
  // kMax is the longest line accepted without its terminator: eight bytes pass with CR LF or LF,
  // nine are too long.
  constexpr std::size_t kMax = 8;
  // Only LF ends a line, and a CR directly before it is dropped, while a lone CR, or the first of
  // two, stays in the line. After a time-out, the bytes read so far continue into the next line,
  // while a close discards the unended "hal". An over-long line is refused once it passes kMax,
  // without waiting for the time-out scripted after it.
  const Case cases[] = {
      {"CR LF and LF", {Step{Step::kBytes, "a\r\nb\n\r\n"}}, {"\"a\"", "\"b\"", "\"\"", "closed"}},
      {"lone CR stays", {Step{Step::kBytes, "a\rb\r\nx\r\r\n"}}, {"\"a\rb\"", "\"x\r\"", "closed"}},
      {"longest line, with and without CR",
       {Step{Step::kBytes, "12345678\r\n12345678\n"}},
       {"\"12345678\"", "\"12345678\"", "closed"}},
      {"one byte over, ended", {Step{Step::kBytes, "123456789\r\n"}}, {"too long"}},
      {"over-long and never ended: refused without waiting",
       {Step{Step::kBytes, "1234567890"}, ScriptedStream::TimeOut()},
       {"too long"}},
      {"time-out mid-line keeps the part",
       {Step{Step::kBytes, "par"}, ScriptedStream::TimeOut(), Step{Step::kBytes, "tial\nnext\n"}},
       {"timed out", "\"partial\"", "\"next\"", "closed"}},
      {"empty line and time-out differ",
       {Step{Step::kBytes, "\n"}, ScriptedStream::TimeOut(), Step{Step::kBytes, "\n"}},
       {"\"\"", "timed out", "\"\"", "closed"}},
      {"closed mid-line", {Step{Step::kBytes, "ok\nhal"}}, {"\"ok\"", "closed"}},
      {"failure mid-line",
       {Step{Step::kBytes, "ha"}, ScriptedStream::Fail()},
       {"failed " + std::to_string(ECONNRESET)}},
      {"NUL and high bytes pass",
       {Step{Step::kBytes, std::string("a\0\xC3\xA4\n", 5)}},
       {std::string("\"a\0\xC3\xA4\"", 6), "closed"}},
  };
  // Handed over whole, and a byte at a time: the answer must not change.
  for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{3}}) {
    // SIZE_MAX hands each step over whole; pieces of 1 and 3 let CR and LF, or the point where
    // kMax is passed, fall in different reads.
    for (const Case& c : cases) {
      ScriptedStream stream(c.script, piece);
      LineReader reader(kMax);
      std::vector<std::string> got;
      for (;;) {
        const LineRead read = reader.ReadLine(stream, DeadlineAfter(Millis(1000)));
        got.push_back(Show(read));
        const LineStatus s = read.status;
        // A time-out does not stop the loop, so the next read shows whether the partial line was
        // kept.
        if (s != LineStatus::kLine && s != LineStatus::kTimedOut) break;
      }
      EXPECT_EQ(got, c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(LineReaderTest, BytesAfterALineComeFromTheBufferFirst) {
  ScriptedStream stream({Step{Step::kBytes, "250 [10]\r\n0123"}, ScriptedStream::TimeOut(),
                         Step{Step::kBytes, "456789rest\n"}});
  LineReader reader(100);
  EXPECT_EQ(Show(reader.ReadLine(stream, DeadlineAfter(Millis(1000)))), "\"250 [10]\"");
  // Four bytes that followed the line in the same step are still held by the reader.
  EXPECT_TRUE(reader.HasBuffered());
  // Only four of the ten bytes are there before the scripted time-out, so this fails with
  // kTimedOut. The next call still returns all ten, so the buffered four were kept.
  auto stalled = reader.ReadBytes(stream, 10, Millis(1000));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().code, ErrorCode::kTimedOut);
  EXPECT_EQ(reader.ReadBytes(stream, 10, Millis(1000)).value_or("<failed>"), "0123456789");
  EXPECT_EQ(Show(reader.ReadLine(stream, DeadlineAfter(Millis(1000)))), "\"rest\"");
  EXPECT_FALSE(reader.HasBuffered());
  // With the buffer empty and the script used up, a byte read reports kClosed.
  auto closed = reader.ReadBytes(stream, 1, Millis(1000));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, ErrorCode::kClosed);
}

}  // namespace
}  // namespace sys
