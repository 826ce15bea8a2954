/*
 * Judges a request by its header texts and picks single values out of cookies, queries and form
 * bodies. The checks build on each other: the private-read check uses the origin check, which
 * accepts an origin only together with a Host that passes the host check. The value readers share
 * one loop: cut an item off at the separator, shorten the remaining view, and return the first
 * item whose name matches exactly.
 */
#include "web/web_request_checks.h"

#include <cstdlib>

#include "util/ascii.h"

namespace vex {
namespace {

bool sameTextIgnoringCase(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

std::string_view trimmedSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

// The port has to be part of host: on port 8443 "LOCALHOST:8443" passes and "localhost" alone does
// not.
bool webHostAllowed(std::string_view host, const WebAddress& listen) {
    const std::string port = ":" + std::to_string(listen.port);
    if (sameTextIgnoringCase(host, listen.hostPort()) || sameTextIgnoringCase(host, "localhost" + port)) return true;
    if (!listen.ip.is_unspecified()) return false;
    // A wildcard listener: an address literal cannot be rebound, a name can.
    std::string problem;
    // The parsed address is written out again and compared with the header, so a Host that parses
    // but is spelled differently from hostPort() is refused.
    const auto parsed = parseWebAddress(host, &problem);
    return parsed && *parsed && (*parsed)->port == listen.port && (*parsed)->hostPort() == asciiLower(host);
}

bool webOriginAllowed(std::optional<std::string_view> origin, std::string_view host, const WebAddress& listen) {
    if (!origin || !webHostAllowed(host, listen)) return false;
    const std::string expected = (listen.secure() ? "https://" : "http://") + std::string(host);
    return sameTextIgnoringCase(*origin, expected);
}

// A wrong Origin refuses at once, whatever the other headers say. For a cross-site request, mode
// "navigate" with destination "document" passes, while "navigate" with "iframe" does not.
bool webPrivateReadAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> fetchSite,
                           std::optional<std::string_view> fetchMode, std::optional<std::string_view> fetchDest,
                           std::string_view host, const WebAddress& listen) {
    if (origin && !webOriginAllowed(origin, host, listen)) return false;
    if (!fetchSite) return true;
    if (sameTextIgnoringCase(*fetchSite, "same-origin") || sameTextIgnoringCase(*fetchSite, "none")) return true;
    // A top-level navigation only: a frame is a navigation too, but one another page controls.
    return fetchMode && sameTextIgnoringCase(*fetchMode, "navigate") && fetchDest &&
           sameTextIgnoringCase(*fetchDest, "document");
}

std::string webSessionCookieName(const WebAddress& listen) { return "vex_session_" + std::to_string(listen.port); }

// For b in "a=1; b=2" the first round cuts off "a=1" and leaves " b=2", whose leading space is
// trimmed before the names are compared. The value may itself contain "=", as the pair is split at
// the first one.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        const std::string_view pair = trimmedSpaces(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// The field's name is compared as sent, without decoding; only the value is decoded.
std::optional<std::string> formValue(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        const std::string_view encoded = pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            const char c = encoded[i];
            if (c == '+') {
                value += ' ';
            } else if (c == '%') {
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                // Both digits must lie inside the value: "%4" is refused here, "%41" goes on and
                // gives "A".
                if (i + 2 >= encoded.size()) return std::nullopt;
                const int hi = hex(encoded[i + 1]), lo = hex(encoded[i + 2]);
                if (hi < 0 || lo < 0) return std::nullopt;
                // One escape gives one byte, D0 being 13 * 16 + 0 = 208, so a UTF-8 letter is put
                // together from several escapes. The loop's own ++i then steps past the last
                // digit.
                value += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                value += c;
            }
        }
        return value;
    }
    return std::nullopt;
}

// Without a "?" find returns npos, and substr then gives the whole target.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// "/login?t=abc" gives "abc" for t. A parameter without "=" is passed over, while "t=" gives an
// empty value, not nullopt.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

Language webLanguage(const std::optional<std::string>& acceptLanguage) {
    if (!acceptLanguage) return Language::Russian;
    // "ru-RU,ru;q=0.9,en;q=0.8": the tag with the highest weight, the first of equals.
    std::string_view rest = *acceptLanguage;
    std::string_view best;
    // Starting at 0 and requiring a greater weight leaves out tags with q=0 and keeps the earlier
    // of two equals. A weight atof cannot read counts as 0 too.
    double bestWeight = 0;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto semicolon = item.find(';');
        std::string_view tag = item.substr(0, semicolon);
        double weight = 1;
        if (semicolon != std::string_view::npos) {
            const auto q = item.find("q=", semicolon);
            if (q != std::string_view::npos) weight = std::atof(std::string(item.substr(q + 2)).c_str());
        }
        while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
        while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
        if (!tag.empty() && weight > bestWeight) {
            best = tag;
            bestWeight = weight;
        }
    }
    // The third character must be a separator, so "en_US" is English but "eng" is not. An empty
    // best, from a header without a usable tag, gives Russian.
    const bool english =
        (best.size() == 2 || (best.size() > 2 && (best[2] == '-' || best[2] == '_'))) && asciiLower(best.substr(0, 2)) == "en";
    return english ? Language::English : Language::Russian;
}

}  // namespace vex
