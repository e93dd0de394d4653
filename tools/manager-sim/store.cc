// The data folder: plain text files that a person can read and edit while
// the simulator is stopped (layout in README.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim.h"
#include "text/text.h"

namespace managersim {

namespace {

// Written as the services file only when none exists, so an existing file, edited or not, is kept
// as it is.
constexpr std::string_view kDefaultServices[] = {"Control=2,Running", "Messenger=2,Running",
                                                 "Client=2,Running"};

// A user id or domain that may name a folder: no separators, not "." or "..".
bool SafeName(std::string_view name) {
  // Joined to a path, an empty name, "." or ".." would point at the parent or the folder itself,
  // so they are refused along with slashes, backslashes and control characters below 32.
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32;
  });
}

// Exactly one "@" with a safe name on each side, so "a@b@c", "@x" and "bob@" are refused before
// any path is built from them.
bool SafeAddress(std::string_view address) {
  if (text::CountOf(address, "@") != 1) return false;
  return SafeName(text::TextBefore(address, "@")) && SafeName(text::TextAfter(address, "@"));
}

}  // namespace

Store::Store(fs::path root) : root_(std::move(root)) {}

void Store::Prepare(std::string_view bind, int receive_port, int client_port) {
  auto lock = Lock();
  std::error_code ignored;
  fs::create_directories(root_ / "mailboxes", ignored);
  if (!fs::exists(root_ / "services")) {
    WriteLinesOf(root_ / "services", {std::begin(kDefaultServices), std::end(kDefaultServices)});
  }
  // Opening with std::ios::app creates a missing file empty and never truncates one that exists.
  for (const char* file : {"passwords", "messages", "events.log", "received.log"}) {
    if (!fs::exists(root_ / file)) std::ofstream(root_ / file, std::ios::app);
  }
  // These four values are rewritten on every start, so whatever an earlier run or an edit left
  // there is replaced.
  SetConfig("myip", bind);
  SetConfig("receiveport", std::to_string(receive_port));
  SetConfig("clientport", std::to_string(client_port));
  // Absolute and with one trailing "/" in every case: a root of "data" in /srv gives "/srv/data/".
  std::string userpath = fs::absolute(root_).lexically_normal().string();
  if (!userpath.ends_with('/')) userpath += '/';
  SetConfig("userpath", userpath);

  // Conversation numbers continue past the highest one already logged (field 4 of each event
  // line), with 1000 as the floor: an empty log starts at 1001, a log whose highest is 1500 starts
  // at 1501. A field that does not read counts as 0.
  int64_t last = 1000;
  for (const auto& line : EventLines()) {
    last = std::max(last,
                    text::ParseInteger(text::FieldOf(line, ',', 4), 0, INT64_MAX / 2).value_or(0));
  }
  next_conversation_ = last + 1;
}

std::string Store::Normalise(std::string_view name) {
  return NormaliseIn(name, text::LowerCase(Config("mydomain")));
}

std::string Store::NormaliseIn(std::string_view name, std::string_view domain) {
  std::string id = text::LowerCase(text::Trim(name));
  if (id.find('@') == std::string::npos && !domain.empty()) id.append(1, '@').append(domain);
  return id;
}

// The id is lower-cased but not trimmed, unlike Normalise, so " manager" does not count.
bool Store::IsManager(std::string_view user) {
  const std::string domain = text::LowerCase(Config("mydomain"));
  const std::string id = text::LowerCase(user);
  return id == "manager" || (!domain.empty() && id == "manager@" + domain);
}

// Every command reads the files afresh, so that they can be edited between
// commands; a file whose inode, size and modification time are those of the
// last read is taken from that read (a conversation reads the configuration
// and the passwords several times).
std::vector<std::string> Store::ReadLinesOf(const fs::path& file) {
  // A missing file gives an empty list and leaves its cache entry as it was; callers get a copy of
  // the cached lines.
  auto lock = Lock();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  CachedFile& cached = cache_[file.string()];
  // Any difference in inode, size or nanosecond modification time forces a reread. WriteLinesOf
  // replaces a file by rename, which gives it a new inode, so its output is always picked up.
  if (cached.inode != info.st_ino || cached.size != info.st_size ||
      cached.modified_s != info.st_mtim.tv_sec || cached.modified_ns != info.st_mtim.tv_nsec) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    cached = {info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
              SplitLines(buffer.str())};
  }
  return cached.lines;
}

// Written to a temporary file and renamed, so a reader never sees half.
void Store::WriteLinesOf(const fs::path& file, const std::vector<std::string>& lines) {
  // Lines end in a bare LF here; SplitLines reads CR LF, CR and LF alike. Every caller holds the
  // lock, and a failed rename leaves the old file in place.
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  std::error_code ignored;
  fs::rename(temporary, file, ignored);
}

