// The configuration page's checks before sending and the settings file that
// follows the server's answer.
#include "monitor/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using frame::FieldList;

// Refusals come one per bad field, in the form's order: the bad mask, the port past 65535 and the
// myip value that is no address. A free-text servername, an empty DNSSERVER and port 21025 pass.
// The second call shows that a dotted mask and "::1" are accepted too.
TEST(ConfigTest, ValuesAreCheckedAgainstTheSettingsTable) {
  const auto refused = CheckConfigValues(FieldList::Parse(
      "security=tok&confirm=x&mydomain=clinic.example&trustedlan=garbage&clientport=70000"
      "&receiveport=21025&myip=no+such+host&servername=any+text&DNSSERVER="));
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].field, "trustedlan");
  EXPECT_EQ(refused[0].reason, "\"garbage\" is not an IPv4 address and mask as address:mask");
  EXPECT_EQ(refused[1].field, "clientport");
  EXPECT_EQ(refused[1].reason, "\"70000\" is not a port 1 to 65535");
  EXPECT_EQ(refused[2].field, "myip");
  EXPECT_TRUE(
      CheckConfigValues(FieldList::Parse("trustedlan=10.1.0.0:255.255.0.0&myip=::1")).empty());
}

// The result is "host receiveport clientport", each taken from the form if present and from the
// settings otherwise, and nothing when it equals the settings. Keys match in any case, and blanks
// around a value ("+" decodes to one) are ignored, so restating the current values is no move.
TEST(ConfigTest, MovingTheManagerServerNeedsConfirmation) {
  frame::Settings settings;
  settings.list =
      frame::ValueList::FromFileText("myip=127.0.0.1\r\nreceiveport=21025\r\nclientport=21110\r\n");
  const struct {
    const char* form;
    const char* moved;  // nullptr: not moved
  } cases[] = {
      {"", nullptr},
      {"mydomain=a.org", nullptr},
      {"myip=+127.0.0.1+&receiveport=21025&clientport=21110", nullptr},  // blanks do not count
      {"myip=10.0.0.9", "10.0.0.9 21025 21110"},
      {"CLIENTPORT=2000", "127.0.0.1 21025 2000"},
      {"receiveport=1&myip=h.example", "h.example 1 21110"},
  };
  for (const auto& c : cases) {
    const auto moved = NewManagerAddress(FieldList::Parse(c.form), settings);
    // value_or turns both outcomes into strings, so one comparison covers them.
    EXPECT_EQ(moved.value_or("(not moved)"), c.moved ? c.moved : "(not moved)") << c.form;
  }
  // The settings are left untouched by the calls above.
  EXPECT_EQ(ManagerAddress(settings), "127.0.0.1 21025 21110");
}

// The program's own keys (secondfactor, sessionhours, the relay and logon-failure limits) keep the
// file's lines whatever the answer says, and the comment line stays. Other keys take the answer's
// value, split at its first "=", keep their place if present and are appended in answer order if
// new. A file key the answer lacks, such as oldserverkey, is dropped, as is an answer line with no
// "=".
TEST(ConfigTest, TheProgramsOwnKeysSurviveTheServersAnswer) {
  const frame::ValueList file = frame::ValueList::FromFileText(
      "; installed by hand\r\n"
      "myip = 127.0.0.1\r\n"
      "secondfactor=required\r\n"
      "mydescription=Old\r\n"
      "sessionhours=2\r\n"
      "relayfrom=192.0.2.0/24\r\n"
      "relayperhour=5\r\n"
      "logonfailuresperaddress=3\r\n"
      "oldserverkey=gone\r\n"
      "mydomain=clinic.example\r\n");
  const std::vector<std::string> answer = {"myip=127.0.0.1",
                                           "mydescription=New = one",
                                           "secondfactor=off",
                                           "sessionhours=168",
                                           "servername=mail.example",
                                           "mydomain=clinic.example",
                                           "trustedlan=10.0.0.0:255.0.0.0",
                                           "no equals sign"};
  EXPECT_EQ(MergeConfiguration(file, answer).FileText(),
            "; installed by hand\r\n"
            "myip = 127.0.0.1\r\n"  // unchanged: written as read
            "secondfactor=required\r\n"
            "mydescription=New = one\r\n"
            "sessionhours=2\r\n"
            "relayfrom=192.0.2.0/24\r\n"
            "relayperhour=5\r\n"
            "logonfailuresperaddress=3\r\n"
            "mydomain=clinic.example\r\n"
            "servername=mail.example\r\n"
            "trustedlan=10.0.0.0:255.0.0.0\r\n");
}

}  // namespace
}  // namespace monitor
