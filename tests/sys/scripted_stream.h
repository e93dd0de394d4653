// Scripted peers at the seam of sys/net.h, for tests and fuzz targets: a
// Stream that plays its part from a script (bytes handed over in reads of a
// chosen size, a read that times out, a failure, then the peer closing),
// and a Connector that hands out such streams. Nothing waits: a time-out is
// a step of the script, not a sleep.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/net.h"

namespace sys::testing {

class ScriptedStream : public Stream {
 public:
  struct Step {
    enum Kind { kBytes, kTimeOut, kFail } kind = kBytes;
    std::string bytes;
  };
  static Step Bytes(std::string bytes) { return {Step::kBytes, std::move(bytes)}; }
  static Step TimeOut() { return {Step::kTimeOut, ""}; }
  static Step Fail() { return {Step::kFail, ""}; }

  // Each read takes at most `piece` bytes of the current step. After the
  // last step the peer has closed.
  explicit ScriptedStream(std::vector<Step> script, std::size_t piece = SIZE_MAX)
      : script_(script.begin(), script.end()), piece_(std::max<std::size_t>(piece, 1)) {}
  ScriptedStream(std::string_view bytes, std::size_t piece)
      : ScriptedStream({Bytes(std::string(bytes))}, piece) {}

  std::expected<std::size_t, Error> Read(char* buffer, std::size_t size, Deadline) override {
    DropSpentSteps();
    if (closed_ || script_.empty()) {
      return std::unexpected(Error{ErrorCode::kClosed, 0, "Connection closed by the server."});
    }
    Step& step = script_.front();
    if (step.kind != Step::kBytes) {
      const bool timed_out = step.kind == Step::kTimeOut;
      script_.pop_front();
      if (timed_out) return std::unexpected(Error{ErrorCode::kTimedOut, ETIMEDOUT, "Timed out."});
      return std::unexpected(SystemError(ECONNRESET));
    }
    const std::size_t n = std::min({size, piece_, step.bytes.size()});
    std::memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    return n;
  }
  std::expected<void, Error> Write(std::string_view bytes, Deadline) override {
    if (closed_ || fail_writes) return std::unexpected(SystemError(EPIPE));
    written_.append(bytes);
    return {};
  }
  bool PeerClosed() override {
    DropSpentSteps();
    return closed_ || script_.empty();
  }
  void Close() override { closed_ = true; }
  std::optional<Endpoint> LocalEndpoint() override { return local_endpoint; }

  const std::string& written() const { return written_; }
  bool fail_writes = false;
  std::optional<Endpoint> local_endpoint;  // none: the stream cannot tell

 private:
  void DropSpentSteps() {
    while (!script_.empty() && script_.front().kind == Step::kBytes &&
           script_.front().bytes.empty()) {
      script_.pop_front();
    }
  }

  std::deque<Step> script_;
  std::size_t piece_;
  std::string written_;
  bool closed_ = false;
};

// Resolves every host to one address and answers each connection with a
// stream from `make`; without `make`, connections are refused.
class ScriptedConnector : public Connector {
 public:
  using Maker = std::function<std::unique_ptr<Stream>()>;
  explicit ScriptedConnector(Maker make = nullptr) : make_(std::move(make)) {}

  std::expected<std::vector<Endpoint>, Error> Resolve(const std::string&, uint16_t) override {
    Endpoint endpoint;
    endpoint.text = "192.0.2.1";
    return std::vector<Endpoint>{endpoint};
  }
  std::expected<std::unique_ptr<Stream>, Error> Connect(const Endpoint&, Millis) override {
    ++connects;
    if (!make_) return std::unexpected(SystemError(ECONNREFUSED));
    return make_();
  }

  int connects = 0;

 private:
  Maker make_;
};

}  // namespace sys::testing
