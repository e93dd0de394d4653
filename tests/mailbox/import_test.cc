// Bulk import: the CSV reader, the checks of the dry run, the run on a
// scripted manager server (a refusal, a half-way stop, a silence), and the
// whole action against the manager simulator.
#include "mailbox/import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/module_fixture.h"
#include "frame/token.h"
#include "mailbox/actions.h"
#include "manager/scripted_connection.h"
#include "sim_process.h"
#include "text/text.h"

namespace mailbox {
namespace {

using manager::testing::Says;
using manager::testing::ScriptedConnector;
using manager::testing::Silence;

// True when part occurs anywhere in text. Used for loose checks on pages, sent lines and audit
// text.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rows as "number:address|name|type|delivery|password" joined by " / ",
// or the error as "error <kind> row <n> <column>".
std::string Read(std::string_view csv, std::size_t max_rows = 10) {
  // The error kind is printed as the integer of its enum, so the cases below name kinds by number.
  // The column is the offending header name, or empty when none applies.
  const auto file = ParseImportCsv(csv, max_rows);
  if (!file) {
    return "error " + std::to_string(static_cast<int>(file.error().error)) + " row " +
           std::to_string(file.error().row) + " " + file.error().column;
  }
  // Each row number counts the header as row 1, so the first data row prints as 2.
  std::string dump;
  for (const ImportRow& row : file->rows) {
    if (!dump.empty()) dump += " / ";
    dump += std::to_string(row.number) + ":" + row.address + "|" + row.name + "|" + row.type + "|" +
            row.delivery + "|" + row.password;
  }
  return dump;
}

// From the error cases: an empty file gives kind 0 at row 0, a missing required column kind 2, an
// unknown column kind 3, and a column named twice in any case kind 4. A quote fault gives kind 1.
// Unquoted values lose their surrounding blanks, while the quoted " s3 " keeps them.
TEST(ImportCsv, ReadsRfc4180) {
  const struct {
    std::string csv, want;
  } cases[] = {
      {"address,name,type,delivery\r\na@x.org,Ann,1,d\r\n", "2:a@x.org|Ann|1|d|"},
      // Quoted commas, doubled quotes and line ends inside a value; no
      // line end after the last row; LF alone and CR alone end rows too.
      {"address,name,type,delivery\na@x.org,\"Bloggs, \"\"Jo\"\"\r\nline 2\",6,\n"
       "b@x.org,B,Lite,x\rc@x.org,C,7,y",
       "2:a@x.org|Bloggs, \"Jo\"\r\nline 2|6|| / 3:b@x.org|B|Lite|x| / 4:c@x.org|C|7|y|"},
      // Any order and case of the columns, a password column, a byte order
      // mark, blank lines (not counted as rows), blanks around unquoted values.
      {"\xEF\xBB\xBFType, Password,ADDRESS,delivery,name\r\n\r\n 3 ,\" s3 \", a@x.org ,,N\r\n",
       "2:a@x.org|N|3|| s3 "},
      {"address,name,type,delivery\r\n", ""},
      {"", "error 0 row 0 "},
      {"address,name,type\r\na@x.org,A,1\r\n", "error 2 row 1 delivery"},
      {"address,name,type,delivery,zip\r\n", "error 3 row 1 zip"},
      {"address,name,type,delivery,Name\r\n", "error 4 row 1 name"},
      // A quote inside an unquoted value, and a quote that never closes.
      {"address,name,type,delivery\r\na@x.org,A,1,\r\nb@x.org,B\"x,1,\r\n", "error 1 row 3 "},
      {"address,name,type,delivery\r\na@x.org,\"A,1,\r\n", "error 1 row 2 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.csv), c.want) << c.csv;
}

TEST(ImportCsv, RowLimit) {
  std::string csv = "address,name,type,delivery\r\n";
  for (int i = 0; i < 3; ++i) csv += "u" + std::to_string(i) + "@x.org,,1,\r\n";
  EXPECT_EQ(Read(csv, 3).substr(0, 2), "2:");
  EXPECT_EQ(Read(csv, 2), "error 5 row 4 ");
  EXPECT_EQ(ImportFileErrorText({ImportFileError::kTooManyRows, 4, {}}, 2),
            "The file holds more than 2 mailboxes; split it into files of at most that many rows.");
}

TEST(ImportCsv, LongFileStaysLinear) {
  // 200,000 rows over the limit stop at the limit; one value of 8 MB reads
  // whole. Each within a second even unoptimised.
  std::string csv = "address,name,type,delivery\r\n";
  for (int i = 0; i < 200000; ++i) csv += "u@x.org,,1,\r\n";
  EXPECT_EQ(Read(csv, 1000), "error 5 row 1002 ");
  const std::string name(8 << 20, 'n');
  // The last row has no line end, so the 8 MB quoted name runs to the closing quote and the row
  // ends at the end of input.
  const auto file = ParseImportCsv("address,name,type,delivery\r\na@x.org,\"" + name + "\",1,", 10);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rows[0].name.size(), name.size());
  // A row of a million fields is counted, not kept.
  const auto wide =
      ParseImportCsv("address,name,type,delivery\r\na@x.org" + std::string(1 << 20, ','), 10);
  ASSERT_TRUE(wide);
  // 1 << 20 commas after the address split the line into (1 << 20) + 1 fields.
  EXPECT_EQ(wide->rows[0].fields, (1u << 20) + 1);
  // The same commas in the header make empty column names, reported as an unknown column (kind 3)
  // with an empty name.
  EXPECT_EQ(Read("address,name,type,delivery" + std::string(1 << 20, ',')), "error 3 row 1 ");
}

TEST(ImportCheck, VerdictPerRow) {
  const std::string csv =
      "address,name,type,delivery,password\r\n"
      "new@x.org,New,Quorvel,,\r\n"             // 2
      "New@X.org,Again,1,,\r\n"                 // 3 the same address in another case
      "old@x.org,Old,1,,\r\n"                   // 4 the server lists it
      "nodomain,N,1,,\r\n"                      // 5
      "bad@nodot,N,1,,\r\n"                     // 6
      "\"sp ace@x.org\",N,1,,\r\n"              // 7
      "remote@x.org,R,2,,\r\n"                  // 8
      "typo@x.org,T,Quorvell,,\r\n"             // 9
      "eleven@x.org,T,11,,\r\n"                 // 10
      "quote@x.org,\"say \"\"hi\"\"\",1,,\r\n"  // 11
      "pw@x.org,P,pki only,,\"a\"\"b\"\r\n"     // 12
      "short@x.org,S,1\r\n"                     // 13
      "ok2@x.org,Two,5,home,given\r\n";         // 14
  const auto file = ParseImportCsv(csv, 100);
  ASSERT_TRUE(file);
  const auto refusals = CheckImportRows(file->rows, {"old@x.org"}, file->columns);
  const std::vector<std::string> want = {
      "",
      "the address is in row 2 already",
      "the mailbox exists already",
      "\"nodomain\" is not a mailbox address (name@domain.example)",
      "\"bad@nodot\" is not a mailbox address (name@domain.example)",
      "the address holds the blank",
      "type 2 (Remote) is not supported",
      "the type \"Quorvell\" is not a client type",
      "the type \"11\" is not a client type",
      "the name holds the double quote",
      "the password holds the double quote",
      "the row has 3 fields, the header 5",
      "",
  };
  ASSERT_EQ(refusals.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].empty()) {
      EXPECT_EQ(refusals[i], "") << "row " << file->rows[i].number;
    } else {
      // Only the start of each refusal is compared, so a refusal may add detail after these words.
      EXPECT_TRUE(refusals[i].starts_with(want[i]))
          << "row " << file->rows[i].number << ": got " << refusals[i] << ", want " << want[i];
    }
  }
  EXPECT_EQ(ImportCreateCommand(file->rows[12], "given").value(),
            "crea username=ok2@x.org type=5 emailpassword=\"given\" name=\"Two\" "
            "delivery=\"home\"");
  // The type name Quorvel becomes type=6, and an empty delivery is left out of the command
  // altogether.
  EXPECT_EQ(ImportCreateCommand(file->rows[0], "pw").value(),
            "crea username=new@x.org type=6 emailpassword=\"pw\" name=\"New\"");
}

TEST(ImportCheck, GeneratedPasswords) {
  // Two calls must differ. Each result is 16 characters from an alphabet that omits I, O, l, o, 0
  // and 1.
  const std::string a = GeneratePassword(), b = GeneratePassword();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789"),
            std::string::npos);
}

