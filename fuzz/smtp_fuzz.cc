// An SMTP peer's side of the dialogue: its bytes are the input, handed over
// in pieces of varying size; the client's writes go nowhere.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "relay/smtp.h"
#include "sys/scripted_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  sys::testing::ScriptedStream stream(input.Rest(), (selector >> 1) % 64 + 1);
  if (selector % 2 == 0) {
    relay::ReplyReader reader(stream);
    const auto deadline = sys::DeadlineAfter(std::chrono::seconds(10));
    for (int n = 0; n < 20 && reader.Read(deadline); ++n) {
    }
    return 0;
  }
  const relay::Envelope envelope{"sender@example.org", {"a@example.org", "b@example.org"}};
  const std::string header = "From: sender@example.org\r\n\r\n";
  (void)relay::SendMail(stream, envelope, {header, ".line\r\nbody\r\n"}, relay::SmtpOptions{});
  return 0;
}
