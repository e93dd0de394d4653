/*
 * Encodes text as a QR code at medium error correction and draws it as one SVG string: a white
 * rectangle, then one black path with a unit square for each dark module.
 */
#include "frame/qr_svg.h"

#include <qrcodegen/qrcodegen.hpp>

namespace frame {
namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::string QrSvg(std::string_view text) {
  const qrcodegen::QrCode code =
      qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  const int size = code.getSize();
  // Four blank modules on each side: a 21-module symbol gives viewBox "0 0 29 29" and a width of
  // 116, which is four pixels per module.
  const std::string side = std::to_string(size + 2 * kQuietZone);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " +
                    side + "\" width=\"" + std::to_string(4 * (size + 2 * kQuietZone)) +
                    "\" role=\"img\" aria-label=\"QR code\" shape-rendering=\"crispEdges\">"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (!code.getModule(x, y)) continue;
      svg += 'M';
      svg += std::to_string(x + kQuietZone);
      svg += ',';
      svg += std::to_string(y + kQuietZone);
      svg += "h1v1h-1z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace frame
