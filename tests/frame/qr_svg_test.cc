#include "frame/qr_svg.h"

#include <gtest/gtest.h>

#include <regex>

namespace frame {
namespace {

// An enrolment address fits a version-5 code (37 modules) at level M; the
// picture is the code plus its quiet zone, and the secret is not in the
// markup as text.
TEST(QrSvgTest, PictureOfTheCodeOnly) {
  const std::string address =
      "otpauth://totp/Quorvel:jo%40example%2Eorg?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&"
      "issuer=Quorvel&algorithm=SHA1&digits=6&period=30";
  const std::string svg = QrSvg(address);
  std::smatch box;
  ASSERT_TRUE(std::regex_search(svg, box, std::regex("viewBox=\"0 0 ([0-9]+) ([0-9]+)\"")));
  const int side = std::stoi(box[1]);
  EXPECT_EQ(box[1], box[2]);
  EXPECT_EQ((side - 8 - 21) % 4, 0) << "a QR size is 21 + 4k modules";
  EXPECT_GE(side - 8, 37);
  EXPECT_EQ(svg.find("JBSWY3DP"), std::string::npos);
  EXPECT_EQ(svg.find('<', 1), svg.find("<rect"));
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
}

}  // namespace
}  // namespace frame
