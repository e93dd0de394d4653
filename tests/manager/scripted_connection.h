// The manager server played in process: each connection plays a script of
// steps (sys::testing::ScriptedStream), and everything the client writes is
// kept across connections. A silence is a read limit passed, reported at
// once: nothing in a test that uses it sleeps.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sys/scripted_stream.h"

namespace manager::testing {

using Step = sys::testing::ScriptedStream::Step;
inline Step Says(std::string line) { return sys::testing::ScriptedStream::Bytes(line + "\r\n"); }
inline Step Silence() { return sys::testing::ScriptedStream::TimeOut(); }

class ScriptedConnector : public sys::testing::ScriptedConnector {
 public:
  // One script per connection, in the order the connections are made; a
  // connection past the last script is refused.
  explicit ScriptedConnector(std::vector<std::vector<Step>> scripts)
      : scripts_(scripts.begin(), scripts.end()) {}

  std::expected<std::unique_ptr<sys::Stream>, sys::Error> Connect(const sys::Endpoint& endpoint,
                                                                  sys::Millis limit) override {
    if (scripts_.empty()) return sys::testing::ScriptedConnector::Connect(endpoint, limit);
    ++connects;
    auto stream = std::make_unique<Recorded>(std::move(scripts_.front()), &written);
    scripts_.pop_front();
    return stream;
  }

  std::string written;  // every byte the client wrote, on all connections

 private:
  class Recorded : public sys::testing::ScriptedStream {
   public:
    Recorded(std::vector<Step> script, std::string* written)
        : ScriptedStream(std::move(script)), written_(written) {}
    std::expected<void, sys::Error> Write(std::string_view bytes, sys::Deadline deadline) override {
      written_->append(bytes);
      return ScriptedStream::Write(bytes, deadline);
    }

   private:
    std::string* written_;
  };

  std::deque<std::vector<Step>> scripts_;
};

}  // namespace manager::testing