// ---- The run on a scripted server

class ImportRun : public ::testing::Test {
 protected:
  // The server: one conversation per creation, each answered by the next
  // of `replies` after the logon.
  void Serve(const std::vector<manager::testing::Step>& replies) {
    // The three steps before each reply answer the session's greeting, the base64 challenge and
    // the logon.
    std::vector<std::vector<manager::testing::Step>> scripts;
    for (const auto& reply : replies) {
      scripts.push_back({Says("+OK ready"), Says("+ " + text::Base64Encode("<1.2@test>")),
                         Says("+OK in"), reply});
    }
    connector_ = std::make_unique<ScriptedConnector>(std::move(scripts));
  }

  std::vector<RowResult> Run(const std::string& csv, std::size_t may_start_times = 100) {
    // The parsed file is kept in file_ so tests can pass its rows to ResultCsv after the run.
    file_ = *ParseImportCsv(csv, 100);
    const auto refusals = CheckImportRows(file_.rows, {}, file_.columns);
    // The first may_start_times calls of the start callback answer yes and later calls answer no.
    // A value of 1 therefore lets exactly one row start.
    std::size_t asked = 0;
    // Each exchange opens a fresh session, logs on as manager and sends one line. A failed read
    // comes back as an error beginning "read failed: ", which then reaches the audit callback.
    const auto exchange = [&](std::string_view line) -> std::expected<std::string, std::string> {
      manager::ManagerSession session(*connector_);
      session.SetHost("127.0.0.1");
      session.SetPort(21110);
      if (!session.OpenManagerSession(manager::Logon{"manager", "pw"})) {
        return std::unexpected("opening failed");
      }
      session.SendLine(line);
      auto reply = session.ReadLine();
      if (!reply) return std::unexpected("read failed: " + reply.error());
      return reply;
    };
    return RunImport(
        exchange, file_.rows, refusals, [&] { return asked++ < may_start_times; },
        [&](const ImportRow& row, std::string_view verdict) {
          recorded_ += row.address + " " + std::string(verdict) + "\n";
        });
  }

