#pragma once
// Who may use the web page: one-time login links and the sessions they start.
//
// A link's token is single use and expires after kLoginLinkLifetime. Redeeming
// it starts a session whose token the browser keeps in a cookie; a session
// ends when it is unused for kSessionIdle, kSessionLifetime after it began,
// or at log-out. Tokens are 32 random bytes (URL-safe base64); only their
// SHA-256 is kept, so a lookup reveals nothing through its timing. Beyond
// kMaxLoginLinks or kMaxSessions the oldest link, or the least recently used
// session, is dropped.
//
// Threading: the node loop only. The clock is injected for tests.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vex {

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit WebSessions(Now now = &Clock::now);

    // A fresh one-time login token.
    std::string issueLink();
    // The new session's token, or nullopt for a link unknown, used or expired.
    std::optional<std::string> redeem(std::string_view linkToken);
    // A new session's token, for a person who gave the password.
    std::string begin();
    // Whether the session is alive; a live one counts as used now.
    bool touch(std::string_view sessionToken);
    // Whether the session is alive, without counting as a use (an event stream checking on itself).
    bool alive(std::string_view sessionToken) const;
    void end(std::string_view sessionToken);
    std::size_t sessionCount() const { return _sessions.size(); }

private:
    struct Session {
        Clock::time_point began;
        Clock::time_point lastUsed;
    };
    bool _alive(const Session& s, Clock::time_point now) const;
    void _prune(Clock::time_point now);

    Now _now;
    std::map<std::string, Clock::time_point> _links;  // token digest → expiry
    std::map<std::string, Session> _sessions;         // token digest → session
};

}  // namespace vex
