#include "relay/cms.h"

#include <array>
#include <cstdint>
#include <optional>

#include "text/text.h"

namespace relay {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagContent = 0xA0;  // [0] EXPLICIT, constructed
constexpr uint8_t kConstructed = 0x20;
// A content-type OID is 9 or 11 bytes; anything this long is no CMS type.
constexpr uint64_t kMaxOidBytes = 32;
// Length octets after the first: a length needs at most 8 for 64 bits.
constexpr int kMaxLengthOctets = 8;
// Octets of a high tag number: 4 hold 28 bits, far more than CMS uses.
constexpr int kMaxTagOctets = 4;

struct KnownType {
  std::string_view oid;  // the contents octets
  CmsType type;
};
constexpr KnownType kKnownTypes[] = {
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", CmsType::kSignedData},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03", CmsType::kEnvelopedData},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x01\x17", CmsType::kAuthEnvelopedData},
};

// The bytes of a string, as they stand.
class ByteSource {
 public:
  explicit ByteSource(std::string_view bytes) : bytes_(bytes) {}
  bool Next(uint8_t& byte) {
    if (at_ == bytes_.size()) return false;
    byte = static_cast<uint8_t>(bytes_[at_++]);
    return true;
  }
  bool Skip(uint64_t n) {
    if (bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }
  bool failed() const { return false; }
  uint64_t offset() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The bytes of a Base64 text (RFC 4648, "=" padding), decoded as they are
// read, a group of four characters at a time.
class Base64Source {
 public:
  explicit Base64Source(std::string_view text) : text_(text) {}
  bool Next(uint8_t& byte) {
    if (ready_ == taken_ && !Refill()) return false;
    byte = group_[taken_++];
    ++offset_;
    return true;
  }
  bool Skip(uint64_t n) {
    for (uint8_t ignored; n > 0; --n) {
      if (!Next(ignored)) return false;
    }
    return true;
  }
  bool AtEnd() { return ready_ == taken_ && !Refill() && !failed_; }
  bool failed() const { return failed_; }
  uint64_t offset() const { return offset_; }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Decodes the next group of four characters; false at the end of the
  // text or on a fault (then failed()).
  bool Refill() {
    char group[4];
    int count = 0;
    while (count < 4 && at_ < text_.size()) {
      const char c = text_[at_++];
      if (!IsBlank(c)) group[count++] = c;
    }
    if (count == 0 || padded_) {
      failed_ = failed_ || count > 0;  // nothing may follow the padding
      return false;
    }
    if (count < 4) return Fail();
    int values[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      values[i] = group[i] == '=' ? 0 : text::Base64Value(group[i]);
      pad += group[i] == '=' ? 1 : 0;
      if (values[i] < 0 || (pad > 0 && group[i] != '=')) return Fail();
    }
    if (pad > 2) return Fail();
    padded_ = pad > 0;
    const uint32_t bits =
        static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    group_ = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
              static_cast<uint8_t>(bits)};
    ready_ = 3 - pad;
    taken_ = 0;
    return true;
  }
  bool Fail() {
    failed_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<uint8_t, 3> group_{};
  int ready_ = 0, taken_ = 0;
  bool padded_ = false;
  bool failed_ = false;
  uint64_t offset_ = 0;
};

// The identifier and length octets of one element.
struct Header {
  uint8_t tag = 0;  // the first identifier octet
  bool indefinite = false;
  uint64_t length = 0;  // definite only
  bool constructed() const { return (tag & kConstructed) != 0; }
  bool end_of_contents() const { return tag == 0 && !indefinite && length == 0; }
};

// Reads BER from a source: headers, and the contents of an element skipped
// to its end.
template <class Source>
class BerReader {
 public:
  explicit BerReader(Source& source) : source_(source) {}

  // Why the data stopped: the source's own fault or its end.
  CmsFault EndFault() const {
    return source_.failed() ? CmsFault::kNotBase64 : CmsFault::kTruncated;
  }

  std::expected<Header, CmsFault> ReadHeader() {
    Header header;
    if (!source_.Next(header.tag)) return std::unexpected(EndFault());
    if ((header.tag & 0x1F) == 0x1F) {
      if (auto skipped = SkipTagNumber(); !skipped) return std::unexpected(skipped.error());
    }
    uint8_t first = 0;
    if (!source_.Next(first)) return std::unexpected(EndFault());
    if (first == 0x80) {
      // Only a constructed element may end with end-of-contents octets.
      if (!header.constructed()) return std::unexpected(CmsFault::kBadEncoding);
      header.indefinite = true;
    } else if (first < 0x80) {
      header.length = first;
    } else {
      const int octets = first & 0x7F;
      if (octets > kMaxLengthOctets) return std::unexpected(CmsFault::kBadEncoding);
      for (int i = 0; i < octets; ++i) {
        uint8_t byte = 0;
        if (!source_.Next(byte)) return std::unexpected(EndFault());
        header.length = header.length << 8 | byte;
      }
    }
    // Universal tag 0 is the end-of-contents octets and nothing else.
    if (header.tag == 0 && (header.indefinite || header.length != 0)) {
      return std::unexpected(CmsFault::kBadEncoding);
    }
    return header;
  }

  // Reads past the contents of the element of `header`: a definite length
  // is skipped whole; an indefinite one is walked, element by element, to
  // its end-of-contents octets (the elements of definite length inside it
  // skipped whole), so each byte is looked at once at most.
  std::expected<void, CmsFault> SkipContents(const Header& header) {
    if (!header.indefinite) {
      if (!source_.Skip(header.length)) return std::unexpected(EndFault());
      return {};
    }
    for (int depth = 1; depth > 0;) {
      auto inner = ReadHeader();
      if (!inner) return std::unexpected(inner.error());
      if (inner->end_of_contents()) {
        --depth;
      } else if (inner->indefinite) {
        if (++depth > kMaxBerDepth) return std::unexpected(CmsFault::kBadEncoding);
      } else if (!source_.Skip(inner->length)) {
        return std::unexpected(EndFault());
      }
    }
    return {};
  }

  // The contents of a short element, read whole.
  std::expected<std::string, CmsFault> ReadContents(const Header& header) {
    std::string contents;
    for (uint64_t i = 0; i < header.length; ++i) {
      uint8_t byte = 0;
      if (!source_.Next(byte)) return std::unexpected(EndFault());
      contents += static_cast<char>(byte);
    }
    return contents;
  }

  uint64_t offset() const { return source_.offset(); }

 private:
  // The octets of a high tag number: all but the last have bit 8 set.
  std::expected<void, CmsFault> SkipTagNumber() {
    for (int i = 0; i < kMaxTagOctets; ++i) {
      uint8_t byte = 0;
      if (!source_.Next(byte)) return std::unexpected(EndFault());
      if ((byte & 0x80) == 0) return {};
    }
    return std::unexpected(CmsFault::kBadEncoding);
  }

  Source& source_;
};

std::optional<CmsType> TypeOf(std::string_view oid) {
  for (const KnownType& known : kKnownTypes) {
    if (known.oid == oid) return known.type;
  }
  return std::nullopt;
}

// The content type and the [0] content of a ContentInfo whose SEQUENCE
// header has been read.
template <class Source>
std::expected<CmsType, CmsFault> ReadContentInfoFields(BerReader<Source>& reader) {
  auto oid = reader.ReadHeader();
  if (!oid) return std::unexpected(oid.error());
  if (oid->tag != kTagOid || oid->length > kMaxOidBytes) {
    return std::unexpected(CmsFault::kNotContentInfo);
  }
  auto oid_bytes = reader.ReadContents(*oid);
  if (!oid_bytes) return std::unexpected(oid_bytes.error());
  const std::optional<CmsType> type = TypeOf(*oid_bytes);
  if (!type) return std::unexpected(CmsFault::kUnsupportedType);
  auto content = reader.ReadHeader();
  if (!content) return std::unexpected(content.error());
  if (content->tag != kTagContent) return std::unexpected(CmsFault::kNotContentInfo);
  if (auto skipped = reader.SkipContents(*content); !skipped) {
    return std::unexpected(skipped.error());
  }
  return *type;
}

template <class Source>
std::expected<CmsType, CmsFault> CheckFrom(Source& source) {
  BerReader<Source> reader(source);
  auto outer = reader.ReadHeader();
  if (!outer) return std::unexpected(outer.error());
  if (outer->tag != kTagSequence) return std::unexpected(CmsFault::kNotSequence);
  const uint64_t start = reader.offset();
  auto type = ReadContentInfoFields(reader);
  if (!type) return type;
  if (outer->indefinite) {
    auto end = reader.ReadHeader();
    if (!end) return std::unexpected(end.error());
    if (!end->end_of_contents()) return std::unexpected(CmsFault::kNotContentInfo);
  } else {
    const uint64_t read = reader.offset() - start;
    if (read > outer->length) return std::unexpected(CmsFault::kBadEncoding);
    if (read < outer->length) {
      return std::unexpected(source.AtEnd() ? reader.EndFault() : CmsFault::kNotContentInfo);
    }
  }
  if (!source.AtEnd()) {
    return std::unexpected(source.failed() ? CmsFault::kNotBase64 : CmsFault::kTrailingData);
  }
  return type;
}

}  // namespace

std::expected<CmsType, CmsFault> CheckContentInfo(std::string_view der) {
  ByteSource source(der);
  return CheckFrom(source);
}

std::expected<CmsType, CmsFault> CheckSecureBody(std::string_view body,
                                                 std::string_view transfer_encoding) {
  const std::string encoding = text::Trim(transfer_encoding);
  if (!encoding.empty() && !text::SameText(encoding, "base64")) {
    return std::unexpected(CmsFault::kTransferEncoding);
  }
  Base64Source source(body);
  return CheckFrom(source);
}

std::string_view CmsFaultText(CmsFault fault) {
  switch (fault) {
    case CmsFault::kTransferEncoding:
      return "its transfer encoding is not base64";
    case CmsFault::kNotBase64:
      return "its body is not Base64";
    case CmsFault::kNotSequence:
      return "its body is not a CMS structure";
    case CmsFault::kBadEncoding:
      return "its body is not valid BER";
    case CmsFault::kTruncated:
      return "its body is cut short";
    case CmsFault::kNotContentInfo:
      return "its body is not a CMS content";
    case CmsFault::kUnsupportedType:
      return "its content is neither signed nor enveloped data";
    case CmsFault::kTrailingData:
      return "data follows its CMS content";
  }
  return "its body is not CMS";
}

}  // namespace relay
