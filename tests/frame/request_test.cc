#include "frame/request.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace frame {
namespace {

TEST(FieldList, LookupAndDecoding) {
  struct Case {
    const char* source;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a=1&a=2", "a", "1"},                // first match wins
      {"EMAIL=x%40y", "email", "x@y"},      // names case-blind
      {"n=a+b%41", "n", "a bA"},            // "+" and "%XX"
      {"n=%zz%4", "n", "%zz%4"},            // not an escape: copied
      {"first+name=J", "first name", "J"},  // the name is decoded too
      {"x=1=2", "x", "1=2"},                // value: all after the first "="
      {"a%3Db=c", "a", "b=c"},              // decoded before the split
      {"n&m=2", "n", ""},                   // a piece without "=" has no name
      {"a=1&&b=2", "b", "2"},
      {"", "a", ""},
      {"a=", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldList::Parse(c.source).Value(c.name), c.want)
        << "source " << c.source << ", name " << c.name;
  }
}

TEST(FieldList, NulByteSurvivesDecoding) {
  EXPECT_EQ(FieldList::Parse("n=%00x").Value("n"), std::string("\0x", 2));
}

// Entries of every length come back in order, empty ones included; long
// ones take more than one byte of length in the store.
TEST(FieldList, EntriesInOrder) {
  const std::string long_value(200000, 'v');
  const std::string mid_value(130, 'm');
  const FieldList list =
      FieldList::Parse("a=%26&&x" + long_value + "&b=" + mid_value + "&%3D&" + long_value + "=1&");
  const std::vector<std::string> entries(list.begin(), list.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"a=&", "", "x" + long_value, "b=" + mid_value, "=",
                                               long_value + "=1", ""}));
  EXPECT_EQ(list.Value("b"), mid_value);
  EXPECT_EQ(list.Value(long_value), "1");
  EXPECT_EQ(list.Value(""), "");  // the "=" entry: an empty name, an empty value
  const FieldList empty = FieldList::Parse("");
  EXPECT_EQ(empty.begin(), empty.end());
}

// Up to the limit every piece is read; one piece more and none is.
TEST(FieldList, MorePiecesThanTheLimitReadAsNone) {
  std::string form = "a=1";
  for (size_t i = 1; i < FieldList::kMaxFields; ++i) form += "&b=2";
  const FieldList full = FieldList::Parse(form);
  EXPECT_EQ(static_cast<size_t>(std::distance(full.begin(), full.end())), FieldList::kMaxFields);
  EXPECT_EQ(full.Value("a"), "1");
  for (const std::string extra : {"&", "&c=3"}) {
    const FieldList over = FieldList::Parse(form + extra);
    EXPECT_EQ(over.begin(), over.end()) << extra;
    EXPECT_EQ(over.Value("a"), "");
  }
}

Request MakeRequest(const std::string& query, const std::string& body, const std::string& length) {
  Environment env{{"QUERY_STRING", query}, {"PATH_INFO", "/x"}};
  if (!length.empty()) env["CONTENT_LENGTH"] = length;
  return Request(env, body);
}

TEST(Request, ContentFieldFirstThenQueryField) {
  const Request request = MakeRequest("a=q&b=q&c=q", "a=c&b=&d=c", "10");
  EXPECT_EQ(request.Field("a"), "c");
  EXPECT_EQ(request.Field("b"), "q");  // empty in the content
  EXPECT_EQ(request.Field("c"), "q");  // absent from the content
  EXPECT_EQ(request.Field("d"), "c");
  EXPECT_EQ(request.QueryField("a"), "q");
  EXPECT_EQ(request.ContentField("c"), "");
}

TEST(Request, ContentFieldsOnlyWithAPositiveContentLength) {
  for (const char* length : {"", "0", "-5", "abc", " 9"}) {
    SCOPED_TRACE(length);
    const Request request = MakeRequest("a=q", "a=c", length);
    EXPECT_EQ(request.ContentLength(), 0);
    EXPECT_EQ(request.Field("a"), "q");
  }
}

// A form with a file field posts multipart/form-data: its parts are the
// request's content fields; a body that breaks the form gives none.
TEST(Request, MultipartFormData) {
  const std::string file = "a,b\r\nx--xyz\r\n\r\nend";  // no delimiter: not after CR LF
  const std::string body =
      "preamble\r\n--xyz\r\nContent-Disposition: form-data; name=\"security\"\r\n\r\ntok\r\n"
      "--xyz\r\ncontent-disposition: form-data; filename=\"a;b.csv\"; name=csvfile\r\n"
      "Content-Type: text/csv\r\n\r\n" +
      file + "\r\n--xyz--\r\n";
  const auto request = [](const std::string& content, const std::string& type) {
    return Request({{"CONTENT_LENGTH", std::to_string(content.size())},
                    {"CONTENT_TYPE", type},
                    {"QUERY_STRING", "security=q"}},
                   content);
  };
  const Request posted = request(body, "multipart/form-data; boundary=\"xyz\"");
  EXPECT_EQ(posted.Field("security"), "tok");
  EXPECT_EQ(posted.ContentField("csvfile"), file);
  // A ";" inside the quoted file name does not start a parameter.
  const std::string named =
      "--xyz\r\nContent-Disposition: form-data; filename=\"a;name=b.csv\"; "
      "name=\"csvfile\"\r\n\r\nrows\r\n--xyz--";
  EXPECT_EQ(request(named, "multipart/form-data; boundary=xyz").ContentField("csvfile"), "rows");

  const struct {
    std::string body, type;
  } broken[] = {
      {body.substr(0, body.size() - 9), "multipart/form-data; boundary=xyz"},  // no close
      {body, "multipart/form-data; boundary=other"},
      {body, "multipart/form-data; boundary=" + std::string(71, 'x')},
      {"--xyz\r\nContent-Type: text/plain\r\n\r\nno name\r\n--xyz--",
       "multipart/form-data; boundary=xyz"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.body + " | " + c.type);
    EXPECT_EQ(request(c.body, c.type).Field("security"), "q");
    EXPECT_EQ(request(c.body, c.type).ContentField("csvfile"), "");
  }
}

TEST(Request, RemoteHostFallsBackToTheAddress) {
  EXPECT_EQ(Request({{"REMOTE_ADDR", "10.1.2.3"}}, "").RemoteHost(), "10.1.2.3");
  EXPECT_EQ(Request({{"REMOTE_HOST", "h"}, {"REMOTE_ADDR", "10.1.2.3"}}, "").RemoteHost(), "h");
}

}  // namespace
}  // namespace frame