  // The "crea" lines the program sent.
  std::vector<std::string> Sent() const {
    // Only the "crea " lines are kept from everything written, so logon lines never count as
    // sends.
    std::vector<std::string> lines;
    for (const std::string& line : text::SplitLines(connector_->written)) {
      if (line.starts_with("crea ")) lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<ScriptedConnector> connector_;
  ImportFile file_;
  std::string recorded_;
};

// One outcome text per row, in row order, each followed by a line feed.
std::string Outcomes(const std::vector<RowResult>& results) {
  std::string text;
  for (const RowResult& r : results) text += RowResultText(r) + "\n";
  return text;
}

// Row a has no password, row b has one from the file, the "bad" address fails the check, and row d
// is valid.
constexpr char kFourRows[] =
    "address,name,type,delivery,password\r\n"
    "a@x.org,A,1,,\r\n"
    "b@x.org,B,1,,given-b\r\n"
    "bad,C,1,,\r\n"
    "d@x.org,D,1,,\r\n";

TEST_F(ImportRun, RefusalAndResultFile) {
  Serve({Says("+OK Mailbox a@x.org created"), Says("-ERR Mailbox b@x.org already exists"),
         Says("+OK Mailbox d@x.org created")});
  // The bad row is refused by the check and never sent, so four rows use only three scripted
  // conversations.
  const auto results = Run(kFourRows);
  EXPECT_EQ(Outcomes(results),
            "created\n"
            "refused by the server: Mailbox b@x.org already exists\n"
            "not sent: \"bad\" is not a mailbox address (name@domain.example)\n"
            "created\n");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u) << "the refused row is not sent";
  // Row a had no password, so the one sent is the generated password that its result hands back.
  EXPECT_TRUE(Has(sent[0], "emailpassword=\"" + results[0].password + "\""));
  EXPECT_TRUE(Has(sent[1], "emailpassword=\"given-b\""));
  EXPECT_EQ(results[1].password, "") << "a password from the file is not handed back";
  // The audit hears every row sent, with the server's words, never a password.
  EXPECT_EQ(recorded_,
            "a@x.org +OK Mailbox a@x.org created\n"
            "b@x.org -ERR Mailbox b@x.org already exists\n"
            "d@x.org +OK Mailbox d@x.org created\n");
  // The refusal holds double quotes, so its field is quoted and its inner quotes are doubled. Only
  // created rows with a generated password fill the password column.
  EXPECT_EQ(ResultCsv(file_.rows, results),
            "address,result,password\r\n"
            "a@x.org,created," +
                results[0].password +
                "\r\n"
                "b@x.org,refused by the server: Mailbox b@x.org already exists,\r\n"
                "bad,\"not sent: \"\"bad\"\" is not a mailbox address (name@domain.example)\",\r\n"
                "d@x.org,created," +
                results[3].password + "\r\n");
}

TEST_F(ImportRun, StopsWhenTimeRunsOut) {
  Serve({Says("+OK created")});
  // One start is allowed, so only row a is created. The bad row still shows its check refusal
  // rather than "not tried".
  const auto results = Run(kFourRows, /*may_start_times=*/1);
  EXPECT_EQ(Outcomes(results),
            "created\n"
            "not tried: the run stopped before this row\n"
            "not sent: \"bad\" is not a mailbox address (name@domain.example)\n"
            "not tried: the run stopped before this row\n");
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ImportRun, SilenceEndsTheRun) {
  // The second conversation stays silent, so the third script is never reached.
  Serve({Says("+OK created"), Silence(), Says("+OK created")});
  const auto results = Run(kFourRows);
  EXPECT_EQ(results[0].outcome, RowOutcome::kCreated);
  EXPECT_EQ(results[1].outcome, RowOutcome::kNoAnswer);
  EXPECT_EQ(results[3].outcome, RowOutcome::kNotTried) << "a silent server is sent nothing more";
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(Has(recorded_, "b@x.org read failed: ")) << recorded_;
}

// ---- The action against the manager simulator

constexpr frame::Action kActions[] = {{"Import", "/Import", WebModule1ImportAction}};

// Reads an installed page from the source tree as raw bytes.
std::string Installed(const std::string& name) {
  std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/install/_private/" + name,
                     std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class ImportAction : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.data().SetConfig("mydomain", "x.org");
    sim_.data().AddAccount("old@x.org", "old-pass", 1, "Old");
    ASSERT_TRUE(sim_.Start()) << sim_.error();
  }

