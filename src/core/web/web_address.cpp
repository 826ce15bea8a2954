/*
 * Converts the web page's address between its text form and a typed value, and keeps it in the
 * preferences as that same text. Saving writes what hostPort builds and loading reads it back
 * through parseWebAddress, so the two must agree on the format.
 */
#include "web/web_address.h"

#include <charconv>

#include "models/app_settings.h"
#include "services/preferences_store.h"

namespace vex {
namespace {

constexpr const char* kWebAddressKey = "web_address";

}  // namespace

WebAddress WebAddress::defaults() { return WebAddress{boost::asio::ip::make_address_v4("127.0.0.1"), kDefaultPort}; }

std::string WebAddress::hostPort() const {
    // The brackets keep an IPv6 address's own colons apart from the one before the port.
    const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return host + ":" + std::to_string(port);
}

std::string WebAddress::origin() const { return (secure() ? "https://" : "http://") + hostPort(); }

// The outer optional tells whether the text was understood, the inner one whether the page is on.
std::optional<std::optional<WebAddress>> parseWebAddress(std::string_view text, std::string* problem) {
    auto refuse = [&](const std::string& why) -> std::optional<std::optional<WebAddress>> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    if (text == "off") return std::optional<WebAddress>();
    // The last colon is the separator, so "[::1]:7346" splits into "[::1]" and "7346".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return refuse(translate("адрес веб-страницы пишется как АДРЕС:ПОРТ (например, 127.0.0.1:7346) или off"));
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return refuse(fillIn(translate("не IP-адрес: %1"), {std::string(host)}));
    int port = 0;
    const auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit without an error, so "7346x" is
    // caught only by comparing end. The range check must precede the cast below, which would cut a
    // larger number to 16 bits.
    if (pec != std::errc() || end != portText.data() + portText.size() || !AppSettings::isUsablePort(port))
        return refuse(fillIn(translate("порт веб-страницы должен быть целым числом от 1024 до 65535: %1"),
                             {std::string(portText)}));
    return std::optional<WebAddress>(WebAddress{ip, static_cast<std::uint16_t>(port)});
}

std::optional<WebAddress> loadWebAddress(const PreferencesStore& store) {
    const auto saved = store.getString(kWebAddressKey);
    if (!saved) return WebAddress::defaults();
    auto parsed = parseWebAddress(*saved, nullptr);
    // A saved "off" parses to an outer value holding nullopt and is returned as such; only a text
    // that failed to parse becomes the defaults.
    return parsed ? *parsed : WebAddress::defaults();
}

void saveWebAddress(PreferencesStore& store, const std::optional<WebAddress>& address) {
    // Off is written out as a word because a missing key would load as the defaults and turn the
    // page on.
    store.setString(kWebAddressKey, address ? address->hostPort() : "off");
}

}  // namespace vex
