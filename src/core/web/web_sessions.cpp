/*
 * Keeps one-time login links and browser sessions in two maps keyed by token digest, and hands the
 * plain token to the caller just once, when it is made. Redeeming a link erases it and goes on to
 * begin(), which opens the session; touch() then renews that session on use, while alive() only
 * looks. Making or redeeming a link and opening a session first drop expired entries from both
 * maps, so the size limits are measured on live entries.
 */
#include "web/web_sessions.h"

#include <algorithm>

#include "util/base64.h"
#include "util/bytes.h"
#include "util/crypto.h"
#include "web/web_limits.h"

namespace vex {
namespace {

std::string newWebToken() { return base64UrlEncode(crypto::randomBytes(32), false); }
std::string webTokenDigest(std::string_view token) { return crypto::sha256Hex(asBytes(token)); }

}  // namespace

WebSessions::WebSessions(Now now) : _now(std::move(now)) {}

// Both limits must hold, so steady use cannot carry a session past its lifetime. A session exactly
// at a limit is already dead.
bool WebSessions::_alive(const Session& s, Clock::time_point now) const {
    return now < s.lastUsed + web_limits::kSessionIdle && now < s.began + web_limits::kSessionLifetime;
}

void WebSessions::_prune(Clock::time_point now) {
    std::erase_if(_links, [&](const auto& entry) { return entry.second <= now; });
    std::erase_if(_sessions, [&](const auto& entry) { return !_alive(entry.second, now); });
}

std::string WebSessions::issueLink() {
    const auto now = _now();
    _prune(now);
    // Leaves room for one more: with a limit of 5 and 5 live links, the one expiring soonest goes
    // and the new one makes 5 again. The limit must be at least 1, since an empty map has no
    // oldest entry.
    while (_links.size() >= web_limits::kMaxLoginLinks) {
        auto oldest = std::min_element(_links.begin(), _links.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        _links.erase(oldest);
    }
    std::string token = newWebToken();
    _links[webTokenDigest(token)] = now + web_limits::kLoginLinkLifetime;
    return token;
}

std::optional<std::string> WebSessions::redeem(std::string_view linkToken) {
    const auto now = _now();
    _prune(now);
    const auto link = _links.find(webTokenDigest(linkToken));
    if (link == _links.end()) return std::nullopt;
    _links.erase(link);  // single use, whatever follows
    return begin();
}

std::string WebSessions::begin() {
    const auto now = _now();
    _prune(now);
    while (_sessions.size() >= web_limits::kMaxSessions) {
        auto idlest = std::min_element(_sessions.begin(), _sessions.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsed < b.second.lastUsed;
        });
        _sessions.erase(idlest);
    }
    std::string token = newWebToken();
    _sessions[webTokenDigest(token)] = Session{now, now};
    return token;
}

bool WebSessions::touch(std::string_view sessionToken) {
    const auto now = _now();
    const auto it = _sessions.find(webTokenDigest(sessionToken));
    if (it == _sessions.end()) return false;
    // touch() does not prune, so the entry found may have expired; it must be dropped here, not
    // renewed.
    if (!_alive(it->second, now)) {
        _sessions.erase(it);
        return false;
    }
    it->second.lastUsed = now;
    return true;
}

bool WebSessions::alive(std::string_view sessionToken) const {
    const auto it = _sessions.find(webTokenDigest(sessionToken));
    return it != _sessions.end() && _alive(it->second, _now());
}

void WebSessions::end(std::string_view sessionToken) { _sessions.erase(webTokenDigest(sessionToken)); }

}  // namespace vex
