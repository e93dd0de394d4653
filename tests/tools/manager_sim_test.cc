// The manager simulator driven over real sockets by a plain client written
// here, with CRAM-MD5 computed by OpenSSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sim_process.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// EVP_EncodeBlock writes four characters per started group of three bytes and a closing NUL, hence
// the extra byte; it returns the length without the NUL. For 5 bytes, 4*((5+2)/3)+1 = 9 bytes are
// reserved and 8 kept.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// Decoding never yields more bytes than the text has characters, so text.size() is room enough; a
// negative result, meaning the text did not decode, gives an empty string.
std::string Unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : n);
  // For "YQ==" the block gives three bytes and the two pad characters remove two of them, leaving
  // "a".
  while (!text.empty() && text.back() == '=') {  // DecodeBlock keeps the padding's zero bytes
    text.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

// An MD5 digest is 16 bytes, which fits the fixed buffer. Each byte becomes two lower-case hex
// digits, high nibble first, as CRAM-MD5 answers are written.
std::string HmacMd5Hex(std::string_view key, std::string_view data) {
  unsigned char digest[16];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A line client: lines sent with CR LF, read up to LF with the CR dropped.
class Client {
 public:
  // Connects to the loopback address on the given port; a failed connect is only recorded in
  // connected_, not reported.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd_); }

  void Send(std::string_view line) {
    std::string data = std::string(line) + "\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the test fails on this assertion
    // instead of being killed; a short send fails it as well.
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }

  // The next line, or "<eof>" / "<timeout>".
  std::string Line(int timeout_ms = 5000) {
    // Bytes after the LF stay in buffer_ for the next Line or Bytes call.
    while (buffer_.find('\n') == std::string::npos) {
      // A quiet poll and a closed connection both end the wait; eof_ tells them apart.
      if (!Fill(timeout_ms)) return eof_ ? "<eof>" : "<timeout>";
    }
    std::string line = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, line.size() + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Returns fewer than n bytes when the data stops or the peer closes first, which lets a
  // shortened record be seen as such.
  std::string Bytes(size_t n, int timeout_ms = 5000) {
    while (buffer_.size() < n && Fill(timeout_ms)) {
    }
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, bytes.size());
    return bytes;
  }

  // Lines up to the "." that ends a data reply (not included).
  std::vector<std::string> DataLines() {
    // Also stops at "<eof>" or "<timeout>", so a reply without its "." ends the list instead of
    // hanging.
    std::vector<std::string> lines;
    for (std::string line = Line(); line != "." && line != "<eof>" && line != "<timeout>";
         line = Line()) {
      lines.push_back(line);
    }
    return lines;
  }

  // CRAM-MD5 logon; returns the server's verdict line.
  std::string Logon(std::string_view user, std::string_view password) {
    // The challenge is the Base64 text after the first blank of the reply, which fits both "+ " on
    // the client port and "334 " on the receive port. The answer is the user, a blank and the hex
    // HMAC of the challenge keyed with the password, all Base64-encoded.
    Send("auth cram-md5");
    std::string challenge_line = Line();
    std::string encoded = challenge_line.substr(challenge_line.find(' ') + 1);
    std::string challenge = Unbase64(encoded);
    Send(Base64(std::string(user) + " " + HmacMd5Hex(password, challenge)));
    return Line();
  }

  bool connected() const { return connected_; }

 private:
  // Waits up to timeout_ms, then appends one recv of at most 4096 bytes. A recv result of zero or
  // less sets eof_; a poll that times out or fails leaves it unset, so Line reports "<timeout>".
  bool Fill(int timeout_ms) {
    pollfd poller{fd_, POLLIN, 0};
    if (poll(&poller, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Received bytes not yet handed out by Line or Bytes.
  std::string buffer_;
};

constexpr std::string_view kAlice = "alice@example.org";
constexpr std::string_view kBob = "bob@other.example";
// A record whose bytes hold line ends of every kind, fetched byte for byte.
constexpr std::string_view kAliceRecord =
    "Userid=alice\r\nemailpassword=alice-pw\r\nTheirdomain=example.org\r\nclienttype=1\r\n"
    "Name=Alice Adams\r\nodd\rline\nend\r\n";

// Every test gets a fresh simulator; SetUp fills its data folder, and tests add their own data
// before calling Start.
class ManagerSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bob's name holds double quotes, which usrl later lists as single quotes.
    sim_.data().AddAccount(kBob, "bob-pw", 5, "Bob \"B\" Brown");
    // Alice's record is stored byte for byte so a fetch can be compared exactly; her password is
    // set separately, and her mailbox counts 3 messages of 2048 bytes in all, as STAT reports.
    sim_.data().WriteRecordBytes(kAlice, kAliceRecord);
    sim_.data().SetPassword(kAlice, "alice-pw");
    sim_.data().SetMailCount(kAlice, 3, 2048);
  }

  void Start(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(sim_.Start(args)) << sim_.error();
  }

  // A client port conversation logged on as `user`.
  std::unique_ptr<Client> ClientAs(std::string_view user, std::string_view password) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // failed logon lets the test go on and fail on its next reply.
    auto client = std::make_unique<Client>(sim_.client_port());
    EXPECT_THAT(client->Line(), StartsWith("+OK"));
    EXPECT_THAT(client->Logon(user, password), StartsWith("+OK"));
    return client;
  }

  simtest::SimProcess sim_;
};

// Each row opens its own connection and runs CRAM-MD5 by hand so the challenge can be checked for
// line breaks. The receive port answers with SMTP-style codes (220, 334, 235, 535), the client
// port with POP3-style ones (+OK, +, -ERR).
TEST_F(ManagerSimTest, LogonChecksCramMd5OnBothPorts) {
  Start();
  struct Case {
    bool receive;
    std::string user, password, want;
  } cases[] = {
      {false, "manager", std::string(simtest::kManagerPassword), "+OK"},
      {false, "manager", "wrong", "-ERR"},
      {false, "nobody@example.org", "x", "-ERR"},
      {false, std::string(kAlice), "alice-pw", "+OK"},
      {true, std::string(kAlice), "alice-pw", "235 "},
      {true, std::string(kAlice), "bob-pw", "535 "},
  };
  for (const auto& c : cases) {
    Client client(c.receive ? sim_.receive_port() : sim_.client_port());
    std::string greeting = client.Line();
    EXPECT_THAT(greeting, StartsWith(c.receive ? "220 " : "+OK"));
    client.Send("auth cram-md5");
    std::string challenge = client.Line();
    EXPECT_THAT(challenge, StartsWith(c.receive ? "334 " : "+ "));
    std::string plain = Unbase64(challenge.substr(challenge.find(' ') + 1));
    EXPECT_EQ(plain.find_first_of("\r\n"), std::string::npos);
    client.Send(Base64(c.user + " " + HmacMd5Hex(c.password, plain)));
    EXPECT_THAT(client.Line(), StartsWith(c.want)) << c.user << " / " << c.password;
  }
  // The CRAM answer is never written to the received log.
  EXPECT_THAT(sim_.data().ReceivedLines(), Contains("client <cram-md5 reply of manager>"));
  EXPECT_THAT(sim_.data().EventLines(), Contains(HasSubstr(",CTRL,34,")));  // Connect+Error
}

// ACI answers with the byte count in brackets and then sends the raw bytes, which are read with
// Bytes because they hold CR, LF and lone line ends. Without logon, for another user's record or
// for an unknown mailbox the answer is 550.
TEST_F(ManagerSimTest, AccountFetchOnTheReceivePort) {
  sim_.data().WriteKeyFile(kAlice, "key\r\nfile");
  Start();
  {
    Client anonymous(sim_.receive_port());
    anonymous.Line();
    anonymous.Send("ACI alice@example.org");
    EXPECT_THAT(anonymous.Line(), StartsWith("550 "));
  }
  Client alice(sim_.receive_port());
  alice.Line();
  ASSERT_THAT(alice.Logon(kAlice, "alice-pw"), StartsWith("235 "));
  alice.Send("ACI alice@example.org");
  std::string reply = alice.Line();
  // The count is the text between the first "[" and the first "]".
  std::string count = reply.substr(reply.find('[') + 1, reply.find(']') - reply.find('[') - 1);
  ASSERT_EQ(count, std::to_string(kAliceRecord.size())) << reply;
  EXPECT_EQ(alice.Bytes(kAliceRecord.size()), kAliceRecord);
  // The "kvk" argument fetches the key file instead; its nine bytes also come raw.
  alice.Send("ACI alice@example.org kvk");
  reply = alice.Line();
  EXPECT_THAT(reply, HasSubstr("[9]"));
  EXPECT_EQ(alice.Bytes(9), "key\r\nfile");
  alice.Send("ACI bob@other.example");
  EXPECT_THAT(alice.Line(), StartsWith("550 "));
  alice.Send("quit");
  EXPECT_THAT(alice.Line(), StartsWith("221"));

  Client manager(sim_.receive_port());
  manager.Line();
  ASSERT_THAT(manager.Logon("manager", simtest::kManagerPassword), StartsWith("235 "));
  manager.Send("ACI bob@other.example");
  EXPECT_THAT(manager.Line(), HasSubstr("["));
  // Only six bytes of Bob's record are read; the rest stays in this client's buffer.
  EXPECT_THAT(manager.Bytes(6), "Userid");
  // A fresh connection keeps the next reply from being read out of Bob's leftover record bytes.
  Client manager2(sim_.receive_port());
  manager2.Line();
  manager2.Logon("manager", simtest::kManagerPassword);
  manager2.Send("ACI nobody@example.org");
  EXPECT_THAT(manager2.Line(), StartsWith("550 "));
  EXPECT_THAT(sim_.data().ReceivedLines(), Contains("receive ACI alice@example.org kvk"));
}

// STAT without argument reports the caller's own mailbox as count and size; naming a mailbox is
// for the manager only, and without logon STAT is refused.
TEST_F(ManagerSimTest, StatCountsOnlyOwnMailboxUnlessManager) {
  Start();
  auto alice = ClientAs(kAlice, "alice-pw");
  alice->Send("STAT");
  EXPECT_EQ(alice->Line(), "+OK 3 2048");
  alice->Send("STAT bob@other.example");
  EXPECT_THAT(alice->Line(), StartsWith("-ERR"));
  auto manager = ClientAs("manager", simtest::kManagerPassword);
  manager->Send("STAT alice@example.org");
  EXPECT_EQ(manager->Line(), "+OK 3 2048");
  manager->Send("STAT nobody@example.org");
  EXPECT_THAT(manager->Line(), StartsWith("-ERR"));
  Client anonymous(sim_.client_port());
  anonymous.Line();
  anonymous.Send("STAT");
  EXPECT_THAT(anonymous.Line(), StartsWith("-ERR"));
}

// Each line is the mailbox id, a tab and the quoted name with a type label in parentheses, and a
// "." line ends the list.
TEST_F(ManagerSimTest, UsrlListsMailboxesForTheManagerOnly) {
  Start();
  auto manager = ClientAs("manager", simtest::kManagerPassword);
  manager->Send("usrl");
  EXPECT_THAT(manager->Line(), StartsWith("+OK"));
  EXPECT_THAT(manager->DataLines(), ElementsAre("alice@example.org\t\"Alice Adams (Lite)\"",
                                                "bob@other.example\t\"Bob 'B' Brown (Email)\""));
  auto alice = ClientAs(kAlice, "alice-pw");
  alice->Send("usrl");
  EXPECT_THAT(alice->Line(), StartsWith("-ERR"));
}

// The manager is "manager" or "manager@" + "mydomain", in any case. Ids
// that only look like it (another domain's manager, a longer name) once
// listed every mailbox and read other users' records; they are mailboxes
// like any other.
TEST_F(ManagerSimTest, OnlyTheManagerOfItsOwnDomainIsTheManager) {
  // The own domain comes from the mydomain setting; the lookalike ids get passwords so they can
  // log on at all.
  sim_.data().SetConfig("mydomain", "example.org");
  const std::vector<std::string> others = {"manager@other.example", "managerial@example.org",
                                           "manager2", "xmanager"};
  for (const std::string& id : others) sim_.data().SetPassword(id, "pw-" + id);
  Start();
  struct Case {
    std::string id, password;
    bool manager;
  };
  std::vector<Case> cases;
  // Neither the name nor the domain of the manager id depends on case.
  for (const char* id : {"manager", "MANAGER", "manager@example.org", "Manager@Example.ORG"}) {
    cases.push_back({id, std::string(simtest::kManagerPassword), true});
  }
  for (const std::string& id : others) cases.push_back({id, "pw-" + id, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto client = ClientAs(c.id, c.password);
    client->Send("usrl");
    EXPECT_THAT(client->Line(), StartsWith(c.manager ? "+OK" : "-ERR"));
    // Each id is checked on both ports: usrl on the client port, and ACI for Alice's record on the
    // receive port.
    Client receive(sim_.receive_port());
    receive.Line();
    ASSERT_THAT(receive.Logon(c.id, c.password), StartsWith("235 "));
    receive.Send("ACI alice@example.org");
    EXPECT_THAT(receive.Line(), StartsWith(c.manager ? "250 " : "550 "));
  }
}

// crea takes key=value words with quoted values, is refused for an existing mailbox, a non-numeric
// type or a non-manager, and writes a record whose fields the loop below checks.
TEST_F(ManagerSimTest, CreateUpdateDelete) {
  Start();
  auto alice = ClientAs(kAlice, "alice-pw");
  alice->Send("crea username=carol@example.org type=1");
  EXPECT_THAT(alice->Line(), StartsWith("-ERR"));

  auto manager = ClientAs("manager", simtest::kManagerPassword);
  manager->Send(
      "crea username=carol@example.org type=6 zippassword=\"zip 1\" emailpassword=\"c pw\" "
      "name=\"Carol C\" delivery=\"weekly\"");
  EXPECT_THAT(manager->Line(), StartsWith("+OK"));
  manager->Send("crea username=carol@example.org type=1");
  EXPECT_THAT(manager->Line(), StartsWith("-ERR"));
  manager->Send("crea username=dave@example.org type=abc");
  EXPECT_THAT(manager->Line(), StartsWith("-ERR"));
  // The record is read straight from the data folder, so the check sees what was stored.
  std::string record = sim_.data().ReadRecord("carol@example.org");
  for (const char* line :
       {"Userid=carol\r\n", "zippassword=zip 1\r\n", "emailpassword=c pw\r\n", "Name=Carol C\r\n",
        "delivery=weekly\r\n", "clienttype=6\r\n", "Theirdomain=example.org\r\n"}) {
    EXPECT_THAT(record, HasSubstr(line));
  }
  EXPECT_THAT(record, HasSubstr("currentkey="));  // type 6 gets a key

  // The owner updates his own record: the new pass phrase logs on at once;
  // fields a record does not hold pass; the owner cannot change his type.
  auto carol = ClientAs("carol@example.org", "c pw");
  // aciu opens a block of field lines ended by an empty line, and the single reply comes after it.
  // "NAME=" is stored as "Name=", the record's own spelling.
  carol->Send("aciu carol@example.org");
  carol->Send("NAME=Carol Cooper");
  carol->Send("security=token");
  carol->Send("clienttype=7");
  carol->Send("EMAILPASSWORD=new pw");
  carol->Send("");
  EXPECT_THAT(carol->Line(), StartsWith("+OK"));
  record = sim_.data().ReadRecord("carol@example.org");
  EXPECT_THAT(record, HasSubstr("Name=Carol Cooper\r\n"));
  EXPECT_THAT(record, HasSubstr("clienttype=6\r\n"));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("security")));
  // A new session logs on with the new pass phrase, which shows it counts at once.
  ClientAs("carol@example.org", "new pw");
  // Updating another user's mailbox is refused, and the refusal comes after the block's empty
  // line.
  carol->Send("aciu bob@other.example");
  carol->Send("Name=X");
  carol->Send("");
  EXPECT_THAT(carol->Line(), StartsWith("-ERR"));

  alice->Send("dela carol@example.org");
  EXPECT_THAT(alice->Line(), StartsWith("-ERR"));
  // A second dela of the same mailbox is an error, as is any dela by a non-manager.
  manager->Send("dela carol@example.org");
  EXPECT_THAT(manager->Line(), StartsWith("+OK DELA: "));
  EXPECT_FALSE(sim_.data().HasRecord("carol@example.org"));
  manager->Send("dela carol@example.org");
  EXPECT_THAT(manager->Line(), StartsWith("-ERR DELA: "));

  auto received = sim_.data().ReceivedLines();
  EXPECT_THAT(received, Contains("client aciu carol@example.org"));
  EXPECT_THAT(received, Contains("client "));  // the empty line that ends the block
  auto events = sim_.data().EventLines();
  EXPECT_THAT(events, Contains(HasSubstr("Created mailbox carol@example.org")));
  EXPECT_THAT(events, Contains(HasSubstr("Deleted mailbox carol@example.org")));
}

// The service lines come from the data folder, followed by ".", with 250 on the receive port and
// +OK on the client port.
TEST_F(ManagerSimTest, StatusNeedsNoLogonOnEitherPort) {
  sim_.data().SetServices({"Control=2,Running", "Messenger=1,Stopped"});
  Start();
  for (bool receive : {true, false}) {
    Client client(receive ? sim_.receive_port() : sim_.client_port());
    client.Line();
    client.Send("status");
    EXPECT_THAT(client.Line(), StartsWith(receive ? "250 " : "+OK"));
    EXPECT_THAT(client.DataLines(), ElementsAre("Control=2,Running", "Messenger=1,Stopped"));
  }
}

// Only known settings change: a quoted value may hold "=" and blanks, "security" is dropped, and
// the reply lists the whole configuration, including the ports this run got.
TEST_F(ManagerSimTest, SvrcAppliesKnownKeysAndListsTheConfiguration) {
  sim_.data().SetConfig("mydescription", "Old");
  Start();
  auto manager = ClientAs("manager", simtest::kManagerPassword);
  manager->Send("svrc mydescription=\"New = text\" security=\"abc\" ");
  EXPECT_THAT(manager->Line(), StartsWith("+OK"));
  auto config = manager->DataLines();
  EXPECT_THAT(config, Contains("mydescription=New = text"));
  EXPECT_THAT(config, Contains("clientport=" + std::to_string(sim_.client_port())));
  EXPECT_THAT(config, Contains("receiveport=" + std::to_string(sim_.receive_port())));
  EXPECT_THAT(config, ::testing::Not(Contains(HasSubstr("security"))));
  auto alice = ClientAs(kAlice, "alice-pw");
  alice->Send("svrc ");
  EXPECT_THAT(alice->Line(), StartsWith("-ERR"));
}

// For March 1 the SMTP and STAT filter keeps three of the four lines, dropping the POP3 connect;
// the March 2 line lies outside the period.
TEST_F(ManagerSimTest, LogAnswersPeriodFilterAndGraph) {
  sim_.data().AppendEvents({
      "2026-03-01 09:00:00:000,SMTP,16,1230,10.0.0.1,alice@example.org,FROM [alice@example.org] "
      "TO [bob@other.example] Message: M1.p7m [size 10] (\"One\")",
      "2026-03-01 09:20:00:000,STAT,8,1231,10.0.0.2,bob@other.example,FROM [alice@example.org] "
      "TO [bob@other.example] Message: M1.p7m [size 10] (\"One\")",
      "2026-03-01 09:30:00:000,SMTP,16,1232,10.0.0.3,bob@other.example,FROM [bob@other.example] "
      "TO [alice@example.org] Message: M2.p7m [size 10] (\"Two\")",
      "2026-03-01 09:31:00:000,POP3,2,1233,10.0.0.3,bob@other.example,Connect",
      "2026-03-02 09:00:00:000,SMTP,16,1234,10.0.0.1,alice@example.org,Later",
  });
  Start();
  auto manager = ClientAs("manager", simtest::kManagerPassword);
  manager->Send("log 2026-03-01.00:00 2026-03-01.23:59 SVC=SMTP.STAT;EVENT=Deliver.Receive");
  EXPECT_THAT(manager->Line(), StartsWith("+OK"));
  EXPECT_EQ(manager->DataLines().size(), 3u);
  manager->Send("log 2026-03-01.00:00 2026-03-01.23:59 SVC=SMTP2");  // "maxsize" joined on
  manager->Line();
  EXPECT_THAT(manager->DataLines(), ElementsAre(HasSubstr(",1230,"), HasSubstr(",1232,")));
  manager->Send("log 2026-03-01.09:00 2026-03-01.09:59 graph");
  manager->Line();
  auto points = manager->DataLines();
  ASSERT_FALSE(points.empty());
  int total = 0;
  for (const auto& point : points) {
    ASSERT_NE(point.find(','), std::string::npos) << point;
    // The part before the comma must only parse as a number; its value is not compared.
    std::stod(point.substr(0, point.find(',')));
    total += std::stoi(point.substr(point.find(',') + 1));
  }
  EXPECT_EQ(total, 2);  // the two SMTP receptions in the hour
  // A period start that is not a timestamp is refused.
  manager->Send("log yesterday 2026-03-01.23:59 ");
  EXPECT_THAT(manager->Line(), StartsWith("-ERR"));

  // A user sees only the lines of what he sent.
  auto alice = ClientAs(kAlice, "alice-pw");
  alice->Send("log 2026-03-01.00:00 2026-03-02.00:00 SVC=SMTP.STAT;EVENT=Deliver.Receive");
  EXPECT_THAT(alice->Line(), StartsWith("+OK"));
  EXPECT_THAT(alice->DataLines(), ElementsAre(HasSubstr(",1230,"), HasSubstr(",1231,")));
}

// Each block starts its own simulator in one mode, set on the command line.
TEST_F(ManagerSimTest, FaultModes) {
  {
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--close-after-greeting"})) << sim.error();
    Client client(sim.client_port());
    EXPECT_THAT(client.Line(), StartsWith("+OK"));
    // The connection closes after the greeting, so Line reports "<eof>" rather than waiting out
    // its time-out.
    EXPECT_EQ(client.Line(), "<eof>");
  }
  {
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--overlong-line"})) << sim.error();
    Client client(sim.receive_port());
    // Line has no length cap, so it collects all of the line of more than 16384 bytes.
    EXPECT_GT(client.Line().size(), 16384u);
  }
  {
    simtest::SimProcess sim;
    // --fault-on limits the garbage to the auth reply; the check asks only that the reply does not
    // start with "+".
    ASSERT_TRUE(sim.Start({"--garbage", "--fault-on", "auth"})) << sim.error();
    Client client(sim.client_port());
    EXPECT_THAT(client.Line(), StartsWith("+OK"));  // the greeting is spared
    client.Send("auth cram-md5");
    std::string line = client.Line();
    EXPECT_THAT(line, ::testing::Not(StartsWith("+")));
  }
  {
    simtest::SimProcess sim;
    sim.data().AddAccount("alice@example.org", "pw", 1);
    ASSERT_TRUE(sim.Start({"--stall-ms", "700", "--fault-on", "stat"})) << sim.error();
    Client client(sim.client_port());
    client.Line();
    ASSERT_THAT(client.Logon("alice@example.org", "pw"), StartsWith("+OK"));
    // With a 700 ms stall, a 300 ms read times out first and the reply comes later; the elapsed
    // time must reach 650 ms.
    auto start = std::chrono::steady_clock::now();
    client.Send("STAT");
    EXPECT_EQ(client.Line(300), "<timeout>");
    EXPECT_EQ(client.Line(), "+OK 0 0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));
  }
  {
    simtest::SimProcess sim;
    sim.data().WriteRecordBytes("alice@example.org", kAliceRecord);
    sim.data().SetPassword("alice@example.org", "pw");
    // The reply announces the full record's size, yet only five bytes follow, so Bytes gives up
    // after 500 ms of silence and returns them.
    ASSERT_TRUE(sim.Start({"--truncate-aci", "5"})) << sim.error();
    Client client(sim.receive_port());
    client.Line();
    client.Logon("alice@example.org", "pw");
    client.Send("ACI alice@example.org");
    std::string count = std::to_string(kAliceRecord.size());
    EXPECT_THAT(client.Line(), HasSubstr(std::string("[").append(count).append("]")));
    EXPECT_EQ(client.Bytes(kAliceRecord.size(), 500), "Useri");
  }
}

// The demo folder: its credentials work, and the data the pages need is there.
TEST(ManagerSimDemoTest, FillsAnEmptyFolder) {
  // The two output lines name the manager and one mailbox, each a word then user and password; the
  // README must hold both passwords.
  simtest::SimProcess sim;
  ASSERT_TRUE(sim.Start({"--demo"})) << sim.error();
  auto output = sim.ReadMoreOutput(1000);
  ASSERT_EQ(output.size(), 2u);
  std::istringstream manager_line(output[0]), mailbox_line(output[1]);
  std::string word, manager_user, manager_password, user, password;
  manager_line >> word >> manager_user >> manager_password;
  mailbox_line >> word >> user >> password;
  std::ifstream readme(sim.data().root() / "README");
  std::string readme_text((std::istreambuf_iterator<char>(readme)), {});
  EXPECT_THAT(readme_text, HasSubstr(manager_password));
  EXPECT_THAT(readme_text, HasSubstr(password));

  Client manager(sim.client_port());
  manager.Line();
  ASSERT_THAT(manager.Logon(manager_user, manager_password), StartsWith("+OK"));
  manager.Send("usrl");
  manager.Line();
  auto mailboxes = manager.DataLines();
  EXPECT_GT(mailboxes.size(), 200u);
  EXPECT_THAT(mailboxes, Contains(StartsWith(user + "\t")));
  // Both period fields are left empty here.
  manager.Send("log   SVC=SMTP.STAT;EVENT=Deliver.Receive");
  manager.Line();
  auto log = manager.DataLines();
  EXPECT_GT(log.size(), 500u);
  EXPECT_THAT(log, Contains(HasSubstr(",STAT,8,")));
  EXPECT_THAT(log, Contains(HasSubstr(",SMTP,16,")));

  Client mailbox(sim.receive_port());
  mailbox.Line();
  ASSERT_THAT(mailbox.Logon(user, password), StartsWith("235 "));
  mailbox.Send("ACI " + user);
  std::string reply = mailbox.Line();
  // stoul reads the digits after "[" and stops at "]", giving the record's byte count.
  size_t size = std::stoul(reply.substr(reply.find('[') + 1));
  std::string record = mailbox.Bytes(size);
  EXPECT_THAT(record, HasSubstr("OrganisationData=<?xml"));
  EXPECT_THAT(record, HasSubstr("<ROWDATA><ROW "));
}

// "-n 1" makes the simulator exit after one session; the loop checks up to 50 times at 100 ms,
// five seconds in all.
TEST(ManagerSimProcessTest, StopsAfterTheGivenSessions) {
  simtest::SimProcess sim;
  ASSERT_TRUE(sim.Start({"-n", "1"})) << sim.error();
  {
    Client client(sim.client_port());
    client.Line();
    client.Send("quit");
    client.Line();
  }
  for (int i = 0; i < 50 && !sim.Exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(sim.Exited());
}

}  // namespace
