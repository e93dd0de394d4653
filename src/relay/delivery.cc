#include "relay/delivery.h"

#include <algorithm>
#include <optional>

#include "relay/line_limit.h"
#include "sys/address.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr int kStatusComposeFailed = 506;
constexpr int kStatusNoMailServer = 507;
constexpr int kStatusBadPort = 508;
constexpr int kStatusRelayFailed = 510;
constexpr std::size_t kMaxReasonBytes = 200;

RelayOutcome RelayError(int status, std::string_view failure, bool retry = false) {
  return {status, SafeReason("Relay Error: " + std::string(failure)), std::string(), retry};
}

// The second line of a CR LF list: the text between its first and second
// line break.
std::string SecondLine(std::string_view lines) {
  return text::TextBefore(text::TextAfter(lines, "\r\n"), "\r\n");
}

std::expected<MailRoute, RelayOutcome> ConfiguredServer(const RelaySettings& settings) {
  MailRoute route;
  std::string server = text::Trim(settings.mail_server);
  std::string host = text::Trim(text::TextBefore(server, ":"));
  if (host.empty())
    return std::unexpected(
        RelayOutcome{kStatusNoMailServer, "No mail server at recipients address"});
  if (settings.local_mail_server.find(':') != std::string::npos) {
    auto port =
        text::ParseInteger(text::Trim(text::TextAfter(settings.mail_server, ":")), 1, 65535);
    if (!port) {
      return std::unexpected(RelayOutcome{
          kStatusBadPort, "Internal Server configuration error in Mail port setting."});
    }
    route.port = static_cast<uint16_t>(*port);
  }
  route.hosts.push_back(host);
  return route;
}

bool IsLocalName(std::string_view host) {
  return text::SameText(host, "localhost") || text::SameText(host, "localhost.");
}

// The bounds of one delivery: kMaxAddressesTried tries, all within the
// time limit from the start of the delivery.
class DeliveryBudget {
 public:
  DeliveryBudget(sys::Millis limit, const std::function<sys::Deadline()>& clock)
      : clock_(clock), limit_(limit), end_(clock() + limit) {}

  void CountTry() { ++tries_; }
  sys::Millis Remaining() const {
    return std::max(sys::Millis(0), std::chrono::duration_cast<sys::Millis>(end_ - clock_()));
  }
  // Why the delivery may go no further, when its time is up.
  std::optional<std::string> OutOfTime() const {
    if (clock_() < end_) return std::nullopt;
    return "gave up at the delivery time limit of " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) + " s";
  }
  // Why no further try may start, when a bound is reached.
  std::optional<std::string> Spent() const {
    if (tries_ >= kMaxAddressesTried) {
      return "gave up after trying " + std::to_string(kMaxAddressesTried) +
             " mail server addresses";
    }
    return OutOfTime();
  }

 private:
  const std::function<sys::Deadline()>& clock_;
  sys::Millis limit_;
  sys::Deadline end_;
  int tries_ = 0;
};

// The last failure, after a limit's reason.
std::string Last(std::string_view failure) {
  return failure.empty() ? std::string() : "; last: " + std::string(failure);
}

// What went wrong with the last address tried: the answer when no later
// one succeeds.
struct Failure {
  std::string text;
  std::string smtp_reply;  // SmtpReply::Summary, when a reply decided it
  bool permanent = false;
  std::string hop{};  // HopText of its session, when one began
};

// "TLSv1.3 TLS_AES_256_GCM_SHA384", or "plain".
std::string HopText(const SmtpHop& hop) {
  return hop.cipher.empty() ? hop.protocol : hop.protocol + " " + hop.cipher;
}

Failure FailureOf(const SmtpFailure& failure, const SmtpHop& hop) {
  return {failure.text, failure.reply ? failure.reply->Summary() : std::string(),
          IsPermanent(failure), HopText(hop)};
}

// 510 for `failure`, after `limit` (the bound that ended the delivery) when
// one did; a later try may deliver unless the failure was a refusal.
RelayOutcome Failed(const Failure& failure, const std::optional<std::string>& limit = {}) {
  RelayOutcome outcome = RelayError(
      kStatusRelayFailed, limit ? *limit + Last(failure.text) : failure.text, !failure.permanent);
  outcome.smtp_reply = failure.smtp_reply;
  outcome.hop = failure.hop;
  return outcome;
}

RelayOutcome Relayed(const TEMLHeaders& headers, const SmtpReply& reply, const SmtpHop& hop) {
  // No subject: web servers may log the reason phrase, and in a health
  // service a subject can name a patient.
  RelayOutcome outcome{200, SafeReason("OK. Relayed to " + headers.to), reply.Summary(), false};
  outcome.hop = HopText(hop);
  return outcome;
}

// Whether `failure` was a failed STARTTLS that "may" lets the relay try
// again without: Postfix, too, goes back to plain text on a new
// connection when opportunistic TLS fails, rather than pass the message to
// a less preferred exchanger (or none).
bool RetryInPlainText(const SmtpOptions& options, const SmtpFailure& failure) {
  return options.tls == TlsMode::kMay && failure.step == SmtpStep::kStartTls;
}

// One address of an exchanger: the session, and in "may" mode after a
// failed STARTTLS a second one without TLS. Connection failures and
// session failures are both answered as a Failure; `next` says whether
// the next address may be tried.
struct AddressResult {
  std::optional<RelayOutcome> delivered;
  Failure failure;
  bool next = true;
};

