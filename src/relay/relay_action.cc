/*
 * Adapts the web frame to RelaySecure: server settings become RelaySettings, a DNS transport,
 * socket connector, HELO name and TLS helper starter make up the RelayNetwork, and one request is
 * served. The outcome is then written back as status, reason, body and extra headers, and a single
 * log line is built from the RelayRecord that RelaySecure filled in.
 */
#include <chrono>

#include "frame/files.h"
#include "frame/io.h"
#include "relay/actions.h"
#include "relay/relay.h"
#include "text/text.h"

namespace relay {

namespace {

// "smtptls": the strictest word given wins; none (or none known): "may".
TlsMode TlsModeOf(const frame::Settings& settings) {
  using frame::SettingKey;
  // "verify" is tested before "encrypt", so a setting holding both words gives kVerify.
  if (settings.HasWord(SettingKey::kSmtpTls, "verify")) return TlsMode::kVerify;
  if (settings.HasWord(SettingKey::kSmtpTls, "encrypt")) return TlsMode::kEncrypt;
  return TlsMode::kMay;
}

}  // namespace

RelaySettings RelaySettingsFrom(const frame::Settings& settings) {
  using frame::SettingKey;
  RelaySettings relay;
  relay.local_mail_server = settings.Text(SettingKey::kLocalMailServer);
  relay.mail_server = settings.Text(SettingKey::kMailServer);
  relay.dns_server = settings.Text(SettingKey::kDnsServer);
  relay.allow_local_mx = settings.Flag(SettingKey::kAllowLocalMx);
  relay.smtp_reply_limit = settings.Duration(SettingKey::kSmtpTimeout);
  relay.dns_try_limit = settings.Duration(SettingKey::kDnsTimeout);
  relay.max_request_bytes = static_cast<std::size_t>(frame::MaxRequestBytes(settings));
  relay.delivery_limit = settings.Duration(SettingKey::kRelayTimeout);
  // duration_cast truncates to whole seconds: 1500 ms becomes 1 s.
  relay.segment_idle =
      std::chrono::duration_cast<std::chrono::seconds>(settings.Duration(SettingKey::kSegmentIdle));
  relay.segment_store_bytes =
      static_cast<uint64_t>(settings.Number(SettingKey::kSegmentStoreBytes));
  relay.ehlo_name = settings.Text(SettingKey::kEhloName);
  relay.relay_from = settings.Text(SettingKey::kRelayFrom);
  relay.relay_per_hour = settings.Number(SettingKey::kRelayPerHour);
  relay.tls = TlsModeOf(settings);
  relay.tls_ca = settings.Text(SettingKey::kSmtpTlsCa);
  return relay;
}

void WebModule1RelaySecureAction(frame::TWebModule1& module, frame::Request& request,
                                 frame::Response& response, bool& handled) {
  // Set first, so the frame treats the request as served whatever follows.
  handled = true;
  RelaySettings settings = RelaySettingsFrom(module.ServerSettings);
  SocketDnsTransport dns;
  // The option structs start defaulted and get only the fields below set from the settings.
  RelayNetwork network{
      .connector = sys::SocketConnector(), .dns = dns, .dns_options = {}, .smtp_options = {}};
  network.dns_options.limit = settings.dns_try_limit;
  // An empty result, when neither name qualifies, makes each SMTP session greet with the address
  // literal of its local end.
  network.smtp_options.helo_name = ChooseHeloName(settings.ehlo_name, LocalHostName());
  // The helper lives beside the program (make-install.sh, the package).
  network.start_tls = TlsHelperStarter(
      module.ServerSettings.program_folder + std::string(frame::kTlsHelperName), settings.tls_ca);
  RelayFiles files{module.ServerSettings.program_folder};
  RelayRecord record;
  const RelayClient client{request.RemoteHost(), request.Variable("REMOTE_ADDR")};
  RelayResult result = RelaySecure(request.Content(), client, files, settings, network, record);

  response.SetStatusCode(result.outcome.status);
  response.SetReasonText(result.outcome.reason);
  if (result.unexpected) {
    // The reason is HTML-escaped before it goes into the error page.
    response.SetContent(module.ResponsePage(text::HtmlEscape(result.outcome.reason), 500));
  } else {
    // The status line alone would do, but web servers (lighttpd) put their
    // own phrase in place of the reason: the body keeps it.
    response.SetContentType("text/plain; charset=utf-8");
    response.SetContent(RelayAnswerBody(result.outcome));
  }
  // Added on both paths, error page or plain text.
  for (const auto& [name, value] : RelayAnswerHeaders(result.outcome)) {
    response.AddHeader(name, value);
  }
  // Stamped with the time the answer is ready, not when the request arrived.
  frame::WriteErrorLog(RelayLogLine(std::chrono::system_clock::now(), record, result.outcome));
}

}  // namespace relay
