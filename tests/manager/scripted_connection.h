// An in-process stand-in for the manager server: each connection plays a
// script of steps, one per read, and records what the client writes. A
// silence step is a read limit that passed, reported at once: nothing in a
// test that uses it sleeps.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "manager/connection.h"

namespace manager::testing {

struct Step {
  std::string bytes;     // what arrives (empty with `silence`)
  bool silence = false;  // nothing arrives within the read limit
};
inline Step Says(std::string line) { return {std::move(line) + "\r\n", false}; }
inline Step Silence() { return {"", true}; }

class ScriptedConnector : public Connector {
 public:
  // One script per connection, in the order the connections are made; a
  // connection past the last script is refused.
  explicit ScriptedConnector(std::vector<std::vector<Step>> scripts)
      : scripts_(scripts.begin(), scripts.end()) {}

  std::unique_ptr<Connection> Connect(const std::string&, int port, Millis,
                                      std::string* error) override {
    ports.push_back(port);
    if (scripts_.empty()) {
      *error = "Connection refused";
      return nullptr;
    }
    auto connection = std::make_unique<Scripted>(std::move(scripts_.front()), &written);
    scripts_.pop_front();
    return connection;
  }

  std::string written;     // every byte the client wrote, on all connections
  std::vector<int> ports;  // the port of every connection attempt

 private:
  class Scripted : public Connection {
   public:
    Scripted(std::vector<Step> steps, std::string* written)
        : steps_(steps.begin(), steps.end()), written_(written) {}
    IoResult Write(std::string_view bytes, Millis) override {
      written_->append(bytes);
      return {};
    }
    IoResult Read(std::size_t max, Millis, std::string* out) override {
      if (steps_.empty()) return {IoResult::kClosed, "Connection closed by the server."};
      Step& step = steps_.front();
      if (step.silence) {
        steps_.pop_front();
        return {IoResult::kTimedOut, ""};
      }
      const std::size_t n = std::min(max, step.bytes.size());
      out->append(step.bytes, 0, n);
      step.bytes.erase(0, n);
      if (step.bytes.empty()) steps_.pop_front();
      return {};
    }
    bool PeerClosed() override { return steps_.empty(); }
    void Close() override { steps_.clear(); }

   private:
    std::deque<Step> steps_;
    std::string* written_;
  };

  std::deque<std::vector<Step>> scripts_;
};

}  // namespace manager::testing
