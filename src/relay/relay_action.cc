#include <chrono>

#include "frame/io.h"
#include "relay/actions.h"
#include "relay/relay.h"
#include "text/text.h"

namespace relay {
namespace {

constexpr int64_t kMaxSmtpTimeoutSeconds = 3600;
constexpr int64_t kMaxDnsTimeoutSeconds = 60;

}  // namespace

RelaySettings RelaySettingsFrom(const frame::Settings& settings) {
  RelaySettings relay;
  relay.local_mail_server = settings.Value("localmailserver");
  relay.mail_server = settings.Value("MAILSERVER");
  relay.dns_server = settings.Value("DNSSERVER");
  relay.allow_local_mx = text::SameText(text::Trim(settings.Value("allowlocalmx")), "yes");
  if (auto seconds = text::ParseInteger(text::Trim(settings.Value("smtptimeout")), 1,
                                        kMaxSmtpTimeoutSeconds)) {
    relay.smtp_reply_limit = std::chrono::seconds(*seconds);
  }
  if (auto seconds =
          text::ParseInteger(text::Trim(settings.Value("dnstimeout")), 1, kMaxDnsTimeoutSeconds)) {
    relay.dns_try_limit = std::chrono::seconds(*seconds);
  }
  relay.max_request_bytes = static_cast<std::size_t>(frame::MaxRequestBytes(settings));
  return relay;
}

void WebModule1RelaySecureAction(frame::TWebModule1& module, frame::Request& request,
                                 frame::Response& response, bool& handled) {
  handled = true;
  RelaySettings settings = RelaySettingsFrom(module.ServerSettings);
  SocketDnsTransport dns;
  RelayNetwork network{
      .connector = sys::SocketConnector(), .dns = dns, .dns_options = {}, .smtp_options = {}};
  network.dns_options.limit = settings.dns_try_limit;
  network.smtp_options.helo_name = LocalHostName();
  RelayFiles files{module.ServerSettings.program_folder};
  RelayRecord record;
  RelayResult result =
      RelaySecure(request.Content(), request.RemoteHost(), files, settings, network, record);

  response.SetStatusCode(result.outcome.status);
  response.SetReasonText(result.outcome.reason);
  response.SetContent(result.unexpected ? module.ResponsePage(result.outcome.reason, 500)
                                        : std::string());
  frame::WriteErrorLog(RelayLogLine(std::chrono::system_clock::now(), record, result.outcome));
}

}  // namespace relay
