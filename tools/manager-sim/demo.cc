// Demo data for an empty data folder: a network of health organisations
// with a few hundred mailboxes and a week of traffic ending now. The random
// choices use a fixed seed, so every demo has the same mailboxes; the event
// times follow the clock.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "sim.h"
#include "text/text.h"

namespace managersim {

namespace {

// DemoCredentialsText reports these pass phrases, and they are also written to the passwords file.
// Every demo mailbox shares kMailboxPassword.
constexpr char kManagerPassword[] = "Harbour-Lantern-42";
constexpr char kMailboxPassword[] = "Mailbox-Demo-1";
// kDemoUser is added first, so it is boxes[0], with type 6. It gets a fixed address book, always
// gets an organisation table, holds three messages and sends a large share of the traffic.
constexpr char kDemoUser[] = "alice.nguyen@clinic.example";
constexpr char kBrokenPacketUser[] = "broken.packet@clinic.example";
// Written as ServerOrg and mydescription, and split at " - " into two fields of the key file.
constexpr char kDescription[] = "Harbourside Health Network - Secure messaging";

struct Organisation {
  const char* domain;
  const char* name;
  const char* address;
  const char* locality;
  const char* postcode;
  const char* id;
  const char* phone;
  const char* fax;
  // The total for one organisation, including its four role mailboxes.
  int mailboxes;
};

// The totals add to 300, plus the two fixed mailboxes, so at most 302 mailboxes result, fewer when
// generated addresses collide.
constexpr Organisation kOrganisations[] = {
    {"clinic.example", "Harbourside Family Clinic", "12 Wharf Street", "Harbourside", "4870",
     "HPI-O 8003 6211 0045", "07 4051 2200", "07 4051 2201", 110},
    {"stmarys-hospital.example", "St Mary's Hospital", "1 Cathedral Road", "Northgate", "4871",
     "HPI-O 8003 6211 0101", "07 4052 9000", "07 4052 9001", 75},
    {"northside-gp.example", "Northside GP Practice", "88 Esplanade", "Northside", "4878",
     "HPI-O 8003 6211 0230", "07 4053 1188", "07 4053 1189", 45},
    {"coastal-pathology.example", "Coastal Pathology & Imaging", "Unit 4/20 Lake Street",
     "Portsmith", "4870", "HPI-O 8003 6211 0377", "07 4054 7700", "07 4054 7701", 40},
    {"radiology-partners.example", "Radiology Partners (East)", "310 Mulgrave Road", "Westcourt",
     "4870", "HPI-O 8003 6211 0412", "07 4055 3030", "07 4055 3031", 30},
};

// The name pools are indexed by rng() modulo their size, and by fixed strides in the demo user's
// address book.
constexpr const char* kFirstNames[] = {
    "Alice",   "Ben",  "Chloe", "David",   "Emma",   "Farid",  "Grace",  "Hamish",
    "Isla",    "Jack", "Kiri",  "Liam",    "Mei",    "Noah",   "Olivia", "Priya",
    "Quentin", "Ruby", "Sam",   "Tara",    "Uma",    "Victor", "Wen",    "Xavier",
    "Yasmin",  "Zoe",  "Aaron", "Bridget", "Connor", "Dana",   "Eli",    "Fiona",
    "George",  "Hana", "Ivan",  "Jade",    "Kai",    "Lena",   "Marco",  "Nina"};
constexpr const char* kLastNames[] = {
    "Nguyen", "Smith",  "O'Brien",  "Patel",    "Williams", "Chen",   "Kelly",    "Brown",
    "Singh",  "Taylor", "Martin",   "Walker",   "Kaur",     "Wilson", "Anderson", "Thompson",
    "Wright", "Lee",    "Harris",   "Young",    "King",     "Scott",  "Green",    "Baker",
    "Adams",  "Hill",   "Campbell", "Mitchell", "Roberts",  "Carter", "Murphy",   "Cooper",
    "Ward",   "Morris", "Reid",     "Fraser"};
constexpr const char* kRoles[] = {
    "General practitioner", "Practice nurse", "Registrar",        "Specialist", "Pathologist",
    "Radiologist",          "Pharmacist",     "Practice manager", "Reception",  "Allied health"};
constexpr const char* kTitles[] = {"Discharge summary",  "Pathology results", "Referral letter",
                                   "Radiology report",   "Medication review", "Clinic letter",
                                   "Lab order",          "Care plan update",  "Immunisation record",
                                   "Specialist opinion", "Wound care notes",  "Outpatient summary"};
// Each organisation gets these four mailboxes with client type 3.
constexpr const char* kRoleMailboxes[] = {"reception", "referrals", "results", "admin"};

// Escapes the four characters that could break a double-quoted attribute. The apostrophe is left
// as is, so "O'Brien" passes through unchanged.
std::string XmlEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A one-line XML data packet: the field names, then one ROW per record
// with one attribute per field.
std::string DataPacket(const std::vector<std::string>& fields,
                       const std::vector<std::vector<std::string>>& rows) {
  // Every field is declared as a string of width 80, whatever it holds.
  std::string packet =
      "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
  for (const auto& field : fields) {
    packet += "<FIELD attrname=\"" + field + "\" fieldtype=\"string\" WIDTH=\"80\"/>";
  }
  packet += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  for (const auto& row : rows) {
    packet += "<ROW";
    // A row shorter than the field list gives fewer attributes, and extra row values are ignored.
    for (size_t i = 0; i < fields.size() && i < row.size(); ++i) {
      packet += " " + fields[i] + "=\"" + XmlEscape(row[i]) + "\"";
    }
    packet += "/>";
  }
  return packet + "</ROWDATA></DATAPACKET>";
}

std::string OrganisationPacket(const Organisation& org) {
  // Builds a one-row packet; custom2 and custom3 stay empty.
  return DataPacket({"Name", "Address", "Locality", "PostCode", "Id", "phone", "fax", "custom1",
                     "custom2", "custom3"},
                    {{org.name, org.address, org.locality, org.postcode, org.id, org.phone, org.fax,
                      "Member of the Harbourside Health Network", "", ""}});
}

struct Mailbox {
  std::string address, name;
  int type = 1;
  const Organisation* org = nullptr;
};

// Lowers the text and drops apostrophes, so "O'Brien" becomes "obrien" in address local parts.
std::string Lower(std::string_view text) {
  std::string out = text::LowerCase(text);
  std::erase(out, '\'');
  return out;
}

// The mailboxes come entirely from the order of rng draws, so adding or moving a draw changes
// every later mailbox. The two fixed mailboxes come first, then per organisation its role
// mailboxes and then generated people.
std::vector<Mailbox> MakeMailboxes(std::mt19937& rng) {
  std::vector<Mailbox> boxes;
  std::set<std::string> taken;
  auto add = [&](const std::string& address, const std::string& name, int type,
                 const Organisation* org) {
    // The first use of an address wins, and a duplicate is dropped without notice.
    if (taken.insert(address).second) boxes.push_back({address, name, type, org});
  };
  add(kDemoUser, "Dr Alice Nguyen", 6, &kOrganisations[0]);
  add(kBrokenPacketUser, "Broken Packet (demo of a damaged table)", 1, &kOrganisations[0]);
  // Weights are indexed by client type 0 to 7 and add to 97, so for example type 1 comes out 60
  // times in 97. Types 0, 2 and 4 are never drawn here.
  std::discrete_distribution<int> type_of({0, 60, 0, 6, 0, 14, 12, 5});  // by client type
  for (const auto& org : kOrganisations) {
    for (const char* role : kRoleMailboxes) {
      add(std::string(role) + "@" + org.domain, std::string(org.name) + " " + role, 3, &org);
    }
    // The four role mailboxes count toward the organisation's total.
    int people = org.mailboxes - 4;
    for (int i = 0; i < people; ++i) {
      std::string first = kFirstNames[rng() % std::size(kFirstNames)];
      std::string last = kLastNames[rng() % std::size(kLastNames)];
      std::string user = Lower(first) + "." + Lower(last);
      // On a clash, the loop index is appended: a second "emma.kelly" at i = 17 becomes
      // "emma.kelly17". If that is also taken, add drops it.
      if (taken.contains(user + "@" + org.domain)) user += std::to_string(i);
      // A few former staff stay as inactive accounts without a client type.
      int type = i % 37 == 5 ? 0 : type_of(rng);
      add(user + "@" + org.domain, (rng() % 3 == 0 ? "Dr " : "") + first + " " + last, type, &org);
    }
  }
  return boxes;
}

// A negative millis leaves off the tail: Stamp(t, 7) ends in ":007", and Stamp(t, -1) stops at the
// seconds.
std::string Stamp(std::time_t when, int millis) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  char tail[8];
  std::snprintf(tail, sizeof tail, ":%03d", millis);
  return std::string(buffer) + (millis >= 0 ? tail : "");
}

std::string Record(const Mailbox& box, std::mt19937& rng, std::string_view bind, int receive_port,
                   int client_port, std::time_t now) {
  // The record's line order follows the order of the StoreValue calls below. Several draws happen
  // only on some branches, so each mailbox's draws depend on the choices made for earlier ones.
  std::vector<std::string> lines;
  std::string user = text::TextBefore(box.address, "@");
  StoreValue(lines, "Userid", user);
  // Only types 1, 3 and 6 get a currentkey, and WriteKeyFile needs one.
  if (box.type == 1 || box.type == 3 || box.type == 6)
    StoreValue(lines, "currentkey", GenerateKey());
  StoreValue(lines, "emailpassword", kMailboxPassword);
  // Type 5 always delivers by smtp; the rest use daily delivery one time in four, otherwise
  // immediate.
  StoreValue(lines, "delivery", box.type == 5 ? "smtp" : (rng() % 4 == 0 ? "daily" : "immediate"));
  if (rng() % 3 == 0)
    StoreValue(lines, "zippassword", "zip-" + std::to_string(rng() % 90000 + 10000));
  // The LastUpdate is up to 300 days before now, with no milliseconds.
  StoreValue(lines, "LastUpdate", Stamp(now - static_cast<std::time_t>(rng() % (300 * 86400)), -1));
  StoreValue(lines, "IPAddress", bind);
  StoreValue(lines, "port", std::to_string(receive_port));
  StoreValue(lines, "popport", std::to_string(client_port));
  StoreValue(lines, "Theirdomain", text::TextAfter(box.address, "@"));
  StoreValue(lines, "clienttype", std::to_string(box.type));
  StoreValue(lines, "Name", box.name);
  StoreValue(lines, "Permission", "0");
  // The demo user's 25 contacts use fixed strides, so they come out the same no matter what rng
  // has drawn. Contact i takes first name 7i mod 40, last name 11i mod 36 and organisation i mod
  // 5.
  if (box.address == kDemoUser) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 25; ++i) {
      std::string first = kFirstNames[(i * 7) % std::size(kFirstNames)];
      std::string last = kLastNames[(i * 11) % std::size(kLastNames)];
      const Organisation& org = kOrganisations[i % std::size(kOrganisations)];
      rows.push_back({first + " " + last, Lower(first) + "." + Lower(last) + "@" + org.domain,
                      kRoles[i % std::size(kRoles)], org.phone});
    }
    StoreValue(lines, "AddresseeData", DataPacket({"Name", "Email", "Role", "Phone"}, rows));
  } else if (box.org && box.type != 0 && rng() % 8 == 0) {
    std::vector<std::vector<std::string>> rows;
    for (int i = 0, n = 2 + static_cast<int>(rng() % 6); i < n; ++i) {
      std::string first = kFirstNames[rng() % std::size(kFirstNames)];
      std::string last = kLastNames[rng() % std::size(kLastNames)];
      rows.push_back({first + " " + last, Lower(first) + "." + Lower(last) + "@" + box.org->domain,
                      kRoles[rng() % std::size(kRoles)], ""});
    }
    StoreValue(lines, "AddresseeData", DataPacket({"Name", "Email", "Role", "Phone"}, rows));
  }
  if (box.address == kBrokenPacketUser) {
    // Cut off in the middle: the display shows this table as not set.
    StoreValue(lines, "OrganisationData",
               "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA>"
               "<FIELDS><FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"80\"/><FIELD attrn");
  } else if (box.org && box.type != 0 && (box.address == kDemoUser || rng() % 4 == 0)) {
    StoreValue(lines, "OrganisationData", OrganisationPacket(*box.org));
  }
  StoreValue(lines, "ServerOrg", kDescription);
  StoreValue(lines, "EncryptionCertificate.StoreType", "1");
  // Types 6 and 7 get encryption certificate fields. The serial is two 32-bit draws printed as 16
  // hex digits.
  if (box.type == 6 || box.type == 7) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%08X%08X", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng()));
    StoreValue(lines, "EncryptionCertificate.Subject",
               "CN=" + box.name + ", O=" + std::string(box.org ? box.org->name : ""));
    StoreValue(lines, "EncryptionCertificate.SerialNum", serial);
    StoreValue(lines, "EncryptionCertificate.Issuer", "CN=Harbourside Health Network CA");
    StoreValue(lines, "EncryptionCertificate.Expiry", "2028-06-30 23:59:59");
    StoreValue(lines, "EncryptionCertificate.Effective", "2025-07-01 00:00:00");
    StoreValue(lines, "EncryptionCertificate.Usage", "Key Encipherment");
    StoreValue(lines, "EncryptionCertificate.CertMail", box.address);
  }
  StoreValue(lines, "SigningCertificate.StoreType", "1");
  return JoinLines(lines);
}

