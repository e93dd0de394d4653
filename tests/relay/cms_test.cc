// The CMS check against messages made by openssl (tests/relay/data/cms,
// see make.sh there) and hostile bodies.
#include "relay/cms.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "relay/headers.h"
#include "relay/intake.h"
#include "text/text.h"

namespace relay {
namespace {

// A fixture message with its line breaks as the relay holds them.
std::string Fixture(const std::string& name) {
  // Opened in binary, so the bytes reach NormaliseLineBreaks as stored; a missing file reads as
  // empty, which the check below reports.
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/relay/data/cms/" + name,
                   std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_FALSE(content.str().empty()) << name;
  return NormaliseLineBreaks(content.str());
}

std::expected<CmsType, CmsFault> CheckMessage(const std::string& message) {
  // Checks a whole message: the body after the headers, decoded by the message's own
  // Content-Transfer-Encoding.
  return CheckSecureBody(MessageBody(message), ParseHeaders(message).content_transfer_encoding);
}

// The DER (or BER) bytes of a fixture's body.
std::string Der(const std::string& name) {
  // Line breaks are removed before decoding because the fixtures wrap their Base64.
  return text::Base64Decode(text::RemoveChars(MessageBody(Fixture(name)), "\r\n"));
}

// Two hex digits make each byte. An odd last digit is ignored, and a pair that is not hex makes
// std::stoi throw.
std::string Hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

}  // namespace

// For gtest's messages: the type or the fault, by number.
void PrintTo(const std::expected<CmsType, CmsFault>& result, std::ostream* out) {
  // Declared in relay, the namespace of the expected's template arguments, so gtest finds it by
  // argument-dependent lookup.
  if (result) {
    *out << "type " << static_cast<int>(*result);
  } else {
    *out << "fault " << static_cast<int>(result.error()) << " (" << CmsFaultText(result.error())
         << ")";
  }
}

namespace {

// Hex of the object identifier for enveloped data, spliced into the hand-made structures below.
constexpr std::string_view kEnvelopedOid = "06092a864886f70d010703";

// Each fixture passes through header parsing and transfer decoding. data.eml is well-formed CMS
// whose content type is none of the three accepted.
TEST(CmsCheck, MessagesThatOpensslMakes) {
  const struct {
    const char* file;
    std::expected<CmsType, CmsFault> want;
  } cases[] = {
      {"enveloped.eml", CmsType::kEnvelopedData},
      {"enveloped-stream.eml", CmsType::kEnvelopedData},  // indefinite lengths
      {"signed.eml", CmsType::kSignedData},
      {"auth-enveloped.eml", CmsType::kAuthEnvelopedData},
      {"data.eml", std::unexpected(CmsFault::kUnsupportedType)},  // CMS, but plain
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMessage(Fixture(c.file)), c.want) << c.file;
}

// Cut anywhere, a real structure never passes; with a byte more, neither.
TEST(CmsCheck, EveryCutOfARealStructureFails) {
  // Every prefix, the empty one included, must fail as kTruncated and never as another fault, and
  // one extra byte as kTrailingData. So a structure passes only if it ends exactly at the last
  // byte.
  for (const char* file : {"enveloped.eml", "enveloped-stream.eml", "signed.eml"}) {
    const std::string der = Der(file);
    ASSERT_EQ(CheckContentInfo(der).has_value(), true) << file;
    for (std::size_t size = 0; size < der.size(); ++size) {
      const auto cut = CheckContentInfo(der.substr(0, size));
      ASSERT_FALSE(cut.has_value()) << file << " cut to " << size;
      EXPECT_EQ(cut.error(), CmsFault::kTruncated) << file << " cut to " << size;
    }
    EXPECT_EQ(CheckContentInfo(der + '\0'), std::unexpected(CmsFault::kTrailingData)) << file;
  }
}

TEST(CmsCheck, HostileStructures) {
  // deep opens kMaxBerDepth levels beyond the outer two and never closes them. deep_enough opens
  // one level fewer and closes every level, the last with the case's own Hex("0000"). deep gives
  // kBadEncoding rather than kTruncated, so the depth is refused before the missing ends are
  // reached.
  std::string deep = Hex("3080" + std::string(kEnvelopedOid) + "a080");
  for (int i = 0; i < kMaxBerDepth; ++i) deep += Hex("3080");
  std::string deep_enough = Hex("3080" + std::string(kEnvelopedOid) + "a080");
  for (int i = 0; i < kMaxBerDepth - 1; ++i) deep_enough += Hex("3080");
  for (int i = 0; i < kMaxBerDepth; ++i) deep_enough += Hex("0000");
  // Lengths pointing past the data give kTruncated, while malformed length octets, an indefinite
  // OID or primitive, and a five-octet high tag give kBadEncoding. A well-formed structure that is
  // no ContentInfo gives kNotContentInfo.
  const struct {
    const char* what;
    std::string der;
    std::expected<CmsType, CmsFault> want;
  } cases[] = {
      {"smallest enveloped data, indefinite",
       Hex("3080" + std::string(kEnvelopedOid) + "a08030000000" + "0000"), CmsType::kEnvelopedData},
      {"smallest enveloped data, definite", Hex("300f" + std::string(kEnvelopedOid) + "a0023000"),
       CmsType::kEnvelopedData},
      {"nested as deep as allowed", deep_enough + Hex("0000"), CmsType::kEnvelopedData},
      {"empty", "", std::unexpected(CmsFault::kTruncated)},
      {"a SET, not a SEQUENCE", Hex("310f" + std::string(kEnvelopedOid) + "a0023000"),
       std::unexpected(CmsFault::kNotSequence)},
      {"text", "Lab results", std::unexpected(CmsFault::kNotSequence)},
      {"huge length", Hex("30847fffffff" + std::string(kEnvelopedOid) + "a0023000"),
       std::unexpected(CmsFault::kTruncated)},
      {"huge content length", Hex("3080" + std::string(kEnvelopedOid) + "a088ffffffffffffffff"),
       std::unexpected(CmsFault::kTruncated)},
      {"nine length octets", Hex("3089010000000000000000"),
       std::unexpected(CmsFault::kBadEncoding)},
      {"length octets 0xFF", Hex("30ff"), std::unexpected(CmsFault::kBadEncoding)},
      {"data content type", Hex("300f06092a864886f70d010701a0023000"),
       std::unexpected(CmsFault::kUnsupportedType)},
      {"compressed data", Hex("3011060b2a864886f70d0109100109a0023000"),
       std::unexpected(CmsFault::kUnsupportedType)},
      {"OID of indefinite length", Hex("30800680"), std::unexpected(CmsFault::kBadEncoding)},
      {"overlong OID", Hex("3080062a") + std::string(42, '\x01'),
       std::unexpected(CmsFault::kNotContentInfo)},
      {"no OID first", Hex("300a0400a0023000"), std::unexpected(CmsFault::kNotContentInfo)},
      {"content not [0]", Hex("300f" + std::string(kEnvelopedOid) + "a1023000"),
       std::unexpected(CmsFault::kNotContentInfo)},
      {"a third field", Hex("3011" + std::string(kEnvelopedOid) + "a00230000500"),
       std::unexpected(CmsFault::kNotContentInfo)},
      {"a third field, indefinite",
       Hex("3080" + std::string(kEnvelopedOid) + "a080300000000500" + "0000"),
       std::unexpected(CmsFault::kNotContentInfo)},
      {"content longer than the SEQUENCE", Hex("300e" + std::string(kEnvelopedOid) + "a0023000"),
       std::unexpected(CmsFault::kBadEncoding)},
      {"end-of-contents missing", Hex("3080" + std::string(kEnvelopedOid) + "a08030000000"),
       std::unexpected(CmsFault::kTruncated)},
      {"tag 0 with a length", Hex("3080" + std::string(kEnvelopedOid) + "a08000020000"),
       std::unexpected(CmsFault::kBadEncoding)},
      {"primitive of indefinite length", Hex("3080" + std::string(kEnvelopedOid) + "a0800480"),
       std::unexpected(CmsFault::kBadEncoding)},
      {"high tag number of five octets",
       Hex("3080" + std::string(kEnvelopedOid) + "a0801fffffffff7f00"),
       std::unexpected(CmsFault::kBadEncoding)},
      {"nested too deep", deep, std::unexpected(CmsFault::kBadEncoding)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckContentInfo(c.der), c.want) << c.what;
    // Read from Base64, the same bytes give the same answer.
    EXPECT_EQ(CheckSecureBody(text::Base64Encode(c.der), "base64"), c.want) << c.what;
  }
}

// The body is read by its transfer encoding: Base64, blanks and line breaks
// skipped, "=" only at the end; no other encoding carries CMS.
TEST(CmsCheck, Base64BodiesAndTransferEncodings) {
  const std::string body = "MIAGCSqGSIb3DQEHA6CAMAAAAAAA";  // the smallest enveloped data
  const std::string plain = "Lab results for patient 42.\r\nPlease call.\r\n";
  // An empty name, or "base64" in any case with blanks around it, is decoded; any other name gives
  // kTransferEncoding before the body is read. Bytes are checked as they are decoded, so the first
  // fault wins: plain text fails on its decoded header before its full stop is reached, while a
  // leading "*" is refused at once. Valid Base64 that holds no CMS gets the structure's own fault.
  const struct {
    const char* what;
    std::string body, encoding;
    std::expected<CmsType, CmsFault> want;
  } cases[] = {
      {"base64", body + "\r\n", "base64", CmsType::kEnvelopedData},
      {"no encoding named", body, "", CmsType::kEnvelopedData},
      {"any case, blanks around", body, " BASE64 ", CmsType::kEnvelopedData},
      {"folded lines and blanks", "MIAGCSqG\r\n SIb3DQEH\tA6CAMAAA AAAA\r\n\r\n", "base64",
       CmsType::kEnvelopedData},
      {"padding", text::Base64Encode(Hex("300f" + std::string(kEnvelopedOid) + "a0023000")),
       "base64", CmsType::kEnvelopedData},
      // Read as it is decoded: "Labr" is a tag and a length of 38 octets.
      {"plain text", plain, "base64", std::unexpected(CmsFault::kBadEncoding)},
      {"plain text, at once not Base64", "*" + plain, "base64",
       std::unexpected(CmsFault::kNotBase64)},
      {"plain text, 7bit", plain, "7bit", std::unexpected(CmsFault::kTransferEncoding)},
      {"binary", Hex("3080" + std::string(kEnvelopedOid) + "a08030000000" + "0000"), "binary",
       std::unexpected(CmsFault::kTransferEncoding)},
      {"quoted-printable", body, "quoted-printable", std::unexpected(CmsFault::kTransferEncoding)},
      {"words that are Base64", "Kind regards Anna\r\n", "base64",
       std::unexpected(CmsFault::kNotSequence)},
      {"a group cut short", body + "QUJ", "base64", std::unexpected(CmsFault::kNotBase64)},
      {"text after the padding", text::Base64Encode("x") + "QUJD", "base64",
       std::unexpected(CmsFault::kNotBase64)},
      {"padding inside", "MIAG=SqGSIb3DQEHA6CAMAAAAAAA", "base64",
       std::unexpected(CmsFault::kNotBase64)},
      {"a percent sign", body + "%41", "base64", std::unexpected(CmsFault::kNotBase64)},
      {"trailing Base64", body + "QUJD", "base64", std::unexpected(CmsFault::kTrailingData)},
      {"empty", "", "base64", std::unexpected(CmsFault::kTruncated)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSecureBody(c.body, c.encoding), c.want) << c.what;
  }
  EXPECT_EQ(CmsFaultText(CmsFault::kTruncated), "its body is cut short");
}

// Four length octets (after 0x84) for `length`.
std::string Length4(uint32_t length) {
  std::string octets;
  for (int shift = 24; shift >= 0; shift -= 8) octets += static_cast<char>(length >> shift);
  return octets;
}

// A large body is read in one pass: 4 MiB of content, definite lengths, in
// Base64 lines.
TEST(CmsCheck, LargeBodyPasses) {
  // 4 << 20 is 4,194,304 bytes. The structure is built inside out, each layer being a fixed Hex
  // header, four length octets from Length4 and what it wraps, so every length is definite.
  const std::string content(4 << 20, '\x5a');
  const std::string octets = Hex("0484") + Length4(content.size()) + content;
  const std::string explicit_content = Hex("a084") + Length4(octets.size()) + octets;
  const std::string fields = Hex(kEnvelopedOid) + explicit_content;
  const std::string base64 = text::Base64Encode(Hex("3084") + Length4(fields.size()) + fields);
  std::string body;
  // Lines of 76 characters ended by CRLF, as mail carries Base64; the check skips the line breaks.
  for (std::size_t i = 0; i < base64.size(); i += 76) body += base64.substr(i, 76) + "\r\n";
  EXPECT_EQ(CheckSecureBody(body, "base64"), CmsType::kEnvelopedData);
}

}  // namespace
}  // namespace relay
