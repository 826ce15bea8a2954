#pragma once
// Where the server listens. The configured host "0.0.0.0" (every IPv4
// interface) is served as "::" with IPV6_V6ONLY off, so that the same socket
// answers on every IPv4 and IPv6 address the phone may be given; on a system
// without IPv6 it falls back to IPv4 alone. Any other host is bound as it is.
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vex {

// Whether an IPv6 socket that also accepts IPv4 can be made here (checked
// once per process).
bool dualStackAvailable();

// Opens, binds and starts listening (SO_REUSEADDR on). Throws
// boost::system::system_error on failure (the port in use, no permission).
void openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::uint16_t port);

// The address a connection comes from, as the admission counts it; empty
// when it cannot be asked.
std::string remoteAddress(const boost::asio::ip::tcp::socket& socket);

}  // namespace vex
