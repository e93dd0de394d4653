// The manager server's side of a conversation: its bytes are the input,
// handed over in pieces of varying size, for the logon, data lines, the
// fetch of an account file and the mailbox count.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "manager/session.h"
#include "sys/scripted_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view bytes = input.Rest();
  const std::size_t piece = selector / 4 % 64 + 1;
  sys::testing::ScriptedConnector connector(
      [&] { return std::make_unique<sys::testing::ScriptedStream>(bytes, piece); });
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
        (void)session.MailboxCount("user@example.org", "manager", "pw",
                                   manager::CountScope::kNamedMailbox);
        break;
    }
  } catch (const manager::LinkError&) {
    // The documented answer to a peer that went away mid-conversation.
  }
  return 0;
}
