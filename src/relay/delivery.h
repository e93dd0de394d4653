// Delivery of a finished relay message: header fields, the outgoing message,
// the choice of mail server and the SMTP transfer, ending in the request's
// HTTP status and reason phrase.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/settings_table.h"
#include "relay/dns.h"
#include "relay/exchanger.h"
#include "relay/headers.h"
#include "relay/intake.h"
#include "relay/net.h"
#include "relay/smtp.h"
#include "sys/net.h"

namespace relay {

// The settings the relay reads (keys of the settings list).
struct RelaySettings {
  std::string local_mail_server;  // "localmailserver"
  std::string mail_server;        // "MAILSERVER": host or host:port
  std::string dns_server;         // "DNSSERVER"
  bool allow_local_mx = false;    // "allowlocalmx" is "yes"
  // "smtptimeout", "dnstimeout" and "maxrequestbytes", with the settings
  // table's defaults.
  std::chrono::milliseconds smtp_reply_limit =
      frame::DefaultDuration(frame::SettingKey::kSmtpTimeout);
  std::chrono::milliseconds dns_try_limit = frame::DefaultDuration(frame::SettingKey::kDnsTimeout);
  std::size_t max_request_bytes =
      static_cast<std::size_t>(frame::DefaultNumber(frame::SettingKey::kMaxRequestBytes));
  // "relaytimeout": the whole delivery, from the MX lookup to the last reply.
  std::chrono::milliseconds delivery_limit =
      frame::DefaultDuration(frame::SettingKey::kRelayTimeout);
  // "segmentidle" and "segmentstorebytes": the segment store's bounds.
  std::chrono::seconds segment_idle = std::chrono::duration_cast<std::chrono::seconds>(
      frame::DefaultDuration(frame::SettingKey::kSegmentIdle));
  uint64_t segment_store_bytes =
      static_cast<uint64_t>(frame::DefaultNumber(frame::SettingKey::kSegmentStoreBytes));
  std::string ehlo_name;  // "ehloname"; empty: ChooseHeloName's default
  // "relayfrom": the networks whose clients may post (empty: any).
  std::string relay_from;
  // "relayperhour": messages one client address may relay in an hour (0: no limit).
  int64_t relay_per_hour = frame::DefaultNumber(frame::SettingKey::kRelayPerHour);
  // "smtptls": STARTTLS with each exchanger. kMay: when offered; after a
  // failed handshake the same address is tried again in plain text on a
  // new connection (as Postfix does at its "may" level). kEncrypt and
  // kVerify: an exchanger that does not offer it, or whose handshake (or
  // certificate) fails, is a temporary failure, and the next one is tried.
  TlsMode tls = TlsMode::kMay;
  // "smtptlsca": the authorities kVerify trusts (a folder or a file).
  std::string tls_ca{frame::RowOf(frame::SettingKey::kSmtpTlsCa).fallback};
};

// The most mail server addresses one delivery tries, in preference order:
// the recipient's name server, which the sender chooses, may list thousands.
// An exchanger whose name gives no usable address uses up one try as well.
inline constexpr int kMaxAddressesTried = 10;

// How long a client is asked to wait (Retry-After) before it posts again a
// message whose delivery may succeed later: the first retry interval that
// mail servers use for a deferred message.
inline constexpr std::chrono::seconds kRetryAfter{300};

// The end of a relay request: status code and reason phrase (one line),
// and what the answer tells besides.
struct RelayOutcome {
  RelayOutcome() = default;
  RelayOutcome(int status, std::string reason, std::string smtp_reply = {}, bool retry = false)
      : status(status),
        reason(std::move(reason)),
        smtp_reply(std::move(smtp_reply)),
        retry(retry) {}

  int status = 200;
  std::string reason;
  // The mail server's reply that decided the outcome (SmtpReply::Summary:
  // "550 5.1.1 no such user"); empty when none did.
  std::string smtp_reply;
  // A later try may deliver the message (a temporary failure); false on
  // success and on refusals that stay refusals.
  bool retry = false;
  // How the last SMTP session was protected (SmtpHop): "TLSv1.3
  // TLS_AES_256_GCM_SHA384" or "plain"; empty when no session began.
  std::string hop;
};

// The outside world of a delivery; tests replace each part.
struct RelayNetwork {
  sys::Connector& connector;
  DnsTransport& dns;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  DnsOptions dns_options;
  SmtpOptions smtp_options;  // reply_limit and tls are taken from the settings
  // STARTTLS (TlsHelperStarter); null: never asked for.
  TlsStarter start_tls{};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The clock of the delivery's time limit.
  std::function<sys::Deadline()> steady_now = sys::SteadyClock::now;
};

// Where a message goes: the hosts in the order to try, and the port.
struct MailRoute {
  std::vector<std::string> hosts;
  uint16_t port = 25;
  bool from_mx = false;  // exchangers found by DNS (subject to the local-host rule)
  ExchangerSource exchangers;  // from_mx: where the hosts' addresses are asked
};

// The configured mail server when "localmailserver" is set, else the
// recipient domain's mail exchangers, asked of "DNSSERVER" or the host's
// name servers (whose addresses are then asked of the same server, see
// relay/exchanger.h). Failures: 507 (no host), 508 (bad port), 510 (lookup
// failed).
[[nodiscard]] std::expected<MailRoute, RelayOutcome> ChooseMailServer(const RelaySettings& settings,
                                                                      std::string_view recipient,
                                                                      RelayNetwork& network);

// Checks an address for MAIL FROM or RCPT TO; the failure text otherwise.
[[nodiscard]] std::expected<void, std::string> CheckEnvelopeAddress(std::string_view address,
                                                                    bool required);

// A reason phrase that stays one header line: control bytes become blanks,
// cut to 200 bytes.
std::string SafeReason(std::string_view reason);

// Delivers the message of `headers` (ParseHeaders of the message) with
// `body` (lines ending in CR LF; MessageBody of the message) and answers the
// final status: 200 "OK. Relayed to <to>", 506 (an address SMTP cannot
// carry, a line over SMTP's limit that cannot be re-wrapped), 507, 508 or
// 510. The subject stays out of the reason phrase, which web servers may
// log: in a health service it can name a patient. An exchanger on this host
// or in a private network is refused (510) unless "allowlocalmx" is set.
// The mail exchangers are tried in preference order while
// NextExchangerMayHelp; the delivery stops at kMaxAddressesTried addresses
// and at `settings.delivery_limit` (510, the reason naming the limit
// reached, retry set).
RelayOutcome DeliverMessage(std::string_view body, const TEMLHeaders& headers,
                            const RelaySettings& settings, RelayNetwork& network);

}  // namespace relay