// Each stored id is normalised with the same domain, so with mydomain "dom" a line "Manager=x"
// answers both "manager" and "manager@dom". The first matching line wins.
std::optional<std::string> Store::Password(std::string_view user) {
  auto lock = Lock();
  const std::string domain = text::LowerCase(Config("mydomain"));
  std::string id = NormaliseIn(user, domain);
  for (const auto& line : ReadLinesOf(root_ / "passwords")) {
    if (line.find('=') != std::string::npos &&
        NormaliseIn(text::TextBefore(line, "="), domain) == id) {
      return text::TextAfter(line, "=");
    }
  }
  return std::nullopt;
}

// A line is found by its normalised id, so "manager" and
// "manager@<mydomain>" are one logon.
void Store::SetPassword(std::string_view user, std::string_view password) {
  // When a line already matches, its own key spelling is reused so that StoreValue, comparing keys
  // case-blind, replaces it in place; otherwise a new key is the trimmed, lower-cased id without
  // the domain added. An empty password removes the line.
  auto lock = Lock();
  const std::string domain = text::LowerCase(Config("mydomain"));
  std::string id = NormaliseIn(user, domain);
  auto lines = ReadLinesOf(root_ / "passwords");
  std::string key = text::LowerCase(text::Trim(user));
  for (const auto& line : lines) {
    if (line.find('=') != std::string::npos &&
        NormaliseIn(text::TextBefore(line, "="), domain) == id) {
      key = text::TextBefore(line, "=");
      break;
    }
  }
  StoreValue(lines, key, password);
  WriteLinesOf(root_ / "passwords", lines);
}

// The record's folder: accounts of the default domain directly under
// mailboxes/, others under their domain, as the program's record reader
// expects when "userpath" points here.
std::string Store::MailboxFolder(std::string_view address) {
  std::string user = text::TextBefore(address, "@");
  std::string domain = text::TextAfter(address, "@");
  if (text::SameText(domain, Config("mydomain"))) return "mailboxes/" + user;
  return "mailboxes/" + domain + "/" + user;
}

// The record file is named after the whole address plus ".aci". It is looked for in three folders
// in order: the one MailboxFolder picks, then mailboxes/user, then mailboxes/domain/user, so a
// record is still found after mydomain changes.
std::optional<fs::path> Store::RecordPath(std::string_view address) {
  auto lock = Lock();
  if (!SafeAddress(address)) return std::nullopt;
  std::string file = std::string(address) + ".aci";
  std::string user = text::TextBefore(address, "@");
  for (const fs::path& folder : {root_ / MailboxFolder(address), root_ / "mailboxes" / user,
                                 root_ / "mailboxes" / text::TextAfter(address, "@") / user}) {
    if (fs::is_regular_file(folder / file)) return folder / file;
  }
  return std::nullopt;
}

fs::path Store::NewRecordPath(std::string_view address) {
  auto lock = Lock();
  return root_ / MailboxFolder(address) / (std::string(address) + ".aci");
}

std::optional<std::string> Store::ReadRecord(std::string_view address) {
  auto lock = Lock();
  auto path = RecordPath(address);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The key file is the first ".kvk" entry (extension case-blind) in the record's folder, in
// directory order. A folder that cannot be listed yields nullopt.
std::optional<std::string> Store::ReadKeyFile(std::string_view address) {
  auto lock = Lock();
  auto path = RecordPath(address);
  if (!path) return std::nullopt;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path->parent_path(), error)) {
    if (text::LowerCase(entry.path().extension().string()) == ".kvk") {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      return buffer.str();
    }
  }
  return std::nullopt;
}

// An existing record is rewritten where it lies, and a new one goes to NewRecordPath. The result
// is true only when the stream write and the rename both succeeded.
bool Store::WriteRecord(std::string_view address, std::string_view content) {
  auto lock = Lock();
  if (!SafeAddress(address)) return false;
  fs::path path = RecordPath(address).value_or(NewRecordPath(address));
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  fs::rename(temporary, path, error);
  return !error;
}

// Removes the record, every ".kvk" file beside it, the folder once it is empty, the password line
// and the mail count line. The first word of each "messages" line is lower-cased and compared with
// the address as passed.
bool Store::RemoveAccount(std::string_view address) {
  auto lock = Lock();
  auto path = RecordPath(address);
  if (!path) return false;
  std::error_code error;
  fs::path folder = path->parent_path();
  fs::remove(*path, error);
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (text::LowerCase(entry.path().extension().string()) == ".kvk")
      fs::remove(entry.path(), error);
  }
  if (fs::is_empty(folder, error)) fs::remove(folder, error);
  SetPassword(address, "");
  auto lines = ReadLinesOf(root_ / "messages");
  std::erase_if(lines, [&](const std::string& line) {
    return text::LowerCase(text::TextBefore(line, " ")) == address;
  });
  WriteLinesOf(root_ / "messages", lines);
  return true;
}

