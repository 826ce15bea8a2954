#pragma once
// What a request to the web page means, without the HTTP stream: the checks
// (Host, Origin, session), then the route (web_server.h lists them). The
// frame (web_server.cpp) reads the request into a WebRequest, writes the
// WebReply with the security headers, and turns a reply marked eventStream
// into the event stream itself.
//
// Threading: the node loop only.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/async.h"
#include "util/language.h"
#include "web/web_address.h"

namespace vex {

class NodeCommands;
class WebPassword;
class WebSessions;
struct WebCounters;

struct WebRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query
    std::string host;
    std::optional<std::string> origin;
    std::optional<std::string> cookie;
    std::optional<std::string> authorization;
    std::optional<std::string> acceptLanguage;  // decides the language of every text in the answer
    std::optional<std::string> fetchSite;       // Sec-Fetch-Site, Sec-Fetch-Mode, Sec-Fetch-Dest
    std::optional<std::string> fetchMode;
    std::optional<std::string> fetchDest;
    std::string contentType;
    std::string body;
};

struct WebReply {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie, Location
    // The request proved who sent it (a live session, a login, the /metrics
    // token): its connection is never closed to make room for another.
    bool authenticated = false;
    // The stream of events, for this session (the frame writes it).
    bool eventStream = false;
    std::string sessionToken;
};

class WebRoutes {
public:
    // All must outlive the routes. metricsToken: the kept digest of the
    // read-only token for /metrics (web_metrics.h), if one was issued.
    WebRoutes(NodeCommands& commands, WebSessions& sessions, WebPassword& password, const WebAddress& listen,
              const WebCounters& counters, const std::optional<std::string>& metricsToken);

    Task<WebReply> handle(const WebRequest& request);

    // The commands the page may run: the control socket's, less those that
    // stop the node or only make sense on a socket.
    static bool pageMayRun(const std::string& command);
    // The route a path counts under in the request figures: the API's paths,
    // "page" for the page's files, "other" for anything else.
    static std::string routeLabel(std::string_view path);

private:
    WebReply _login(const WebRequest& request, Language language);
    Task<WebReply> _passwordLogin(const WebRequest& request, Language language);
    WebReply _loginNeeded(unsigned status, const std::string& problem, Language language);
    WebReply _sessionStarted(const std::string& session, Language language);
    Task<WebReply> _command(const WebRequest& request, Language language);
    Task<WebReply> _qr(Language language);
    WebReply _texts(Language language);
    Task<WebReply> _metrics();
    WebReply _logout(const std::string& session, Language language);
    Task<WebReply> _inSession(const WebRequest& request, const std::string& session, Language language);

    NodeCommands& _commands;
    WebSessions& _sessions;
    WebPassword& _password;
    const WebAddress& _listen;
    const WebCounters& _counters;
    const std::optional<std::string>& _metricsToken;
};

// The headers every answer carries, whatever its status.
const std::vector<std::pair<std::string, std::string>>& webSecurityHeaders();

}  // namespace vex