// Traffic by the hour: busy in working hours on weekdays, quiet at night.
int MessagesInHour(std::time_t hour_start, std::mt19937& rng) {
  std::tm local{};
  localtime_r(&hour_start, &local);
  bool weekend = local.tm_wday == 0 || local.tm_wday == 6;
  bool working = local.tm_hour >= 8 && local.tm_hour < 18;
  int base = weekend ? (working ? 2 : 0)
                     : (working ? 9 : (local.tm_hour >= 6 && local.tm_hour < 21 ? 2 : 0));
  return base + static_cast<int>(rng() % (base / 2 + 2));
}

std::string Ip(std::mt19937& rng) {
  // Produces 10.20.x.y with x from 1 to 40 and y from 2 to 251.
  return "10.20." + std::to_string(rng() % 40 + 1) + "." + std::to_string(rng() % 250 + 2);
}

// The time and milliseconds are kept apart from the text so that lines can be sorted before they
// are formatted.
struct Line {
  std::time_t when;
  int millis;
  std::string rest;
};

// A week of event log: per message an SMTP conversation that receives it
// and, unless it still waits, a STAT conversation that delivers it.
std::vector<std::string> MakeEvents(const std::vector<Mailbox>& boxes, std::mt19937& rng,
                                    std::time_t now) {
  // Type-0 mailboxes never take part, except that the demo user is picked as sender directly from
  // boxes[0].
  std::vector<const Mailbox*> active;
  for (const auto& box : boxes) {
    if (box.type != 0) active.push_back(&box);
  }
  std::vector<Line> lines;
  int64_t conversation = 100000;
  int message_number = 0;
  // The weights are percentages: delivered within seconds, within minutes, within hours, or not
  // delivered at all.
  std::discrete_distribution<int> delay_kind({62, 23, 9, 6});  // seconds, minutes, hours, waiting
  auto add = [&](std::time_t when, const std::string& service, int code, int64_t conv,
                 const std::string& ip, const std::string& account, const std::string& text) {
    lines.push_back({when, static_cast<int>(rng() % 1000),
                     service + "," + std::to_string(code) + "," + std::to_string(conv) + "," + ip +
                         "," + account + "," + text});
  };
  // Covers one hour at a time from seven days before now up to now.
  for (std::time_t hour = now - 7 * 86400; hour < now; hour += 3600) {
    for (int i = 0, n = MessagesInHour(hour, rng); i < n; ++i) {
      std::time_t received = hour + static_cast<std::time_t>(rng() % 3600);
      // A receipt time past now is skipped, and so is its delivery.
      if (received >= now) continue;
      bool recent = now - received < 86400;
      // The demo user sends 30 % of messages in the last 24 hours and 8 % before that.
      const Mailbox* sender =
          (rng() % 100 < (recent ? 30u : 8u)) ? &boxes[0] : active[rng() % active.size()];
      const Mailbox* recipient = active[rng() % active.size()];
      if (recipient == sender)
        recipient = active[(rng() % (active.size() - 1) + 1) % active.size()];
      char name[48];
      std::tm local{};
      localtime_r(&received, &local);
      // The name is "MSG-" plus the local date as YYYYMMDD and a six-digit number that runs on
      // across the whole week.
      std::snprintf(name, sizeof name, "MSG-%04d%02d%02d-%06d.p7m", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, ++message_number);
      std::string detail = "FROM [" + sender->address + "] TO [" + recipient->address +
                           "] Message: " + name + " [size " +
                           std::to_string(4000 + rng() % 900000) + "] (\"" +
                           kTitles[rng() % std::size(kTitles)] + "\")";
      std::string ip = Ip(rng);
      int64_t smtp = ++conversation;
      // The SMTP conversation is framed one second before and one second after the receipt line,
      // under the same conversation number.
      add(received - 1, "SMTP", 2, smtp, ip, sender->address, "Connect from " + ip);
      add(received, "SMTP", 16, smtp, ip, sender->address, detail);
      add(received + 1, "SMTP", 512, smtp, ip, sender->address, "Release");

      std::time_t delivered = received;
      // Delays are 3 to 57 s, 60 to 3359 s, or 1 to 21 h. The default case leaves the message
      // waiting and adds no STAT lines.
      switch (delay_kind(rng)) {
        case 0:
          delivered += 3 + rng() % 55;
          break;
        case 1:
          delivered += 60 + rng() % 3300;
          break;
        case 2:
          delivered += 3600 + rng() % (20 * 3600);
          break;
        default:
          continue;  // still waiting
      }
      // A delivery that would fall after now is left out as not yet fetched.
      if (delivered >= now) continue;  // not fetched yet
      std::string client_ip = Ip(rng);
      int64_t stat = ++conversation;
      add(delivered - 2, "STAT", 2, stat, client_ip, recipient->address,
          "Connect from " + client_ip);
      add(delivered, "STAT", 8, stat, client_ip, recipient->address, detail);
      add(delivered + 1, "STAT", 512, stat, client_ip, recipient->address, "Release");
    }
    // About one hour in nine gets a refused reception with no account. Its second line combines
    // the flag values 32 and 512.
    if (rng() % 9 == 0) {  // now and then a refused reception
      std::string ip = Ip(rng);
      int64_t conv = ++conversation;
      std::time_t when = hour + static_cast<std::time_t>(rng() % 3600);
      if (when < now) {
        add(when, "SMTP", 2, conv, ip, "-", "Connect from " + ip);
        add(when + 1, "SMTP", 32 | 512, conv, ip, "-", "Error Recipient unknown");
      }
    }
    // About one hour in five gets a manager logon, with the logoff 40 s later.
    if (rng() % 5 == 0) {  // an administrator at work
      std::time_t when = hour + static_cast<std::time_t>(rng() % 3600);
      int64_t conv = ++conversation;
      if (when < now) {
        add(when, "CTRL", 2, conv, "127.0.0.1", "manager", "Logon manager");
        add(when + 40, "CTRL", 512, conv, "127.0.0.1", "manager", "Logoff manager");
      }
    }
  }
  // Sorting by time and then milliseconds merges the conversations, which were built interleaved,
  // into time order. std::sort does not keep the order of equal keys.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tie(a.when, a.millis) < std::tie(b.when, b.millis);
  });
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(Stamp(line.when, line.millis) + "," + line.rest);
  return out;
}

