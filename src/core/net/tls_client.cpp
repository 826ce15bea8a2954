/*
 * Builds a client TLS context that insists on a verified peer, and ties a single connection to the
 * host it dialled. The context is general; the expected identity belongs to one SSL object and has
 * to be set before its handshake.
 */
#include "net/tls_client.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/errors.h"

namespace vex {

namespace ssl = boost::asio::ssl;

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
    // "[::1]" becomes "::1", the form the address parser accepts.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::make_address(bare, ec);
    if (!ec) {
        // IP literals carry no SNI; the certificate must name the address.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) != 1)
            throw StateError("cannot set the expected TLS peer address");
        return;
    }
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) throw StateError("cannot set the TLS server name");
    // SNI only tells the server which name is wanted; this call makes verification compare the
    // certificate with it.
    if (SSL_set1_host(ssl, bare.c_str()) != 1) throw StateError("cannot set the expected TLS peer name");
}

}  // namespace vex
