/*
 * Walks the system's list of interface addresses once and collects those that pass the filters as
 * text.
 */
#include "util/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>

namespace vex {

std::vector<std::string> interfaceAddresses(bool withIpv6) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface may have no address at all, so the pointer is checked before its family is
        // read.
        if (!ifa->ifa_addr || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
            // In host order the first octet is in the top bits, so 169.254.x.y shifted right by 16
            // gives 0xA9FE.
            std::uint32_t host = ntohl(a->sin_addr.s_addr);
            if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            if (!withIpv6) continue;
            auto* a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    // The list was allocated by getifaddrs and is freed here; out holds its own copies of the
    // texts.
    freeifaddrs(list);
    return out;
}

}  // namespace vex
