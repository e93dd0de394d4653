// Replies of a name server to an MX question: the reply is checked against
// the query it should answer, then parsed.
#include <cstdint>
#include <string>

#include "relay/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  static const std::string query = *relay::BuildMxQuery("example.org", 0x1234);
  relay::AnswersQuery(reply, query);
  const auto parsed = relay::ParseMxReply(reply);
  if (parsed) {
    for (const std::string& line : parsed->lines) {
      if (line.size() < 7 || line[5] != ' ') __builtin_trap();
    }
  }
  return 0;
}