  // Serves a POST of `body` (form-encoded unless `content_type` says
  // otherwise) to /Import as `user`; returns the page.
  std::string Post(const std::string& body, const std::string& user = "manager",
                   const std::string& settings = "", const std::string& content_type = "",
                   const frame::Clock* clock = nullptr) {
    // Each call builds a fresh module whose settings point at the simulator's ports. Any extra
    // settings lines are appended after these.
    frame_test::ModuleFixture fixture(
        "myip=127.0.0.1\r\nreceiveport=" + std::to_string(sim_.receive_port()) + "\r\nclientport=" +
        std::to_string(sim_.client_port()) + "\r\nmydomain=x.org\r\n" + settings);
    for (const char* page : {"import.htm", "response.htm"}) {
      fixture.folder.Write(std::string("_private/") + page, Installed(page));
    }
    const std::string password =
        user == "manager" ? std::string(simtest::kManagerPassword) : std::string("old-pass");
    // The token is built from the manager's password for the manager, and from old-pass for any
    // other user.
    const std::string token = frame::BuildSecurityToken(*fixture.Make(kActions), user, password);
    // A form-encoded body carries the token as a field. A body with its own content type carries
    // the token in the query instead.
    const std::string full = content_type.empty() ? body + "&security=" + token : body;
    frame::StringSource input(full);
    frame::Environment env{{"SCRIPT_NAME", "/q.cgi"},
                           {"PATH_INFO", "/Import"},
                           {"REQUEST_METHOD", "POST"},
                           {"CONTENT_LENGTH", std::to_string(full.size())},
                           {"QUERY_STRING", content_type.empty() ? "" : "security=" + token},
                           {"REMOTE_ADDR", "192.0.2.9"}};
    if (!content_type.empty()) env["CONTENT_TYPE"] = content_type;
    frame::ModuleSeams seams;
    seams.environment = std::move(env);
    seams.input = &input;
    seams.output = &fixture.out;
    seams.program_folder = fixture.folder.path();
    seams.clock = clock != nullptr ? clock : &fixture.clock;
    frame::TWebModule1(kActions, std::move(seams)).HandleRequest();
    // The audit log is read after every request, so tests can check what it holds.
    audit_ = fixture.folder.Read("_private/audit.log");
    return fixture.out.str();
  }

