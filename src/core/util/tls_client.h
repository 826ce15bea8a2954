#pragma once
// Client-side TLS for every peer the node dials (the relay, the discovery
// registry, an S3 store): peers are verified against the system trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured, so a test can trust its own
// CA) and must present a certificate for the host name or IP address that
// was dialled.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "util/async.h"

namespace vex {

// A fresh client context: TLS 1.2 or newer, peer verification on.
boost::asio::ssl::context makeTlsClientContext();

// Before the handshake: sets SNI (names only) and the expected peer identity
// (host name or IP literal; IPv6 with or without brackets). Throws StateError
// when OpenSSL refuses the value.
void expectTlsPeer(SSL* ssl, const std::string& host);

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

struct TlsConnectLimits {
    // Name resolution and the TCP connection end by then.
    std::chrono::steady_clock::time_point connectBy;
    // The handshake's limit, counted from the connection; absent: connectBy as well.
    std::optional<std::chrono::steady_clock::duration> handshakeWithin;
};

// The one way the node opens a TLS connection (relay and discovery):
// resolves host:port, connects (no Nagle delay), expects the peer to be host
// (expectTlsPeer) and completes the client handshake, each under its limit.
// The handshake's expiry stays armed on the stream when this returns.
// Throws boost::system::system_error (beast::error::timeout when a limit
// passed), or StateError from expectTlsPeer.
Task<void> connectTls(TlsStream& stream, const std::string& host, const std::string& port, TlsConnectLimits limits);

}  // namespace vex
