// An SMTP peer's side of the dialogue: its bytes are the input, handed over
// in pieces of varying size; the client's writes go nowhere.
#include <chrono>
#include <cstdint>
#include <memory>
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
  // STARTTLS when offered: the same bytes again play the server over the
  // protected stream.
  relay::SmtpOptions options;
  options.tls = selector & 0x80 ? relay::TlsMode::kEncrypt : relay::TlsMode::kMay;
  const std::string rest(input.Rest());
  options.start_tls =
      [&rest](sys::Stream&,
              const relay::TlsRequest&) -> std::expected<relay::TlsSession, std::string> {
    return relay::TlsSession{std::make_unique<sys::testing::ScriptedStream>(rest, 7), "TLSv1.3",
                             "cipher"};
  };
  (void)relay::SendMail(stream, envelope, {header, ".line\r\nbody\r\n"}, options);
  return 0;
}