AddressResult TryAddress(const sys::Endpoint& endpoint, SmtpOptions options,
                         const Envelope& envelope, const std::vector<std::string_view>& message,
                         const TEMLHeaders& headers, RelayNetwork& network) {
  AddressResult result;
  for (;;) {
    auto stream = network.connector.Connect(endpoint, options.connect_limit);
    if (!stream) {
      result.failure = {ConnectFailure(endpoint, stream.error()), {}, false, result.failure.hop};
      return result;
    }
    SmtpHop hop;
    auto sent = SendMail(**stream, envelope, message, options, &hop);
    if (sent) {
      result.delivered = Relayed(headers, *sent, hop);
      return result;
    }
    result.failure = FailureOf(sent.error(), hop);
    if (!RetryInPlainText(options, sent.error()) || sys::SteadyClock::now() >= options.end) {
      result.next = NextExchangerMayHelp(sent.error());
      return result;
    }
    options.tls = TlsMode::kOff;
  }
}

// The message to the addresses of `route` in order, within `budget`: a
// connection that cannot be made, and a session failure after which
// another exchanger may take the message (NextExchangerMayHelp), send it on
// to the next address; any other failure is the answer.
RelayOutcome SendAlongRoute(const MailRoute& route, const Envelope& envelope,
                            const std::vector<std::string_view>& message,
                            const TEMLHeaders& headers, const RelaySettings& settings,
                            RelayNetwork& network, DeliveryBudget& budget) {
  SmtpOptions options = network.smtp_options;
  options.reply_limit = settings.smtp_reply_limit;
  options.tls = settings.tls;
  options.start_tls = network.start_tls;
  Failure last;
  bool refused_local = false;
  for (const std::string& host : route.hosts) {
    if (auto spent = budget.Spent()) return Failed(last, spent);
    bool check_local = route.from_mx && !settings.allow_local_mx;
    if (check_local && IsLocalName(host)) {
      refused_local = true;
      continue;
    }
    auto endpoints = route.from_mx
                         ? ResolveExchanger(network.dns, network.dns_options, budget.Remaining(),
                                            route.exchangers, host, route.port)
                         : network.connector.Resolve(host, route.port);
    if (!endpoints) {
      budget.CountTry();
      last = {ResolveFailure(host, endpoints.error()), {}, false};
      continue;
    }
    if (check_local) {
      std::erase_if(*endpoints, sys::IsInternal);
      if (endpoints->empty()) {
        budget.CountTry();
        refused_local = true;
        continue;
      }
    }
    options.server_name = host;
    for (const sys::Endpoint& endpoint : *endpoints) {
      if (auto spent = budget.Spent()) return Failed(last, spent);
      budget.CountTry();
      options.connect_limit = std::min(network.smtp_options.connect_limit, budget.Remaining());
      options.end = sys::DeadlineAfter(budget.Remaining());
      AddressResult tried = TryAddress(endpoint, options, envelope, message, headers, network);
      if (tried.delivered) return *tried.delivered;
      last = std::move(tried.failure);
      if (!tried.next) return Failed(last, budget.OutOfTime());
    }
  }
  if (auto late = budget.OutOfTime()) return Failed(last, late);
  if (last.text.empty() && refused_local) {
    return RelayError(kStatusRelayFailed, "mail exchanger is this host or in a private network");
  }
  if (last.text.empty()) last.text = "no mail server reached";
  return Failed(last);
}

}  // namespace

std::string SafeReason(std::string_view reason) { return text::Printable(reason, kMaxReasonBytes); }

std::expected<void, std::string> CheckEnvelopeAddress(std::string_view address, bool required) {
  if (required && address.empty()) return std::unexpected("no recipient address");
  if (address.find_first_of(std::string_view("\r\n\0 <>\t", 7)) != std::string_view::npos) {
    return std::unexpected("address holds a character that SMTP cannot carry");
  }
  return {};
}

std::expected<MailRoute, RelayOutcome> ChooseMailServer(const RelaySettings& settings,
                                                        std::string_view recipient,
                                                        RelayNetwork& network) {
  if (!settings.local_mail_server.empty()) {
    return ConfiguredServer(settings);
  }
  std::string name_server = text::Trim(settings.dns_server);
  if (name_server.empty()) name_server = SecondLine(SystemNameServers(network.resolv_conf));
  auto lines = FindMailExchanger(network.dns, name_server, text::Trim(recipient),
                                 network.resolv_conf, network.dns_options);
  if (!lines) {
    return std::unexpected(
        RelayError(kStatusRelayFailed, "MX lookup failed: " + lines.error(), /*retry=*/true));
  }
  MailRoute route;
  route.from_mx = true;
  route.exchangers = {lines->name_server, std::move(lines->addresses)};
  for (const std::string& line : lines->lines) route.hosts.push_back(text::TextAfter(line, " "));
  if (route.hosts.empty()) {
    return std::unexpected(
        RelayOutcome{kStatusNoMailServer, "No mail server at recipients address"});
  }
  return route;
}

RelayOutcome DeliverMessage(std::string_view body, const TEMLHeaders& headers,
                            const RelaySettings& settings, RelayNetwork& network) {
  Envelope envelope{headers.from, {headers.to}};
  for (auto [address, required] : {std::pair<std::string_view, bool>{headers.from, false},
                                   {headers.to, true},
                                   {headers.reply_to, false}}) {
    if (auto ok = CheckEnvelopeAddress(address, required); !ok) {
      return RelayError(kStatusComposeFailed, ok.error());
    }
  }
  DeliveryBudget budget(settings.delivery_limit, network.steady_now);
  std::string header_block = ComposeHeaderBlock(headers, network.now());
  std::string rewrapped;
  auto fitted = FitLineLimit(header_block, body, headers.content_transfer_encoding, rewrapped);
  if (!fitted) return RelayError(kStatusComposeFailed, fitted.error());

  auto route = ChooseMailServer(settings, headers.to, network);
  if (!route) return route.error();
  return SendAlongRoute(*route, envelope, {header_block, *fitted}, headers, settings, network,
                        budget);
}

}  // namespace relay
