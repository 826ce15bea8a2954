#pragma once
// The checks every request to the web page passes before anything else, as
// pure functions of its header values.
//
//  - Host must name the page as the browser reached it: the listen address
//    with its port, or "localhost" with the port; on a wildcard address (all
//    of this computer's addresses) any IP address with the port. Any other
//    name is a DNS rebinding attempt (a foreign name resolved to this
//    address) or a mistake.
//  - Origin must be the page's own origin (https:// where the page is
//    served over HTTPS) on every request that changes
//    anything, so another site cannot make the browser send one. A missing
//    Origin is refused as well: every browser that runs the page sends it.
//  - A GET that returns private data (the event stream, the QR, /metrics
//    with a session) must come from the page itself or be a top-level
//    navigation: an Origin, where sent, must be the page's own, and
//    Sec-Fetch-Site, where sent, must be "same-origin" or "none" (typed or
//    bookmarked), unless it is a top-level navigation (Sec-Fetch-Mode
//    "navigate" and Sec-Fetch-Dest "document"). A page on another
//    port of the same host is same-site, not same-origin, and is refused.
//    Clients that send neither header (curl, monitoring) are let through:
//    the cookie or token is what they must have.
//  - The session cookie is named after the port, since browsers share
//    cookies between the ports of one host.
#include <optional>
#include <string>
#include <string_view>

#include "web/web_address.h"

#include "util/language.h"

namespace vex {

bool webHostAllowed(std::string_view host, const WebAddress& listen);
bool webOriginAllowed(std::optional<std::string_view> origin, std::string_view host, const WebAddress& listen);

bool webPrivateReadAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> fetchSite,
                           std::optional<std::string_view> fetchMode, std::optional<std::string_view> fetchDest,
                           std::string_view host, const WebAddress& listen);

std::string webSessionCookieName(const WebAddress& listen);
// The value of the cookie called name in a Cookie header, if present.
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);
// The value of a query parameter (no percent-decoding: the page's tokens are URL-safe).
std::optional<std::string> queryValue(std::string_view target, std::string_view name);
// The value of a field of an HTML form's body (application/x-www-form-urlencoded),
// percent-decoded with "+" as a space; nullopt when missing or badly encoded.
std::optional<std::string> formValue(std::string_view body, std::string_view name);
// The target's path, without the query.
std::string_view targetPath(std::string_view target);

// The language a browser asks for in its Accept-Language header: English
// when its most wanted language is English ("en", "en-GB"), Russian for any
// other and without the header.
Language webLanguage(const std::optional<std::string>& acceptLanguage);

}  // namespace vex
