// A QR code as an inline SVG picture, for the second factor's enrolment
// page: made here, so the page needs no script and no outside request.
#pragma once

#include <string>
#include <string_view>

namespace frame {

// The QR code of `text` (error correction level M) as an <svg> element
// with a four-module quiet zone, one <path> of the dark modules, scaled by
// the page. The text is not in the picture's markup.
std::string QrSvg(std::string_view text);

}  // namespace frame
