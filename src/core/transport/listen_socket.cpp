/*
 * Opens the server's listening socket and names the peers of accepted ones. The choice between
 * dual-stack and plain binding rests on a probe whose result is kept for the life of the process.
 */
#include "transport/listen_socket.h"

#include <boost/asio/ip/v6_only.hpp>

namespace vex {

using tcp = boost::asio::ip::tcp;

bool dualStackAvailable() {
    static const bool available = [] {
        boost::asio::io_context io;
        tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(tcp::v6(), ec);
        if (ec) return false;
        probe.set_option(boost::asio::ip::v6_only(false), ec);
        if (ec) return false;
        // Port 0 lets the system pick a free port, so the probe cannot collide with the configured
        // one.
        probe.bind(tcp::endpoint(boost::asio::ip::address_v6::any(), 0), ec);
        return !ec;
    }();
    return available;
}

void openListener(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
    // Throws for anything but a literal IP address, host names included.
    const auto address = boost::asio::ip::make_address(host);
    const bool dualStack = address == boost::asio::ip::address_v4::any() && dualStackAvailable();
    const tcp::endpoint endpoint(dualStack ? boost::asio::ip::address(boost::asio::ip::address_v6::any()) : address,
                                 port);
    acceptor.open(endpoint.protocol());
    // This option has to be set after open and before bind.
    if (dualStack) acceptor.set_option(boost::asio::ip::v6_only(false));
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

std::string remoteAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // On a dual-stack socket an IPv4 peer appears in its IPv4-mapped IPv6 form.
    return ec ? std::string() : remote.address().to_string();
}

}  // namespace vex
