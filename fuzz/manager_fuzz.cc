// The manager server's side of a conversation: its bytes are the input,
// handed over in pieces of varying size, for the logon, data lines, the
// fetch of an account file and the mailbox count.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "manager/session.h"

namespace {

class ScriptedConnection : public manager::Connection {
 public:
  ScriptedConnection(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  manager::IoResult Write(std::string_view, manager::Millis) override { return {}; }
  manager::IoResult Read(std::size_t max, manager::Millis, std::string* out) override {
    if (bytes_.empty()) return {manager::IoResult::kClosed, "closed by peer"};
    const std::size_t n = std::min({max, bytes_.size(), piece_});
    out->append(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return {};
  }
  bool PeerClosed() override { return bytes_.empty(); }
  void Close() override {}

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

class ScriptedConnector : public manager::Connector {
 public:
  ScriptedConnector(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  std::unique_ptr<manager::Connection> Connect(const std::string&, int, manager::Millis,
                                               std::string*) override {
    return std::make_unique<ScriptedConnection>(bytes_, piece_);
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  ScriptedConnector connector(input.Rest(), selector / 4 % 64 + 1);
  manager::ManagerSession session(connector);
  session.SetHost("127.0.0.1");
  session.SetPort(21110);
  try {
    switch (selector % 4) {
      case 0:
        if (session.OpenManagerSession(manager::Logon{"manager", "pw"})) {
          session.SendLine("list");
          (void)session.ReadDataLines();
          (void)session.ReadLine();
        }
        session.CloseManagerSession();
        break;
      case 1:
        (void)session.FetchAccountFile("aci", "user@example.org", "", "pw");
        break;
      case 2:
        (void)session.FetchAccountFile("kvk", "user@example.org", "", "");
        break;
      default:
        (void)session.MailboxCount("user@example.org", "manager", "pw");
        break;
    }
  } catch (const manager::LinkError&) {
    // The documented answer to a peer that went away mid-conversation.
  }
  return 0;
}
