// quorvel-tls: the TLS end of one SMTP connection of the relay (STARTTLS,
// RFC 3207). The relay starts it after the mail server's 220 to STARTTLS:
//
//   quorvel-tls MODE SERVER-NAME HANDSHAKE-MS IDLE-MS CA-LOCATION
//
// with the connection to the mail server as descriptor 3 and the relay's
// end of a socket pair as descriptor 4. MODE is "may" or "encrypt" (any
// certificate: opportunistic TLS) or "verify" (the certificate must lead
// to an authority of CA-LOCATION, a folder of hashed certificates or a
// file of them, and name SERVER-NAME). SERVER-NAME also goes out as the
// server name indication unless it is an address. The program shakes
// hands within HANDSHAKE-MS and writes one status line on descriptor 4,
//
//   OK <protocol> <cipher>      e.g. "OK TLSv1.3 TLS_AES_256_GCM_SHA384"
//   FAIL <reason>
//
// each ending in CR LF, then moves bytes both ways until either side
// closes or nothing moves for IDLE-MS. Exit status: 0 when a side closed,
// 1 on a failure (the handshake's included), 2 on a bad call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"
#include "tls/proxy.h"

namespace tls {
namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

enum class Mode { kMay, kEncrypt, kVerify };

struct Call {
  Mode mode = Mode::kMay;
  std::string server_name;
  Millis handshake_limit{0};
  Millis idle_limit{0};
  std::string ca_location;
};

std::optional<Millis> ParseMillis(std::string_view text) {
  const auto value = text::ParseInteger(text, 1, 24LL * 3600 * 1000);
  if (!value) return std::nullopt;
  return Millis(*value);
}

std::optional<Call> ParseCall(int argc, char** argv) {
  if (argc != 6) return std::nullopt;
  Call call;
  const std::string_view mode = argv[1];
  if (mode == "may") {
    call.mode = Mode::kMay;
  } else if (mode == "encrypt") {
    call.mode = Mode::kEncrypt;
  } else if (mode == "verify") {
    call.mode = Mode::kVerify;
  } else {
    return std::nullopt;
  }
  call.server_name = argv[2];
  auto handshake = ParseMillis(argv[3]);
  auto idle = ParseMillis(argv[4]);
  if (call.server_name.empty() || !handshake || !idle) return std::nullopt;
  call.handshake_limit = *handshake;
  call.idle_limit = *idle;
  call.ca_location = argv[5];
  return call;
}

// Writes the status line whole; the socket pair is empty at this point, so
// it goes in one write unless the relay has gone.
bool WriteStatus(const std::string& line) {
  const std::string out = line + "\r\n";
  return ::send(kPlainFd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

// The longest reason a status line carries.
constexpr std::size_t kMaxReason = 200;

// The first error of OpenSSL's queue in words (the queue is emptied).
std::string OpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsAddress(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The context of the mode: TLS 1.2 or later; "verify" trusts the
// authorities of the CA location and nothing else.
std::optional<std::string> Configure(SSL_CTX* context, const Call& call) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A server that drops the connection without close_notify has still
  // ended the session: the SMTP dialogue says whether the message went.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (call.mode != Mode::kVerify) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return std::nullopt;
  }
  struct stat info {};
  if (::stat(call.ca_location.c_str(), &info) != 0) {
    return "cannot read the CA location " + call.ca_location + ": " + std::strerror(errno);
  }
  const bool folder = S_ISDIR(info.st_mode);
  if (SSL_CTX_load_verify_locations(context, folder ? nullptr : call.ca_location.c_str(),
                                    folder ? call.ca_location.c_str() : nullptr) != 1) {
    return "cannot load the CA location " + call.ca_location + ": " + OpenSslError("unknown");
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

// The name (or address) to verify and to indicate.
std::optional<std::string> Name(SSL* ssl, const Call& call) {
  const bool address = IsAddress(call.server_name);
  if (!address && SSL_set_tlsext_host_name(ssl, call.server_name.c_str()) != 1) {
    return "bad server name";
  }
  if (call.mode != Mode::kVerify) return std::nullopt;
  const int named =
      address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), call.server_name.c_str())
              : SSL_set1_host(ssl, call.server_name.c_str());
  if (named != 1) return "bad server name";
  return std::nullopt;
}

// Why a handshake failed: the verification's result when that was it.
std::string HandshakeFailure(SSL* ssl, int error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate not accepted: ") + X509_verify_cert_error_string(verified);
  }
  if (error == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    return errno != 0 ? std::string("handshake: ") + std::strerror(errno)
                      : "handshake: connection closed by the server";
  }
  return "handshake: " + OpenSslError("failed");
}

// The handshake, each wait bounded by what is left of the limit.
std::optional<std::string> Handshake(SSL* ssl, Millis limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    errno = 0;
    const int done = SSL_connect(ssl);
    if (done == 1) return std::nullopt;
    const int error = SSL_get_error(ssl, done);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return HandshakeFailure(ssl, error);
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    pollfd entry{kNetworkFd, events, 0};
    const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
    if (ready == 0) return "handshake: timed out";
    if (ready < 0 && errno != EINTR) return std::string("handshake: ") + std::strerror(errno);
  }
}

bool MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int Fail(const std::string& reason) {
  // One line, as the status must be.
  (void)WriteStatus("FAIL " + text::Printable(reason, kMaxReason));
  return 1;
}

int Run(const Call& call) {
  if (!MakeNonBlocking(kNetworkFd) || !MakeNonBlocking(kPlainFd)) {
    return Fail("descriptors 3 and 4 are not the connection and the relay's pair");
  }
  Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return Fail("no TLS context: " + OpenSslError("out of memory"));
  if (auto failed = Configure(context.get(), call)) return Fail(*failed);
  Connection ssl(SSL_new(context.get()), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), kNetworkFd) != 1) {
    return Fail("no TLS connection: " + OpenSslError("out of memory"));
  }
  if (auto failed = Name(ssl.get(), call)) return Fail(*failed);
  if (auto failed = Handshake(ssl.get(), call.handshake_limit)) return Fail(*failed);
  if (!WriteStatus(std::string("OK ") + SSL_get_version(ssl.get()) + " " +
                   SSL_get_cipher_name(ssl.get()))) {
    return 1;
  }
  switch (Proxy(ssl.get(), kNetworkFd, kPlainFd, call.idle_limit)) {
    case ProxyEnd::kRelayClosed:
    case ProxyEnd::kServerClosed:
      return 0;
    case ProxyEnd::kIdle:
    case ProxyEnd::kFailed:
      break;
  }
  return 1;
}

}  // namespace
}  // namespace tls

int main(int argc, char** argv) {
  // A side that has gone is a failed write, not a signal that ends us.
  ::signal(SIGPIPE, SIG_IGN);
  const auto call = tls::ParseCall(argc, argv);
  if (!call) {
    std::fputs(
        "usage: quorvel-tls may|encrypt|verify SERVER-NAME HANDSHAKE-MS IDLE-MS CA-LOCATION\n"
        "(started by quorvel.cgi: descriptor 3 the mail server's connection, 4 the relay's)\n",
        stderr);
    return 2;
  }
  return tls::Run(*call);
}
