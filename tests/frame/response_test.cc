#include "frame/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace frame {
namespace {

TEST(Response, HeaderBlock) {
  struct Case {
    const char* what;
    std::function<void(Response&)> set;
    std::string want;
  };
  const std::string tail = "Content:\r\n\r\n";
  const Case cases[] = {
      {"defaults", [](Response&) {}, "Status: 200 OK\r\nContent-Type: text/html\r\n" + tail},
      {"own reason",
       [](Response& r) {
         r.SetStatusCode(550);
         r.SetReasonText("No user specified");
       },
       "Status: 550 No user specified\r\nContent-Type: text/html\r\n" + tail},
      {"code without phrase", [](Response& r) { r.SetStatusCode(550); },
       "Status: 200 OK\r\nContent-Type: text/html\r\n" + tail},
      {"code 0",
       [](Response& r) {
         r.SetStatusCode(0);
         r.SetReasonText("x");
       },
       "Status: 200 OK\r\nContent-Type: text/html\r\n" + tail},
      {"content", [](Response& r) { r.SetContent("abc"); },
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n" + tail},
      {"stream wins over content",
       [](Response& r) {
         r.SetContent("abc");
         r.SetContentStream(std::string("\0\1", 2));
         r.SetContentType("application/octet-stream");
       },
       "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n" + tail},
      {"empty stream", [](Response& r) { r.SetContentStream(""); },
       "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n" + tail},
      {"no type, location",
       [](Response& r) {
         r.SetContentType("");
         r.SetLocation("List?a=1");
       },
       "Status: 200 OK\r\nLocation: List?a=1\r\n" + tail},
      {"location with a line break becomes the script name",
       [](Response& r) {
         r.SetScriptName("/quorvel.cgi");
         r.SetLocation("x\r\nSet-Cookie: a=b");
       },
       "Status: 200 OK\r\nLocation: /quorvel.cgi\r\nContent-Type: text/html\r\n" + tail},
      {"server name never written", [](Response& r) { r.SetServerName("Quorvel Server 2007"); },
       "Status: 200 OK\r\nContent-Type: text/html\r\n" + tail},
      {"own headers in order, values on one line, bad names dropped",
       [](Response& r) {
         r.AddHeader("Retry-After", "300");
         r.AddHeader("X-SMTP-Reply", "451 4.3.0 busy\r\nSet-Cookie: a=b");
         r.AddHeader("Bad Name", "x");
         r.AddHeader("Bad:Name", "x");
         r.AddHeader("", "x");
       },
       "Status: 200 OK\r\nContent-Type: text/html\r\nRetry-After: 300\r\n"
       "X-SMTP-Reply: 451 4.3.0 busy  Set-Cookie: a=b\r\n" +
           tail},
  };
  for (const Case& c : cases) {
    Response response(nullptr);
    c.set(response);
    EXPECT_EQ(response.HeaderBlock(), c.want) << c.what;
  }
}

TEST(Response, StatusCodeSetsTheStandardPhrase) {
  Response response(nullptr);
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {302, "Moved Temporarily"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {507, ""},
      {550, ""},
  };
  for (const auto& [code, phrase] : cases) {
    response.SetStatusCode(code);
    EXPECT_EQ(response.ReasonText(), phrase) << code;
  }
}

TEST(Response, ReasonNeverBreaksTheHeaderBlock) {
  Response response(nullptr);
  response.SetStatusCode(503);
  response.SetReasonText(std::string_view("ERROR: bad\r\nX-Evil: 1\0", 22));
  EXPECT_EQ(response.ReasonText(), std::string("ERROR: bad  X-Evil: 1 "));
  response.SetReasonText(std::string(300, 'r'));
  EXPECT_EQ(response.ReasonText(), std::string(200, 'r'));
}

TEST(Response, RedirectIsSentAtOnceAndOnlyOnce) {
  StringSink out;
  Response response(&out);
  response.SendRedirect("Display?username=a&security=x");
  const std::string body =
      "<html><title>Document Moved 302</title>\r\n<body><h1>Object Moved</h1><hr>\r\n"
      "This Object may be found <a HREF=\"Display?username=a&amp;security=x\">here.</a><br>\r\n"
      "<br></body></html>\r\n";
  const std::string want =
      "Status: 302 Moved Temporarily\r\n"
      "Location: Display?username=a&security=x\r\n"
      "Content-Type: text/html\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nContent:\r\n\r\n" + body;
  EXPECT_EQ(out.str(), want);
  EXPECT_TRUE(response.Sent());
  response.Send();
  EXPECT_EQ(out.str(), want);
}

}  // namespace
}  // namespace frame
