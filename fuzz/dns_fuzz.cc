// Replies of a name server: the selector byte chooses the question (0: MX,
// 1: A, 2: AAAA); the reply is checked against the query it should answer,
// then parsed, and what the parse keeps is checked for its bounds.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "relay/dns.h"

namespace {

void CheckAddresses(const std::vector<std::string>& addresses) {
  if (addresses.size() > relay::kMaxAddressesPerReply) __builtin_trap();
  for (const std::string& address : addresses) {
    if (address.size() != 4 && address.size() != 16) __builtin_trap();
  }
}

void ParseMx(std::string_view reply) {
  static const std::string query = *relay::BuildMxQuery("example.org", 0x1234);
  relay::AnswersQuery(reply, query);
  const auto parsed = relay::ParseMxReply(reply);
  if (!parsed) return;
  for (const std::string& line : parsed->lines) {
    if (line.size() < 7 || line[5] != ' ') __builtin_trap();
  }
  std::vector<std::string> addresses;
  for (const relay::AddressRecord& record : parsed->addresses) addresses.push_back(record.address);
  CheckAddresses(addresses);
}

void ParseAddresses(std::string_view reply, uint16_t type) {
  static const std::string query_a = *relay::BuildQuery("example.org", relay::kTypeA, 0x1234);
  static const std::string query_aaaa =
      *relay::BuildQuery("example.org", relay::kTypeAaaa, 0x1234);
  relay::AnswersQuery(reply, type == relay::kTypeA ? query_a : query_aaaa);
  const auto parsed = relay::ParseAddressReply(reply);
  if (parsed) CheckAddresses(parsed->addresses);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  const std::string_view reply = input.Rest();
  switch (selector % 3) {
    case 0:
      ParseMx(reply);
      break;
    case 1:
      ParseAddresses(reply, relay::kTypeA);
      break;
    default:
      ParseAddresses(reply, relay::kTypeAaaa);
      break;
  }
  return 0;
}