// The legacy key file of a Lite or Quorvel account: one line, every byte
// XORed with 0xAA.
void WriteKeyFile(Store& store, const Mailbox& box, const std::string& record) {
  auto lines = SplitLines(record);
  std::string key = LineValue(lines, "currentkey");
  auto path = store.RecordPath(box.address);
  // Skips the mailbox unless the key has exactly ten characters, the store gives a record path,
  // and the type is 1 or 6. Type 3 has a currentkey but gets no key file.
  if (key.size() != 10 || !path || (box.type != 1 && box.type != 6)) return;
  // The plain text is the key followed directly by the user, then "|"-separated IP address,
  // domain, popport and port, then ";|" and the two halves of kDescription, ending in "[C]".
  std::string plain = key + LineValue(lines, "Userid") + "|" + LineValue(lines, "IPAddress") + "|" +
                      LineValue(lines, "Theirdomain") + "|" + LineValue(lines, "popport") + "|" +
                      LineValue(lines, "port") + ";|" + text::TextBefore(kDescription, " - ") +
                      "|" + text::TextAfter(kDescription, " - ") + "[C]";
  for (char& c : plain) c = static_cast<char>(c ^ 0xAA);
  std::ofstream(path->parent_path() / (LineValue(lines, "Userid") + " key.kvk"),
                std::ios::trunc | std::ios::binary)
      << plain;
}

