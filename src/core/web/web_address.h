#pragma once
// Where the web page listens: an IP address and a port, or off. Parsed once
// at the edge (the command line, the settings file) and carried typed.
// Text forms: "127.0.0.1:7346", "[::1]:7346", "off".
//
// Pure, except loadWebAddress and saveWebAddress, which read and write the
// "web_address" key of the settings file (PreferencesStore's errors pass through).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace vex {

class PreferencesStore;

struct WebAddress {
    static constexpr std::uint16_t kDefaultPort = 7346;

    boost::asio::ip::address ip;
    std::uint16_t port = kDefaultPort;

    static WebAddress defaults();  // 127.0.0.1:7346

    // Only the loopback addresses keep the page on this computer.
    bool isLoopback() const { return ip.is_loopback(); }
    // "127.0.0.1:7346" or "[::1]:7346": also what a browser sends as Host.
    std::string hostPort() const;
    // Only the loopback addresses keep the page on this computer; every other
    // address is served over HTTPS.
    bool secure() const { return !isLoopback(); }
    // "http://127.0.0.1:7346", or https:// on other addresses.
    std::string origin() const;
    bool operator==(const WebAddress&) const = default;
};

// nullopt with the Russian reason in *problem for a text that is neither
// "off" nor ADDR:PORT with an IP address and a port of 1024..65535; a value
// holding nullopt for "off".
std::optional<std::optional<WebAddress>> parseWebAddress(std::string_view text, std::string* problem);

// The saved choice: defaults() when nothing is saved; a saved text that does
// not parse counts as the defaults too (the settings file is hand-editable).
std::optional<WebAddress> loadWebAddress(const PreferencesStore& store);
void saveWebAddress(PreferencesStore& store, const std::optional<WebAddress>& address);

}  // namespace vex
