#pragma once
// The web page's listener as the command table sees it: where the page is,
// for "status", a one-time login link, for "web", and the read-only token
// of its /metrics, for "web-token", and its password, for "web-password". web/web_server.h
// implements it; the table works without one (no page: "web" is refused).
//
// Threading: the node loop only.
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/async.h"
#include "util/language.h"

namespace vex {

class AnswerFields;

// Where the page is, as "status" and "view" carry it under "web".
struct WebPageStatus {
    enum class State { off, running, failed };
    State state = State::off;
    std::optional<std::string> address;      // "127.0.0.1:7346" unless off
    std::optional<std::string> url;          // what a browser opens, unless off
    std::optional<std::string> problem;      // why it failed, in words
    bool password = false;                   // a password opens it too
    std::optional<std::string> fingerprint;  // SHA-256 of its HTTPS certificate, off loopback
};
// {"state":"off"|"running"|"failed","address","url","problem","password","fingerprint"}, absent values null.
boost::json::object webPageStatusJson(const WebPageStatus& status);
WebPageStatus webPageStatusFromJson(const AnswerFields& fields);

class WebPageControl {
public:
    virtual ~WebPageControl() = default;
    // Its texts (problem) in that language.
    virtual WebPageStatus webStatus(Language language = currentLanguage()) const = 0;
    // {"url","login_url","minutes"}: a fresh single-use link valid for minutes.
    // Throws CommandRefused while the page is off or its listener failed.
    virtual boost::json::value issueLoginLink() = 0;
    // {"token","metrics_url"}: a new read-only token for the page's /metrics,
    // which replaces the one before. Throws CommandRefused as issueLoginLink does.
    virtual boost::json::value issueMetricsToken() = 0;
    // {"password":bool}: sets the page's password, or removes it (nullopt).
    // ArgumentError for a password that is too short.
    virtual Task<boost::json::value> changePassword(std::optional<std::string> password) = 0;
};

}  // namespace vex