  static std::string Form(const std::string& step, const std::string& csv) {
    // The step is check or run, and the CSV is percent-encoded into csvtext.
    return "step=" + step + "&csvtext=" + text::PercentEncode(csv);
  }

  // Counts the creation commands the simulator received, across all requests made so far.
  std::size_t Creations() {
    std::size_t count = 0;
    for (const std::string& line : sim_.data().ReceivedLines()) {
      count += line.starts_with("client crea ") ? 1 : 0;
    }
    return count;
  }

  simtest::SimProcess sim_;
  std::string audit_;
};

constexpr char kFile[] =
    "address,name,type,delivery\r\n"
    "ann@x.org,\"Ann, A.\",Quorvel,\r\n"
    "old@x.org,Old,1,\r\n"
    "bob@x.org,Bob,Lite,\r\n";

TEST_F(ImportAction, DryRunSendsNothingThenRunCreates) {
  const std::string dry = Post(Form("check", kFile));
  EXPECT_TRUE(Has(dry, "Nothing was sent: 2 of 3 mailboxes would be created, 1 are refused."))
      << dry;
  EXPECT_TRUE(Has(dry, "refused: the mailbox exists already"));
  EXPECT_TRUE(Has(dry, "Create 2 mailboxes"));
  EXPECT_EQ(Creations(), 0u);

  const std::string run = Post(Form("run", kFile));
  EXPECT_TRUE(Has(run, "2 of 3 mailboxes created. 1 refused.")) << run;
  EXPECT_TRUE(sim_.data().HasRecord("ann@x.org"));
  EXPECT_TRUE(sim_.data().HasRecord("bob@x.org"));
  EXPECT_TRUE(Has(sim_.data().ReadRecord("ann@x.org"), "Name=Ann, A."));
  // The result file is a link on the page, with the generated passwords;
  // the trail has each creation and no password.
  const std::string link = text::TextBetween(run, "href=\"data:text/csv;charset=utf-8,", "\"");
  const std::string result = text::PercentDecode(link);
  EXPECT_TRUE(result.starts_with("address,result,password\r\nann@x.org,created,")) << result;
  const std::string ann_password = text::TextBetween(result, "ann@x.org,created,", "\r\n");
  EXPECT_EQ(ann_password.size(), 16u);
  EXPECT_TRUE(Has(audit_, "\tcreate\tann@x.org\t+OK")) << audit_;
  EXPECT_FALSE(Has(audit_, ann_password));
  EXPECT_FALSE(Has(audit_, "old@x.org")) << "a row refused before sending is no creation";

  // Run again: the server's list now holds them, nothing is sent.
  const std::size_t before = Creations();
  // The second run finds ann and bob on the server's list too, so the check refuses all three rows
  // before sending.
  EXPECT_TRUE(Has(Post(Form("run", kFile)), "0 of 3 mailboxes created. 3 refused."));
  EXPECT_EQ(Creations(), before);
}