void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  // Truncates the file and writes each line with an LF ending.
  std::ofstream out(file, std::ios::trunc | std::ios::binary);
  for (const auto& line : lines) out << line << '\n';
}

}  // namespace

DemoCredentials DemoCredentialsText() {
  return {"manager", kManagerPassword, kDemoUser, kMailboxPassword};
}

void FillDemoData(Store& store, std::string_view bind, int receive_port, int client_port) {
  // Does nothing when the store already holds any address, so existing data is never overwritten.
  // The lock is held for the whole fill.
  if (!store.Addresses().empty()) return;
  auto lock = store.Lock();
  // The fixed seed makes the mailboxes repeat from run to run. now is read once, so the records
  // and the events agree on the time.
  std::mt19937 rng(20070301);
  std::time_t now = std::time(nullptr);
  fs::create_directories(store.root() / "mailboxes");

  WriteLines(
      store.root() / "config",
      {"mydomain=clinic.example", std::string("mydescription=") + kDescription,
       "myip=" + std::string(bind), "receiveport=" + std::to_string(receive_port),
       "clientport=" + std::to_string(client_port), "servername=mail.clinic.example",
       "postmaster=postmaster@clinic.example", "maxmessagesize=20971520",
       "trustedlan=192.168.10.0:255.255.255.0", "logdays=30", "retryminutes=15", "maxretries=96",
       "deliverythreads=4", "certificateauthority=Harbourside Health Network CA"});
  WriteLines(store.root() / "services",
             {"Control=2,Running", "Messenger=2,Running", "Client=2,Running,12 sessions",
              "Relay=1,Stopped", "Directory=2,Running"});

  // One generator is shared by MakeMailboxes, Record, the counts and MakeEvents, so the order of
  // these calls fixes every drawn value.
  auto boxes = MakeMailboxes(rng);
  std::vector<std::string> passwords = {std::string("manager=") + kManagerPassword};
  std::vector<std::string> counts;
  for (const auto& box : boxes) {
    std::string record = Record(box, rng, bind, receive_port, client_port, now);
    store.WriteRecord(box.address, record);
    WriteKeyFile(store, box, record);
    passwords.push_back(box.address + "=" + kMailboxPassword);
    int messages =
        box.address == kDemoUser ? 3 : (rng() % 5 < 2 ? 0 : static_cast<int>(rng() % 40) + 1);
    int64_t bytes = 0;
    // Each message adds 2000 to 401999 bytes.
    for (int i = 0; i < messages; ++i) bytes += 2000 + rng() % 400000;
    counts.push_back(box.address + " " + std::to_string(messages) + " " + std::to_string(bytes));
  }
  // The pass phrase, count and event files are written whole, once the loop has built them.
  WriteLines(store.root() / "passwords", passwords);
  WriteLines(store.root() / "messages", counts);
  WriteLines(store.root() / "events.log", MakeEvents(boxes, rng, now));
}

}  // namespace managersim
