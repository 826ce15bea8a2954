#pragma once
// The addresses of this computer's network interfaces that a phone on the
// same network could reach it at.
#include <string>
#include <vector>

namespace vex {

// IPv4 and, with withIpv6, IPv6 address texts, without loopback and
// link-local ones, interface by interface in the order the system reports
// them. Empty when the system cannot list its interfaces.
std::vector<std::string> interfaceAddresses(bool withIpv6);

}  // namespace vex