TEST_F(ImportAction, ServerRefusalInWords) {
  // A folder where bob's record would go: the server cannot store it and
  // says so.
  std::filesystem::create_directories(sim_.data().root() / "mailboxes" / "bob" / "bob@x.org.aci");
  const std::string run = Post(Form("run", kFile));
  EXPECT_TRUE(Has(run, "refused by the server: Cannot store mailbox bob@x.org")) << run;
  EXPECT_TRUE(Has(run, "1 of 3 mailboxes created. 2 refused."));
}

// A clock that moves a second each time it is read.
class HurriedClock final : public frame::Clock {
 public:
  // Each read adds one second, 1/86400 of a day, to the date serial. The field is mutable because
  // Now is const.
  frame::DateTime Now() const override { return now_ += 1.0 / (24 * 3600); }

 private:
  mutable frame::DateTime now_ = 45000.5;
};

TEST_F(ImportAction, HalfWayStopNamesTheRowsNotTried) {
  std::string csv = "address,name,type,delivery\r\n";
  for (int i = 0; i < 40; ++i) csv += "u" + std::to_string(i) + "@x.org,,1,\r\n";
  HurriedClock clock;
  // With importseconds=20 and a clock that moves a second per read, the run stops part-way. The
  // test asserts only that some rows, but not all, were created.
  const std::string run = Post(Form("run", csv), "manager", "importseconds=20\r\n", "", &clock);
  std::size_t created = 0;
  for (int i = 0; i < 40; ++i) created += sim_.data().HasRecord("u" + std::to_string(i) + "@x.org");
  ASSERT_GT(created, 0u);
  ASSERT_LT(created, 40u);
  // Rows are numbered from 2 (the header is row 1): the first not tried is
  // created + 2, the last 41.
  EXPECT_TRUE(Has(run, std::to_string(created) +
                           " of 40 mailboxes created. The run stopped: rows " +
                           std::to_string(created + 2) + "-41 were not tried; import them again."))
      << run;
  // Creation commands equal the stored records, so no row was sent without being created.
  EXPECT_EQ(Creations(), created);
}

TEST_F(ImportAction, FileFieldAndLimits) {
  // A file posted as multipart/form-data, as the page's form sends it.
  const std::string boundary = "----b0undary";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"step\"\r\n\r\ncheck\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"csvfile\"; "
                           "filename=\"m.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                           kFile + "\r\n--" + boundary + "--\r\n";
  // The CSV comes in the csvfile part. Because a content type is given, the token travels in the
  // query.
  EXPECT_TRUE(Has(Post(body, "manager", "", "multipart/form-data; boundary=" + boundary),
                  "2 of 3 mailboxes would be created"));

  // importmaxrows=2 rejects the three-row file before anything is sent.
  const std::string limited = Post(Form("run", kFile), "manager", "importmaxrows=2\r\n");
  EXPECT_TRUE(Has(limited, "The file holds more than 2 mailboxes")) << limited;
  // A header without a type column is reported by name, with the quotes HTML-escaped.
  EXPECT_TRUE(Has(Post(Form("check", "address,name\r\n")), "lacks the column &quot;type&quot;"));
  EXPECT_EQ(Creations(), 0u);

  const std::string other = Post(Form("run", kFile), "old@x.org");
  EXPECT_TRUE(Has(other, "Only Manager user can import mailboxes")) << other;
  EXPECT_EQ(Creations(), 0u);
}

}  // namespace
}  // namespace mailbox