std::vector<std::string> Store::Addresses() {
  auto lock = Lock();
  std::vector<std::string> addresses;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root_ / "mailboxes", error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (it->is_regular_file() && text::LowerCase(path.extension().string()) == ".aci") {
      addresses.push_back(text::LowerCase(path.stem().string()));
    }
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// "messages" lines read "address messages bytes". The first line whose address matches is used,
// and a count that does not read is 0. With no line the result is {0, 0}.
std::pair<int64_t, int64_t> Store::MailCount(std::string_view address) {
  auto lock = Lock();
  for (const auto& line : ReadLinesOf(root_ / "messages")) {
    if (text::LowerCase(text::FieldOf(line, ' ', 1)) == address) {
      return {text::ParseInteger(text::FieldOf(line, ' ', 2), 0, INT64_MAX).value_or(0),
              text::ParseInteger(text::FieldOf(line, ' ', 3), 0, INT64_MAX).value_or(0)};
    }
  }
  return {0, 0};
}

// Every line for the address is dropped and one new line is appended, so the address moves to the
// end of the file.
void Store::SetMailCount(std::string_view address, int64_t messages, int64_t bytes) {
  auto lock = Lock();
  auto lines = ReadLinesOf(root_ / "messages");
  std::erase_if(lines, [&](const std::string& line) {
    return text::LowerCase(text::FieldOf(line, ' ', 1)) == address;
  });
  lines.push_back(std::string(address) + " " + std::to_string(messages) + " " +
                  std::to_string(bytes));
  WriteLinesOf(root_ / "messages", lines);
}

std::vector<std::string> Store::ConfigLines() {
  auto lock = Lock();
  return ReadLinesOf(root_ / "config");
}

std::string Store::Config(std::string_view key) {
  auto lock = Lock();
  return LineValue(ReadLinesOf(root_ / "config"), key);
}

void Store::SetConfig(std::string_view key, std::string_view value) {
  auto lock = Lock();
  auto lines = ReadLinesOf(root_ / "config");
  StoreValue(lines, key, value);
  WriteLinesOf(root_ / "config", lines);
}

std::vector<std::string> Store::ServiceLines() {
  auto lock = Lock();
  return ReadLinesOf(root_ / "services");
}

// Sized by opening at the end and read in one call. A missing file gives an empty text, and gcount
// trims the string if the file shrank between tellg and read.
std::string Store::EventText() {
  auto lock = Lock();
  std::ifstream in(root_ / "events.log", std::ios::binary | std::ios::ate);
  std::string text(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Blank lines are dropped, so Prepare and the log readers see only event records.
std::vector<std::string> Store::EventLines() {
  auto lock = Lock();
  auto lines = ReadLinesOf(root_ / "events.log");
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  return lines;
}

void Store::AppendEvent(std::string_view service, int code, int64_t conversation,
                        std::string_view column5, std::string_view column6,
                        std::string_view message) {
  auto lock = Lock();
  // Field 7 ends at a further ",", so the message carries none.
  std::string clean = text::ReplaceText(message, ",", ";");
  // With service "SMTP", code 5, conversation 1001, columns "a" and "b" and message "x, y", the
  // line reads "<stamp>,SMTP,5,1001,a,b,x; y". Only the message has its commas replaced.
  std::string line = NowStampMillis();
  for (const std::string& field :
       {std::string(service), std::to_string(code), std::to_string(conversation),
        std::string(column5), std::string(column6), clean}) {
    line.append(1, ',').append(field);
  }
  AppendLine("events.log", line);
}

int64_t Store::NextConversation() {
  auto lock = Lock();
  // Post-increment: the first call after Prepare returns last + 1.
  return next_conversation_++;
}

void Store::AppendReceived(std::string_view line) { AppendLine("received.log", line); }

// Through a descriptor kept open (a conversation appends several lines); a
// file that was replaced or removed since is opened afresh.
void Store::AppendLine(const std::string& name, std::string_view line) {
  auto lock = Lock();
  const fs::path path = root_ / name;
  // Descriptors are kept per file name. A descriptor is closed and reopened when the path no
  // longer stats or names another inode or device, so a log that was rotated or deleted is
  // recreated with O_CREAT and mode 0644.
  int& fd = appenders_[name].fd;
  struct stat on_disk {
  }, open_file{};
  if (fd >= 0 && (::stat(path.c_str(), &on_disk) != 0 || ::fstat(fd, &open_file) != 0 ||
                  on_disk.st_ino != open_file.st_ino || on_disk.st_dev != open_file.st_dev)) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string whole(line);
  whole += '\n';
  // O_APPEND puts each write at the end, and the loop resends after a partial write. A failed or
  // zero-length write drops the rest of the line without reporting it.
  for (std::string_view rest = whole; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Store::~Store() {
  // Closes each descriptor AppendLine still holds open.
  for (const auto& [name, appender] : appenders_) {
    if (appender.fd >= 0) ::close(appender.fd);
  }
}

}  // namespace managersim
