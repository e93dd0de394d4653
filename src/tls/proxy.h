// The data phase of quorvel-tls: bytes between the relay's plaintext side
// and the TLS connection to the mail server, both ways.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

namespace tls {

// The descriptors' roles (inherited from the relay, see main.cc).
inline constexpr int kNetworkFd = 3;
inline constexpr int kPlainFd = 4;

enum class ProxyEnd {
  kRelayClosed,   // the relay closed its side: the TLS session was shut down
  kServerClosed,  // the server ended the TLS session or closed the connection
  kIdle,          // nothing moved either way for the idle limit
  kFailed,        // a read, write or TLS failure
};

// Moves bytes until one side closes, a failure, or `idle` passes with
// nothing moved. Both descriptors must be non-blocking; every wait is a
// poll bounded by `idle`.
[[nodiscard]] ProxyEnd Proxy(SSL* ssl, int network_fd, int plain_fd,
                             std::chrono::milliseconds idle);

}  // namespace tls
