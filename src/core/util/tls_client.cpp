/*
 * Opens verified TLS connections in a fixed order: resolve, connect, set the expected peer, shake
 * hands. The context demands a chain to a trusted root, and expectTlsPeer ties the certificate to
 * the dialled host, which a valid chain alone does not do; a connection needs both. The awaits
 * yield error codes, which connectTls turns into exceptions.
 */
#include "util/tls_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/errors.h"
#include "util/tupled.h"

namespace vex {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

ssl::context makeTlsClientContext() {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
}

void expectTlsPeer(SSL* ssl, const std::string& host) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(bare, ec);
    // No error means an IP literal: "[::1]" was bared to "::1" above, as the address parser takes
    // no brackets.
    if (!ec) {
        // IP literals carry no SNI; the certificate must name the address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) != 1)
            throw StateError("cannot set the expected TLS peer address");
        return;
    }
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) throw StateError("cannot set the TLS server name");
    if (SSL_set1_host(ssl, bare.c_str()) != 1) throw StateError("cannot set the expected TLS peer name");
}

Task<void> connectTls(TlsStream& stream, const std::string& host, const std::string& port, TlsConnectLimits limits) {
    const auto executor = stream.get_executor();
    const auto fail = [](const boost::system::error_code& ec) { throw boost::system::system_error(ec); };

    // The resolver has no deadline of its own; a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer resolveLimit(executor, limits.connectBy);
    // The handler holds the resolver weakly because it can run after connectTls has let go of it;
    // a cancelled timer passes an error, and then nothing is cancelled.
    resolveLimit.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const boost::system::error_code& ec) {
        if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [rec, endpoints] = co_await resolver->async_resolve(host, port, tupled);
    resolveLimit.cancel();
    resolver.reset();
    // The timer's cancel ends the resolution as aborted; it is reported as a timeout, the code the
    // socket's own limits give.
    if (rec == asio::error::operation_aborted) fail(boost::beast::error::timeout);
    if (rec) fail(rec);

    boost::beast::tcp_stream& socket = stream.next_layer();
    // An answer can arrive just as the limit passes, too late for the cancel to matter.
    if (std::chrono::steady_clock::now() >= limits.connectBy) fail(boost::beast::error::timeout);
    socket.expires_at(limits.connectBy);
    auto [cec, peer] = co_await socket.async_connect(endpoints, tupled);
    if (cec) fail(cec);
    boost::system::error_code nec;
    socket.socket().set_option(tcp::no_delay(true), nec);

    expectTlsPeer(stream.native_handle(), host);
    // A separate handshake limit starts now and may outlast connectBy: with connectBy at second
    // 10, a connection made at second 9 and a limit of 5 seconds, the handshake has until second
    // 14.
    if (limits.handshakeWithin)
        socket.expires_after(*limits.handshakeWithin);
    else
        socket.expires_at(limits.connectBy);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tupled);
    if (hec) fail(hec);
}

}  // namespace vex
