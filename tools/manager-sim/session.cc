// One connection on either port: greeting, CRAM-MD5 logon, the commands,
// "quit". The receive port answers with three-digit codes, the client port
// with "+OK" / "-ERR"; both end every line sent with CR LF and accept LF
// (with or without CR) from the peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim.h"
#include "text/text.h"

namespace managersim {

namespace {

// ReadLine refuses a peer that has sent more than this many bytes without an LF.
constexpr size_t kMaxLine = 16384;         // the protocol's longest line
// The poll timeout in ReadLine.
constexpr int kIdleMs = 120 * 1000;        // a silent peer is dropped after this
// Longer than kMaxLine, so a peer that applies the same limit rejects the line.
constexpr size_t kOverlongLength = 20000;  // the fault's line, past the limit

struct Param {
  std::string key, value;
};

// name=value pairs separated by blanks; a value may stand in double quotes
// (and then holds no double quote). False when the text does not read.
bool ParseParams(std::string_view text, std::vector<Param>* params) {
  // Example: `name="A B" type=3` gives {name, "A B"} and {type, "3"}. "x=" gives an empty value. A
  // key containing a blank, such as "a b=c", a missing '=' or an unclosed quote fails the whole
  // text.
  size_t i = 0;
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) return true;
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return false;
    Param param{std::string(text.substr(i, eq - i)), ""};
    if (param.key.empty() || param.key.find(' ') != std::string::npos) return false;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      param.value = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = std::min(text.find(' ', i), text.size());
      param.value = text.substr(i, end - i);
      i = end;
    }
    params->push_back(std::move(param));
  }
}

// Keys match without regard to letter case and the first match wins. An absent key and an empty
// value both give "".
std::string ParamValue(const std::vector<Param>& params, std::string_view key) {
  for (const auto& param : params) {
    if (text::SameText(param.key, key)) return param.value;
  }
  return "";
}

// Record keys whose values Update requires to be numbers from 0 to 99999 when not empty.
bool IsNumericKey(std::string_view key) {
  return key == "port" || key == "popport" || key == "clienttype" || key == "Permission" ||
         key.ends_with(".StoreType");
}

class Session {
 public:
  Session(int fd, Port port, Store& store, const Faults& faults, std::string peer)
      : fd_(fd), port_(port), store_(store), faults_(faults), peer_(std::move(peer)) {}

  // The greeting goes through Answer, so the fault options can act on phase "greeting". Each
  // received line is logged before it is dispatched.
  void Run() {
    phase_ = "greeting";
    if (!Answer(receive() ? "220 manager-sim ready" : "+OK manager-sim ready")) return;
    if (faults_.close_after_greeting && FaultApplies()) return;
    std::string line;
    while (ReadLine(&line)) {
      store_.AppendReceived(PortName() + " " + line);
      if (!Dispatch(line)) break;
    }
    // A non-empty user_ means Authenticate already called Event, so conversation_ is set and the
    // logoff joins that conversation. 512 is the "release" bit.
    if (!user_.empty()) {
      store_.AppendEvent("CTRL", 512, conversation_, peer_, user_, "Logoff " + user_);
    }
  }

 private:
  bool receive() const { return port_ == Port::kReceive; }
  std::string PortName() const { return receive() ? "receive" : "client"; }
  // An empty fault command applies to every phase. Otherwise it must equal phase_, the lower-cased
  // command word, and main lower-cases --fault-on to match.
  bool FaultApplies() const { return faults_.command.empty() || faults_.command == phase_; }

  // ---- I/O

