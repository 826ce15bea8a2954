#pragma once
// The web page's listener: HTTP on its own address next to the control
// socket, on the node loop. It serves the embedded page (web_assets.h), runs
// the node's commands through the same table as the control socket
// (NodeCommands), and streams the node's events to the page (Server-Sent
// Events, a comment line every kKeepAliveEvery while idle).
//
// Routes, every one behind a session except the login link:
//   GET  /login?t=TOKEN   redeems a one-time link (web_sessions.h), sets the cookie
//   POST /login           the password form (web_password.h), sets the cookie
//   GET  / and the page's files
//   POST /api/command     {"cmd":"approve","args":["ID"]} →
//                         {"ok":true,"result":...} or {"ok":false,"refused":bool,"message":"..."}
//   GET  /api/qr.svg      the current pairing code's QR (404 without one)
//   GET  /api/events      the event stream (event "node", data nodeEventJson)
//   GET  /metrics         the node's figures (web_metrics.h); also with the read-only token
//   POST /logout          ends the session
// Before routing, Host and (on POST) Origin are checked (web_request_checks.h).
// Every answer carries the security headers (a Content-Security-Policy that
// allows no inline script and no framing) and no CORS header. Failures are
// answered in words; nothing reaches the browser as a 500 with internals.
//
// A listener that cannot start never stops the node: the reason is logged
// and webStatus() tells it in words.
//
// Threading: every call on the node loop.
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "control/web_page_control.h"
#include "util/async.h"
#include "services/preferences_store.h"
#include "web/web_address.h"

namespace vex {

class NodeCommands;
class StorageService;

class WebServer : public WebPageControl {
public:
    // service and commands must outlive the server.
    WebServer(asio::io_context& io, StorageService& service, NodeCommands& commands);
    ~WebServer() override;
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on address, or stays off for nullopt. Never throws: a failure
    // (the port taken, the address missing) is kept for webStatus. settings:
    // where the /metrics token's digest is kept.
    void start(const std::optional<WebAddress>& address, const PreferencesStore& settings);
    // Stops accepting and closes every connection and event stream.
    Task<void> close();

    WebPageStatus webStatus(Language language = currentLanguage()) const override;
    boost::json::value issueLoginLink() override;
    boost::json::value issueMetricsToken() override;
    Task<boost::json::value> changePassword(std::optional<std::string> password) override;

    struct Shared;

private:
    // Stops accepting, leaves the event hub and closes every connection.
    void _closeAll();
    Task<void> _acceptLoop();
    // CommandRefused while the page is off or its listener failed.
    void _requireRunning() const;
    // The page's origin as a browser reaches it: the listen address, or on a
    // wildcard address the computer's first network address.
    std::string _reachableOrigin() const;

    asio::io_context& _io;
    std::shared_ptr<Shared> _shared;
};

}  // namespace vex
