// The relay's check that a message's body really is CMS (RFC 5652), made
// before anything is sent: a header that names S/MIME proves nothing, so a
// plain body under such a header must not go out.
//
// The body, decoded from Base64 as it is read, must be one ContentInfo: a
// SEQUENCE (definite length as DER has it, or indefinite as openssl smime
// -stream writes BER) holding the content-type OID and the [0] content, and
// nothing after it. The content inside is walked only as far as BER needs
// to find its end; what it means is the recipient's business. Every length
// is checked against the data before it is used, nesting is bounded, and
// the work is one pass over the body without a decoded copy.
#pragma once

#include <expected>
#include <string_view>

namespace relay {

// The content types that are relayed. Compressed data (RFC 3274) is not
// one of them: it needs no key and carries no signature, so under it a
// plain message would pass.
enum class CmsType {
  kSignedData,         // 1.2.840.113549.1.7.2
  kEnvelopedData,      // 1.2.840.113549.1.7.3
  kAuthEnvelopedData,  // 1.2.840.113549.1.9.16.1.23
};

enum class CmsFault {
  kTransferEncoding,  // a Content-Transfer-Encoding other than base64
  kNotBase64,         // a character that Base64 does not have, or bad padding
  kNotSequence,       // the first element is not a SEQUENCE
  kBadEncoding,       // a tag or length that BER does not allow, or nesting too deep
  kTruncated,         // the data ends inside an element
  kNotContentInfo,    // no content-type OID followed by the [0] content, or more
  kUnsupportedType,   // a content type other than those of CmsType
  kTrailingData,      // data after the ContentInfo
};

// The most elements of indefinite length nested in one another.
inline constexpr int kMaxBerDepth = 64;

// Checks `der`, the bytes of one ContentInfo.
[[nodiscard]] std::expected<CmsType, CmsFault> CheckContentInfo(std::string_view der);

// Checks the body of a message whose Content-Transfer-Encoding value is
// `transfer_encoding`: "base64" (any case, blanks around it ignored) or
// absent, the only ways a 7-bit message carries CMS. Blanks, tabs and line
// breaks in the Base64 text are skipped; "=" may only end it.
[[nodiscard]] std::expected<CmsType, CmsFault> CheckSecureBody(std::string_view body,
                                                               std::string_view transfer_encoding);

// What a fault means, as part of a sentence: "its body is cut short".
std::string_view CmsFaultText(CmsFault fault);

}  // namespace relay