  // One line without its LF (and a CR before it). False at the end of the
  // connection, after a silence of kIdleMs, or for a line over the limit
  // (which is answered first).
  bool ReadLine(std::string* line) {
    while (true) {
      // Bytes after the LF stay in buffer_ for the next call, so commands sent together are read
      // one by one.
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        *line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      // The limit is checked only when no LF is buffered, so a complete long line in the buffer is
      // still returned.
      if (buffer_.size() > kMaxLine) {
        SendLine(receive() ? "500 Line too long" : "-ERR Line too long");
        return false;
      }
      pollfd poller{fd_, POLLIN, 0};
      // A poll timeout or error, and a recv of 0 (peer closed), all end the connection the same
      // way.
      if (poll(&poller, 1, kIdleMs) <= 0) return false;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may write only part of the bytes, so the loop resends the rest. MSG_NOSIGNAL stops a
      // closed peer from raising SIGPIPE.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool SendLine(std::string_view line) { return SendRaw(std::string(line) + "\r\n"); }

  // The first line of an answer: the place where the fault options act.
  bool Answer(std::string_view line) {
    // The faults replace or delay only lines sent through Answer. Lines sent through SendLine or
    // SendRaw, such as the logon result and the body of a block, are never altered.
    if (FaultApplies()) {
      if (faults_.stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(faults_.stall_ms));
      }
      if (faults_.overlong_line) return SendLine(std::string(kOverlongLength, 'X'));
      if (faults_.garbage) return SendLine("~#%? \x01\x7f garbage qwx 0x!!");
    }
    return SendLine(line);
  }

  // Refusal in the port's own form.
  bool Refuse(std::string_view reason) {
    return Answer((receive() ? "550 " : "-ERR ") + std::string(reason));
  }

  void Event(int code, std::string_view message) {
    // The conversation number is taken on the first event and shared by every later event of this
    // session; "-" stands for the user before logon.
    if (conversation_ == 0) conversation_ = store_.NextConversation();
    store_.AppendEvent("CTRL", code, conversation_, peer_, user_.empty() ? "-" : user_, message);
  }

  // ---- commands

  // False ends the connection.
  bool Dispatch(const std::string& line) {
    std::string word = text::LowerCase(text::TextBefore(line, " "));
    std::string arguments = text::TextAfter(line, " ");
    phase_ = word;
    // Order matters: quit, auth and status work before logon on both ports. On the client port an
    // unknown word is answered before the logon check, so it gets "Unknown command" rather than
    // "Logon required".
    if (word == "quit") {
      Answer(receive() ? "221 Goodbye" : "+OK Goodbye");
      return false;
    }
    if (word == "auth") return Authenticate(arguments);
    if (word == "status") return Status();
    if (receive()) {
      if (word == "aci") return FetchAccount(arguments);
      return Answer("500 Unknown command");
    }
    static const std::vector<std::string> kClientCommands = {"stat", "usrl", "crea", "dela",
                                                             "aciu", "svrc", "log"};
    if (std::find(kClientCommands.begin(), kClientCommands.end(), word) == kClientCommands.end()) {
      return Answer("-ERR Unknown command");
    }
    if (user_.empty()) return Refuse("Logon required");
    if (word == "stat") return Stat(arguments);
    if (word == "usrl") return ListMailboxes();
    if (word == "crea") return Create(arguments);
    if (word == "dela") return Delete(arguments);
    if (word == "aciu") return Update(arguments);
    if (word == "svrc") return Configure(arguments);
    return Log(arguments);
  }

  bool Authenticate(std::string_view arguments) {
    // Set here as well as by Dispatch, so that a fault aimed at "auth" applies.
    phase_ = "auth";
    if (!text::SameText(text::Trim(text::TextBefore(arguments, ":")), "cram-md5")) {
      return Answer(receive() ? "504 Unrecognised authentication type"
                              : "-ERR Unsupported mechanism");
    }
    std::string challenge = NewChallenge();
    std::string encoded = text::Base64Encode(challenge);
    if (!Answer((receive() ? "334 " : "+ ") + encoded)) return false;
    std::string reply;
    // The reply line is read here, not by Run's loop. Only the masked entry below is logged, so
    // the digest never reaches the received log.
    if (!ReadLine(&reply)) return false;
    std::string decoded = text::Base64Decode(text::Trim(reply));
    std::string id = text::TextBefore(decoded, " ");
    std::string digest = text::TextAfter(decoded, " ");
    store_.AppendReceived(PortName() + " <cram-md5 reply of " + id + ">");

    auto password = store_.Password(id);
    // A failed attempt also clears any earlier logon. 2 | 32 are the "connect" and "error" bits.
    if (id.empty() || !password || HmacMd5Hex(*password, challenge) != digest) {
      user_.clear();
      Event(2 | 32, "Logon refused for " + id);
      return SendLine(receive() ? "535 Authentication failed" : "-ERR Authentication failed");
    }
    user_ = store_.Normalise(id);
    Event(2, "Logon " + user_);
    // The result goes out through SendLine, so the faults never replace it.
    return SendLine(receive() ? "235 Authentication successful" : "+OK Logged on as " + user_);
  }

  bool MayReach(std::string_view account) const {
    // The manager may reach any account; anyone else may reach only the account they logged on
    // with.
    return store_.IsManager(user_) || account == user_;
  }

  bool FetchAccount(std::string_view arguments) {
    // The receive port's only command past status; it returns the raw record ("aci" or no kind) or
    // the key file ("kvk").
    if (user_.empty()) return Answer("550 Logon required");
    std::string account = store_.Normalise(text::TextBefore(arguments, " "));
    std::string kind = text::LowerCase(text::TextAfter(arguments, " "));
    if (!MayReach(account)) return Answer("550 Access denied to " + account);
    std::optional<std::string> content;
    if (kind.empty() || kind == "aci") {
      content = store_.ReadRecord(account);
    } else if (kind == "kvk") {
      content = store_.ReadKeyFile(account);
    } else {
      return Answer("550 Unknown file kind " + kind);
    }
    if (!content) return Answer("550 No such file for " + account);
    // The header always gives the full size. Under --truncate-aci 100 a 500-byte record is
    // announced as [500] but only 100 bytes follow.
    if (!Answer("250 Sending " + account + " [" + std::to_string(content->size()) + "]")) {
      return false;
    }
    if (faults_.truncate_aci >= 0 && FaultApplies() &&
        static_cast<size_t>(faults_.truncate_aci) < content->size()) {
      return SendRaw(std::string_view(*content).substr(0, faults_.truncate_aci));
    }
    // The content is sent as is, with no CR LF or "." after it; the peer relies on the announced
    // size.
    return SendRaw(*content);
  }

  bool Stat(std::string_view arguments) {
    // With no argument, the caller's own mailbox is used. The caller's own mailbox skips the
    // existence check.
    std::string account = text::Trim(arguments).empty() ? user_ : store_.Normalise(arguments);
    if (!MayReach(account)) return Refuse("Access denied to " + account);
    if (account != user_ && !store_.RecordPath(account))
      return Refuse("No such mailbox " + account);
    auto [messages, bytes] = store_.MailCount(account);
    return Answer("+OK " + std::to_string(messages) + " " + std::to_string(bytes));
  }

  bool ListMailboxes() {
    if (!store_.IsManager(user_)) return Refuse("Only the manager may list mailboxes");
    auto addresses = store_.Addresses();
    if (!Answer("+OK " + std::to_string(addresses.size()) + " mailboxes")) return false;
    for (const auto& address : addresses) {
      auto record = SplitLines(store_.ReadRecord(address).value_or(""));
      // A clienttype that is missing or not a number from 0 to 1000 reads as 0, which is listed as
      // "inactive".
      int type = static_cast<int>(
          text::ParseInteger(LineValue(record, "clienttype"), 0, 1000).value_or(0));
      std::string name = LineValue(record, "Name");
      std::string kind = type == 0 ? "inactive" : ClientTypeName(type);
      std::string description = name.empty() ? kind : name + " (" + kind + ")";
      // Double quotes in the description become apostrophes so the quoted field cannot end early.
      if (!SendLine(address + "\t\"" + text::ReplaceText(description, "\"", "'") + "\"")) {
        return false;
      }
    }
    return SendLine(".");
  }

  bool Create(std::string_view arguments) {
    if (!store_.IsManager(user_)) return Refuse("Only the manager may create mailboxes");
    std::vector<Param> params;
    if (!ParseParams(arguments, &params)) return Refuse("Cannot read the crea arguments");
    std::string username = ParamValue(params, "username");
    auto type = text::ParseInteger(ParamValue(params, "type"), 1, 10);
    if (username.empty() || username.find(' ') != std::string::npos) {
      return Refuse("A user name is required");
    }
    if (!type) return Refuse("Client type must be 1 to 10");
    std::string address = store_.Normalise(username);
    // Normalise must yield exactly one '@'; the part before it becomes Userid and the part after
    // it becomes Theirdomain.
    if (text::CountOf(address, "@") != 1) return Refuse("Not a mailbox address: " + address);

    // The existence check and the write happen under the same Lock() result, kept until the method
    // returns.
    auto lock = store_.Lock();
    if (store_.RecordPath(address)) return Refuse("Mailbox " + address + " already exists");
    std::string password = ParamValue(params, "emailpassword");
    std::vector<std::string> record;
    StoreValue(record, "Userid", text::TextBefore(address, "@"));
    // Only types 1, 3 and 6 get a generated currentkey.
    if (*type == 1 || *type == 3 || *type == 6) StoreValue(record, "currentkey", GenerateKey());
    StoreValue(record, "emailpassword", password);
    StoreValue(record, "delivery", ParamValue(params, "delivery"));
    StoreValue(record, "zippassword", ParamValue(params, "zippassword"));
    StoreValue(record, "LastUpdate", NowStamp());
    StoreValue(record, "IPAddress", store_.Config("myip"));
    StoreValue(record, "port", store_.Config("receiveport"));
    StoreValue(record, "popport", store_.Config("clientport"));
    StoreValue(record, "Theirdomain", text::TextAfter(address, "@"));
    StoreValue(record, "clienttype", std::to_string(*type));
    StoreValue(record, "Name", ParamValue(params, "name"));
    StoreValue(record, "Permission", "0");
    StoreValue(record, "ServerOrg", store_.Config("mydescription"));
    StoreValue(record, "EncryptionCertificate.StoreType", "1");
    StoreValue(record, "SigningCertificate.StoreType", "1");
    if (!store_.WriteRecord(address, JoinLines(record))) {
      return Refuse("Cannot store mailbox " + address);
    }
    // The stored password is set only when one was given; the mail count always starts at 0
    // messages and 0 bytes.
    if (!password.empty()) store_.SetPassword(address, password);
    store_.SetMailCount(address, 0, 0);
    // 256 | 64 are the "mangage" and "update" bits, so a log filter of EVENT=manage or
    // EVENT=update finds this line.
    Event(256 | 64, "Created mailbox " + address + " type " + std::to_string(*type));
    return Answer("+OK Mailbox " + address + " created");
  }

  bool Delete(std::string_view arguments) {
    if (!store_.IsManager(user_)) return Refuse("DELA: Only the manager may delete mailboxes");
    std::string address = store_.Normalise(arguments);
    // An empty argument is refused before RemoveAccount is tried, as is a mailbox that
    // RemoveAccount cannot remove.
    if (text::Trim(arguments).empty() || !store_.RemoveAccount(address)) {
      return Refuse("DELA: No such mailbox " + address);
    }
    Event(256, "Deleted mailbox " + address);
    return Answer("+OK DELA: Mailbox " + address + " deleted");
  }

  // "aciu <user>", then name=value lines up to an empty line. Fields that a
  // record does not hold (the form's buttons, "security") are passed over.
  bool Update(std::string_view arguments) {
    std::vector<std::string> fields;
    std::string line;
    // The body is read up to its empty line before any check, so a refused update still consumes
    // its lines and the next command is read in step.
    while (true) {
      if (!ReadLine(&line)) return false;
      store_.AppendReceived(PortName() + " " + line);
      if (line.empty()) break;
      fields.push_back(line);
    }
    std::string address = store_.Normalise(arguments);
    if (!MayReach(address)) return Refuse("Access denied to " + address);
    auto lock = store_.Lock();
    auto content = store_.ReadRecord(address);
    if (!content) return Refuse("No such mailbox " + address);
    auto record = SplitLines(*content);
    bool manager = store_.IsManager(user_);
    std::string changed;
    for (const auto& field : fields) {
      std::string key = RecordKey(text::TextBefore(field, "="));
      std::string value = text::TextAfter(field, "=");
      // Identity keys are never changed here. A non-manager's clienttype and Permission lines are
      // skipped without a refusal.
      if (key.empty() || key == "Userid" || key == "Theirdomain" || key == "private") continue;
      if (!manager && (key == "clienttype" || key == "Permission")) continue;
      if (IsNumericKey(key) && !value.empty() && !text::ParseInteger(value, 0, 99999)) {
        return Refuse("Not a number for " + key);
      }
      if (key == "clienttype" && !text::ParseInteger(value, 0, 10)) {
        return Refuse("Client type must be 0 to 10");
      }
      if (key == "emailpassword") store_.SetPassword(address, value);
      // A currentkey is cut to at most 10 characters. A refusal inside this loop returns before
      // the record is written.
      StoreValue(record, key, key == "currentkey" ? value.substr(0, 10) : value);
      changed += " " + key;
    }
    // LastUpdate is refreshed even when no field changed.
    StoreValue(record, "LastUpdate", NowStamp());
    if (!store_.WriteRecord(address, JoinLines(record))) {
      return Refuse("Cannot store mailbox " + address);
    }
    Event(64, "Updated mailbox " + address + " fields:" + (changed.empty() ? " none" : changed));
    return Answer("+OK Mailbox " + address + " updated");
  }

  bool Status() {
    if (!Answer(receive() ? "250 Service status follows" : "+OK Service status follows")) {
      return false;
    }
    for (const auto& line : store_.ServiceLines()) {
      // Empty lines are skipped, since the block is read as lines up to ".".
      if (!line.empty() && !SendLine(line)) return false;
    }
    return SendLine(".");
  }

  // Posted pairs change the keys the configuration already holds; others
  // (the token, the form's buttons) are not configuration and pass.
  bool Configure(std::string_view arguments) {
    if (!store_.IsManager(user_)) return Refuse("Only the manager may read the configuration");
    std::vector<Param> params;
    if (!ParseParams(arguments, &params)) return Refuse("Cannot read the svrc arguments");
    auto lock = store_.Lock();
    auto lines = store_.ConfigLines();
    std::string changed;
    for (const auto& param : params) {
      // Keys the configuration does not already hold, and values that are unchanged, are passed
      // over, so only real changes are stored and logged.
      if (!HasKey(lines, param.key) || LineValue(lines, param.key) == param.value) continue;
      store_.SetConfig(param.key, param.value);
      changed += " " + param.key;
    }
    if (!changed.empty()) Event(256 | 64, "Configuration changed:" + changed);
    if (!Answer("+OK Configuration follows")) return false;
    // The answer lists the configuration as it is after these changes.
    for (const auto& line : store_.ConfigLines()) {
      if (!line.empty() && !SendLine(line)) return false;
    }
    return SendLine(".");
  }

  // The manager reads the whole log; anyone else only the lines of the
  // messages he sent ("FROM [user]").
  bool Log(std::string_view arguments) {
    std::string error;
    auto query = ParseLogQuery(arguments, &error);
    if (!query) return Refuse(error);
    // lines are views into this string, so it must outlive them and the answer built from them.
    const std::string log = store_.EventText();
    auto lines = LineViews(log);
    if (!store_.IsManager(user_)) {
      // Non-manager lines are kept only if they contain this mark, compared against the
      // lower-cased line.
      std::string mark = "from [" + user_ + "]";  // compared lower-cased
      std::erase_if(lines, [&](std::string_view line) {
        return text::LowerCase(line).find(mark) == std::string::npos;
      });
    }
    if (query->graph) {
      // GraphPoints applies the period itself; the cap and the service and event filter are not
      // used for the graph.
      const std::vector<std::string> points = GraphPoints(lines, *query);
      return Answer("+OK " + std::to_string(points.size()) + " lines") &&
             SendBlock({points.begin(), points.end()});
    }
    const auto answer = SelectLogLines(std::move(lines), *query);
    // SelectLogLines applies the period, the filter and the line cap. The header count is the
    // number of lines that follow.
    return Answer("+OK " + std::to_string(answer.size()) + " lines") && SendBlock(answer);
  }

  // Lines and the closing "." in large writes: a send per line would make
  // the simulator, not the program, the cost of a long log.
  bool SendBlock(const std::vector<std::string_view>& lines) {
    // Lines pile up until the block reaches 64 KiB and then go out in one write. An empty list
    // still sends ".\r\n".
    constexpr size_t kBlock = 1 << 16;
    std::string block;
    block.reserve(kBlock * 2);
    for (const auto& line : lines) {
      block += line;
      block += "\r\n";
      if (block.size() >= kBlock) {
        if (!SendRaw(block)) return false;
        block.clear();
      }
    }
    block += ".\r\n";
    return SendRaw(block);
  }

  int fd_;
  Port port_;
  Store& store_;
  const Faults& faults_;
  std::string peer_;
  std::string buffer_;
  // Set only by a successful logon and cleared by a failed one; empty means logged off.
  std::string user_;   // normalised id of the logged-on user; empty before logon
  std::string phase_;  // what is being answered, for the fault options
  // 0 until Event first takes a number from the store.
  int64_t conversation_ = 0;
};

}  // namespace

void ServeConnection(int fd, Port port, Store& store, const Faults& faults, std::string peer) {
  // Session never closes fd; it is closed here once, whether Run returns or throws.
  try {
    Session(fd, port, store, faults, std::move(peer)).Run();
  } catch (...) {
    // A failing file or socket ends this connection only.
  }
  close(fd);
}

}  // namespace managersim
