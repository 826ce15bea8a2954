#pragma once
// Client-side TLS for the relay and the discovery registry: peers are
// verified against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured, so a test can trust its own CA) and must present a
// certificate for the host name or IP address that was dialled.
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace vex {

// A fresh client context: TLS 1.2 or newer, peer verification on.
boost::asio::ssl::context makeTlsClientContext();

// Before the handshake: sets SNI (names only) and the expected peer identity
// (host name or IP literal; IPv6 with or without brackets). Throws StateError
// when OpenSSL refuses the value.
void expectTlsPeer(SSL* ssl, const std::string& host);

}  // namespace vex
