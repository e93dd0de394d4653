// Where a response goes and where a request body comes from. A CGI process
// reads and writes its standard input and output directly: building on
// iostreams would cost every request the start-up of the standard streams
// and their locale, a third of the work of a small page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace frame {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of `bytes`; false when they could not all be written.
  virtual bool Write(std::string_view bytes) = 0;
  // `head` then `body`, as one write where the sink can (a response's
  // header block and its body, without joining them first).
  virtual bool WriteHeadAndBody(std::string_view head, std::string_view body) {
    return Write(head) && Write(body);
  }
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the input or on an
  // error.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

// A file descriptor (standard output, standard input).
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override;
  bool WriteHeadAndBody(std::string_view head, std::string_view body) override;

 private:
  int fd_;
};

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  size_t Read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// In memory, for tests and tools.
class StringSink : public ByteSink {
 public:
  bool Write(std::string_view bytes) override {
    text_ += bytes;
    return true;
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  size_t Read(char* buffer, size_t size) override;

 private:
  std::string text_;
  size_t at_ = 0;
};

// One line (a line end is added) in the web server's error log, the
// process's standard error, in one write so that lines of processes
// running side by side do not mix.
void WriteErrorLog(std::string_view line);

}  // namespace frame
