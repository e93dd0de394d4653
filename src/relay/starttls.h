// Protection of an SMTP connection by TLS after STARTTLS (RFC 3207). The
// TLS itself runs in a separate program, quorvel-tls (src/tls), installed
// beside quorvel.cgi: it takes over the connection to the mail server and
// hands the relay a plaintext stream over a socket pair, on which the SMTP
// dialogue goes on as before.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/net.h"

namespace relay {

// The "smtptls" setting. kOff never asks for STARTTLS (the plain retry
// after a failed "may" handshake; tests).
enum class TlsMode { kOff, kMay, kEncrypt, kVerify };

// "may", "encrypt", "verify" ("off" for kOff): the helper's argument.
std::string_view TlsModeName(TlsMode mode);

// A protected connection: the plaintext stream and what protects it.
struct TlsSession {
  std::unique_ptr<sys::Stream> stream;
  std::string protocol;  // "TLSv1.3"
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"
};

struct TlsRequest {
  std::string server_name;  // the exchanger's host name: indicated, and verified in kVerify
  TlsMode mode = TlsMode::kMay;
  sys::Deadline handshake_end;  // the status line must have come by then
  sys::Millis idle_limit{0};    // the helper ends when nothing moves for this long
  // The end of the whole delivery: a helper still running when its stream
  // goes is killed by then at the latest.
  sys::Deadline end = sys::Deadline::max();
};

// Makes `connection` (just answered 220 to STARTTLS) a protected one, or
// says why it could not ("certificate not accepted: ...", "handshake: timed
// out", "cannot run ..."). `connection` is not to be used afterwards.
using TlsStarter = std::function<std::expected<TlsSession, std::string>(sys::Stream& connection,
                                                                        const TlsRequest& request)>;

// The starter that runs `program` (the helper) on the connection's socket
// with `ca_location` as the authorities of kVerify. The stream it gives
// owns the helper's process: closing or dropping it ends the session, and
// the process is reaped, killed when it does not end within a few seconds.
TlsStarter TlsHelperStarter(std::string program, std::string ca_location);

}  // namespace relay
