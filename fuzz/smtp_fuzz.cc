// An SMTP peer's side of the dialogue: its bytes are the input, handed over
// in pieces of varying size; the client's writes go nowhere.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "relay/smtp.h"

namespace {

class ScriptedStream : public relay::Stream {
 public:
  ScriptedStream(std::string_view bytes, uint8_t piece) : bytes_(bytes), piece_(piece % 64 + 1) {}
  std::expected<std::size_t, std::string> Read(char* buffer, std::size_t size,
                                               relay::Clock::time_point) override {
    if (bytes_.empty()) return std::unexpected("closed by peer");
    const std::size_t n = std::min({size, bytes_.size(), piece_});
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  std::expected<void, std::string> Write(std::string_view, relay::Clock::time_point) override {
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  ScriptedStream stream(input.Rest(), selector >> 1);
  if (selector % 2 == 0) {
    relay::ReplyReader reader(stream);
    const auto deadline = relay::Clock::now() + std::chrono::seconds(10);
    for (int n = 0; n < 20 && reader.Read(deadline); ++n) {
    }
    return 0;
  }
  const relay::Envelope envelope{"sender@example.org", {"a@example.org", "b@example.org"}};
  const std::string header = "From: sender@example.org\r\n\r\n";
  relay::SendMail(stream, envelope, {header, ".line\r\nbody\r\n"}, relay::SmtpOptions{});
  return 0;
}
