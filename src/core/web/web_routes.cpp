// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "web/web_routes.h"

#include <boost/json.hpp>

#include "control/node_commands.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/crypto.h"
#include "util/display_text.h"
#include "web/qr_svg.h"
#include "web/web_assets.h"
#include "web/web_limits.h"
#include "web/web_metrics.h"
#include "web/web_password.h"
#include "web/web_request_checks.h"
#include "web/web_sessions.h"

namespace vex {
namespace json = boost::json;
namespace {

// Scripts, styles, images and connections come from the page's own origin alone, so inline scripts
// and styles do not run here. frame-ancestors 'none' keeps other pages from showing this one in a
// frame.
constexpr const char* kPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The few pages shown outside a session: plain HTML, no script, one inline
// style allowed by its digest.
constexpr const char* kNoticeStyle =
    "body{background:#071018;color:#F4F7FB;font:15px/1.35 Inter,Roboto,sans-serif;margin:0;padding:48px 16px}"
    "main{max-width:520px;margin:auto;background:#0D1621;border:1px solid rgba(255,255,255,.06);"
    "border-radius:18px;padding:24px}h1{font-size:18px;margin:0 0 12px}p{color:#9AA6B5}"
    "code{color:#F4F7FB}a{color:#8fa0ff}label{display:block;margin:16px 0 6px}"
    "input{font:inherit;color:#F4F7FB;background:#182231;border:1px solid rgba(255,255,255,.06);"
    "border-radius:12px;padding:10px 14px;width:100%;box-sizing:border-box}"
    "button{font:inherit;font-weight:500;margin-top:12px;min-height:44px;padding:0 18px;border-radius:12px;"
    "border:0;background:#425CE5;color:#fff}.problem{color:#FF4D5E}";

// title, text and extraHead go into the HTML as they are, because callers pass markup such as
// links and a form. Text taken from a request must be escaped before it is handed in.
WebReply noticePage(unsigned status, const std::string& title, const std::string& text, Language language,
                    const std::string& extraHead = "") {
    // Made on the first call and kept. The browser hashes the exact text between the style tags,
    // so the digest must cover the same string that is put there; even a space added around
    // kNoticeStyle below would make the browser ignore the style.
    static const std::string csp = [] {
        const auto digest = crypto::sha256(asBytes(kNoticeStyle));
        return std::string("default-src 'none'; style-src 'sha256-") + base64Encode(digest) +
               "'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
    }();
    WebReply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::string("<!doctype html><html lang=\"") + std::string(languageCode(language)) +
                 "\"><head><meta charset=\"utf-8\">"
                 "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">" +
                 extraHead + "<title>" + translate("Личное хранилище", language) + "</title><style>" + kNoticeStyle +
                 "</style></head><body><main><h1>" + title + "</h1><p>" + text + "</p></main></body></html>";
    reply.headers.emplace_back("Content-Security-Policy", csp);
    return reply;
}

WebReply jsonReply(unsigned status, json::object body) {
    WebReply reply;
    reply.status = status;
    reply.contentType = "application/json";
    reply.body = json::serialize(body);
    return reply;
}

// "refused" set to true tells the page that the request was turned away; a command that ran into
// an error is answered with false instead (see _command).
WebReply refusal(unsigned status, const std::string& message) {
    return jsonReply(status, json::object{{"ok", false}, {"refused", true}, {"message", message}});
}

WebReply plain(unsigned status, std::string text) {
    WebReply reply;
    reply.status = status;
    reply.body = std::move(text);
    return reply;
}

// The commands the page may run. A command of the node that is not listed here is turned down by
// _command before it reaches NodeCommands.
constexpr const char* kPageCommands[] = {
    "status", "pair", "requests", "approve", "deny", "peers", "revoke", "pin", "open-pairing",
    "port", "local-only", "audit", "blobs", "stop", "start", "view", "forget-expired-code",
};

}  // namespace

// Built once and returned by reference, valid until the program ends. no-referrer also keeps the
// one-time token in a login link's address from being passed on in a Referer header, and no-store
// keeps answers out of the browser's cache.
const std::vector<std::pair<std::string, std::string>>& webSecurityHeaders() {
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy", kPageCsp},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    };
    return headers;
}

WebRoutes::WebRoutes(NodeCommands& commands, WebSessions& sessions, WebPassword& password, const WebAddress& listen,
                     const WebCounters& counters, const std::optional<std::string>& metricsToken)
    : _commands(commands),
      _sessions(sessions),
      _password(password),
      _listen(listen),
      _counters(counters),
      _metricsToken(metricsToken) {}

// Gives the route label for the request counters. Paths come from the client, so unknown ones all
// become "other"; otherwise every made-up path would add a metric line of its own. The comparison
// is exact, so path must come without its query.
std::string WebRoutes::routeLabel(std::string_view path) {
    for (const char* route :
         {"/", "/login", "/logout", "/api/command", "/api/qr.svg", "/api/texts", "/api/events", "/metrics"})
        if (path == route) return route;
    return findWebAsset(path) ? "page" : "other";
}

bool WebRoutes::pageMayRun(const std::string& command) {
    for (const char* name : kPageCommands)
        if (command == name) return true;
    return false;
}

// The order of the steps matters: Host, method and Origin are checked before the request can
// change anything, then come the routes that work without a session, then the metrics token, and
// last the session cookie. What gets past all of them goes to _inSession.
Task<WebReply> WebRoutes::handle(const WebRequest& request) {
    const Language language = webLanguage(request.acceptLanguage);
    if (!webHostAllowed(request.host, _listen))
        co_return plain(421, fillIn(translate("Неверный заголовок Host: откройте страницу по адресу %1/", language),
                                    {_listen.origin()}));
    const bool get = request.method == "GET";
    // Any method other than GET and POST stops here, HEAD included, so the code below may take
    // "not GET" to mean POST.
    if (!get && request.method != "POST") {
        WebReply reply = plain(405, translate("Метод не поддерживается.", language));
        reply.headers.emplace_back("Allow", "GET, POST");
        co_return reply;
    }
    // Standing before the login routes, this covers a password sent to /login as well as commands
    // and the logout.
    if (!get && !webOriginAllowed(request.origin, request.host, _listen))
        co_return plain(403, translate("Запрос с чужой страницы отклонён.", language));

    const std::string path(targetPath(request.target));
    // Both login routes are handled before the cookie is looked at, since a visitor signing in has
    // no session yet.
    if (path == "/login" && get) co_return _login(request, language);
    if (path == "/login") co_return co_await _passwordLogin(request, language);

    // A monitoring system shows the read-only token instead of a session.
    if (get && path == "/metrics" && request.authorization && request.authorization->rfind("Bearer ", 0) == 0 &&
        metricsTokenMatches(_metricsToken, request.authorization->substr(7))) {
        // "Bearer " has seven characters, so the text from position 7 is the token. The reply is
        // marked authenticated here because it does not pass the end of this method, where session
        // replies are marked.
        WebReply reply = co_await _metrics();
        reply.authenticated = true;
        co_return reply;
    }

    // A metrics request without a matching token gets here too, and can still be answered with a
    // session.
    std::optional<std::string> session;
    if (request.cookie) session = cookieValue(*request.cookie, webSessionCookieName(_listen));
    if (!session || !_sessions.touch(*session)) {
        // Only opening the page itself gets the HTML login page; other requests get JSON with the
        // same 401 status.
        if (get && path == "/") co_return _loginNeeded(401, "", language);
        co_return refusal(401, translate("Сеанс закончился. Войдите снова по ссылке из vex-storage-node web.",
                                         language));
    }
    // The mark says that the request had a valid session, not that it succeeded: a 403 or 404 from
    // _inSession carries it too.
    WebReply reply = co_await _inSession(request, *session, language);
    reply.authenticated = true;
    co_return reply;
}

// handle calls this after touch has accepted the session, so the token is not checked again here.
Task<WebReply> WebRoutes::_inSession(const WebRequest& request, const std::string& session, Language language) {
    const bool get = request.method == "GET";
    const std::string path(targetPath(request.target));
    // Private data goes only to the page itself, never to another page the browser shows.
    if (get && (path == "/api/events" || path == "/api/qr.svg" || path == "/metrics") &&
        !webPrivateReadAllowed(request.origin, request.fetchSite, request.fetchMode, request.fetchDest, request.host,
                               _listen))
        co_return plain(403, translate("Запрос с чужой страницы отклонён.", language));
    if (get) {
        if (path == "/api/events") {
            // This reply has no body: it tells the caller to open an event stream, and passes on
            // the token of the session the stream belongs to.
            WebReply reply;
            reply.eventStream = true;
            reply.sessionToken = session;
            co_return reply;
        }
        if (path == "/api/qr.svg") co_return co_await _qr(language);
        if (path == "/api/texts") co_return _texts(language);
        if (path == "/metrics") co_return co_await _metrics();
        // The page itself, "/", is found here as well. The fixed routes above come first, so an
        // asset with the same path as one of them would not be served.
        if (const WebAsset* asset = findWebAsset(path)) {
            WebReply reply;
            reply.contentType = std::string(asset->contentType);
            reply.body = std::string(asset->body);
            co_return reply;
        }
        co_return plain(404, translate("Нет такой страницы.", language));
    }
    // From here on the method is POST. A GET for /logout is not handled as a logout, so following
    // a link or loading an image cannot end the session.
    if (path == "/api/command") co_return co_await _command(request, language);
    if (path == "/logout") co_return _logout(session, language);
    co_return plain(404, translate("Нет такой страницы.", language));
}

// A missing "t" and a link that redeem does not accept get the same answer. The token is passed on
// as it stands in the address, without percent-decoding.
WebReply WebRoutes::_login(const WebRequest& request, Language language) {
    const auto link = queryValue(request.target, "t");
    const auto session = link ? _sessions.redeem(*link) : std::nullopt;
    if (!session) {
        WebReply reply = noticePage(403, translate("Ссылка недействительна", language),
                                    translate("Ссылка для входа уже использована или устарела (она действует 10 "
                                              "минут). "
                                              "Получите новую: <code>vex-storage-node web</code>",
                                              language),
                                    language);
        return reply;
    }
    return _sessionStarted(*session, language);
}

// Both ways of signing in end here, the one-time link and the password, once the session exists.
WebReply WebRoutes::_sessionStarted(const std::string& session, Language language) {
    // A page rather than a redirect: the browser then asks for "/" from this
    // page, a same-site request that carries the new cookie.
    WebReply reply = noticePage(200, translate("Вход выполнен", language),
                                "<a href=\"/\">" + translate("Открыть страницу хранилища", language) + "</a>", language,
                                "<meta http-equiv=\"refresh\" content=\"0;url=/\">");
    // The session lifetime of 12 h gives Max-Age=43200. A session may end earlier on the node; the
    // browser then still sends the cookie, but touch turns it down.
    const auto maxAge = std::chrono::duration_cast<std::chrono::seconds>(web_limits::kSessionLifetime).count();
    // HttpOnly hides the token from scripts, and SameSite=Strict keeps the cookie off requests
    // started by other sites. Secure is added only over HTTPS, as browsers may drop such a cookie
    // on a plain HTTP page.
    reply.headers.emplace_back("Set-Cookie", webSessionCookieName(_listen) + "=" + session +
                                                 "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                                 std::to_string(maxAge) + (_listen.secure() ? "; Secure" : ""));
    // Set here because handle returns login replies directly, without marking them.
    reply.authenticated = true;
    return reply;
}

// problem is shown only together with the password form; when no password is set it is dropped and
// the page names the one-time link alone.
WebReply WebRoutes::_loginNeeded(unsigned status, const std::string& problem, Language language) {
    std::string text = translate("Войдите по одноразовой ссылке. На компьютере с узлом выполните "
                                 "<code>vex-storage-node web</code> и откройте ссылку, которую она напечатает.",
                                 language);
    if (_password.isSet())
        text += "</p><form method=\"post\" action=\"/login\"><label for=\"password\">" +
                translate("Или введите пароль веб-страницы", language) +
                "</label><input id=\"password\" name=\"password\" type=\"password\" "
                "autocomplete=\"current-password\" required autofocus><button type=\"submit\">" +
                translate("Войти", language) + "</button></form><p class=\"problem\" role=\"alert\">" + problem;
    return noticePage(status, translate("Нужен вход", language), text, language);
}

Task<WebReply> WebRoutes::_passwordLogin(const WebRequest& request, Language language) {
    // Compares the beginning only, so a charset after the type is accepted.
    if (request.contentType.rfind("application/x-www-form-urlencoded", 0) != 0)
        co_return _loginNeeded(400, translate("Пароль не получен.", language), language);
    auto candidate = formValue(request.body, "password");
    // A missing, badly encoded or empty password stops here and does not count as a wrong attempt
    // in WebPassword.
    if (!candidate || candidate->empty())
        co_return _loginNeeded(400, translate("Пароль не получен.", language), language);
    // The answers are HTML pages, not JSON, because the browser shows the result of a form
    // directly.
    switch (co_await _password.check(std::move(*candidate))) {
    case WebPassword::Outcome::accepted:
        co_return _sessionStarted(_sessions.begin(), language);
    case WebPassword::Outcome::wrong:
        co_return _loginNeeded(403, translate("Неверный пароль.", language), language);
    case WebPassword::Outcome::lockedOut:
        co_return _loginNeeded(
            429, translate("Слишком много неверных паролей: вход по паролю закрыт на минуту.", language), language);
    case WebPassword::Outcome::busy:
        co_return _loginNeeded(429, translate("Пароль уже проверяется. Попробуйте ещё раз.", language), language);
    // Without a password kept, the visitor gets the login page, which then has no form.
    case WebPassword::Outcome::notSet:
        break;
    }
    co_return _loginNeeded(403, "", language);
}

// The session is ended on the node first; deleting the cookie alone would leave the token usable
// by anyone who has a copy.
WebReply WebRoutes::_logout(const std::string& session, Language language) {
    _sessions.end(session);
    WebReply reply = noticePage(200, translate("Вы вышли", language),
                                translate("Чтобы войти снова, выполните <code>vex-storage-node web</code>.", language),
                                language);
    // Max-Age=0 makes the browser delete the cookie. It does so only when the name and the path
    // are those the cookie was set with, so keep this in step with _sessionStarted.
    reply.headers.emplace_back("Set-Cookie", webSessionCookieName(_listen) +
                                                 "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                                 (_listen.secure() ? "; Secure" : ""));
    return reply;
}

// Expects a body such as {"cmd":"port","args":["8443"]}. "args" may be left out and then counts as
// empty; other keys are ignored.
Task<WebReply> WebRoutes::_command(const WebRequest& request, Language language) {
    const std::string usage = translate("Неверный запрос: нужны \"cmd\" (строка) и \"args\" (массив строк).", language);
    // An HTML form cannot send this content type, and a script on another site can do so only
    // after a CORS preflight.
    if (request.contentType.rfind("application/json", 0) != 0) co_return refusal(415, usage);
    boost::system::error_code ec;
    // With an error code given, a syntax error does not throw; o is then null, as it is for valid
    // JSON that is not an object, and both end in the usage answer below.
    const json::value parsed = json::parse(request.body, ec);
    const json::object* o = ec ? nullptr : parsed.if_object();
    const json::string* cmd = nullptr;
    if (o)
        if (const auto* v = o->if_contains("cmd")) cmd = v->if_string();
    std::vector<std::string> args;
    bool argsOk = true;
    if (o)
        if (const auto* v = o->if_contains("args")) {
            if (const auto* a = v->if_array()) {
                // One item that is not a string, as in ["a", 1], refuses the whole request.
                // Skipping it would run the command with its arguments shifted.
                for (const auto& item : *a) {
                    if (item.is_string()) args.emplace_back(item.get_string());
                    else argsOk = false;
                }
            } else {
                argsOk = false;
            }
        }
    if (!cmd || !argsOk) co_return refusal(400, usage);
    const std::string name(*cmd);
    // The name comes from the request; it is put into JSON, where the serializer escapes it, not
    // into HTML.
    if (!pageMayRun(name))
        co_return refusal(400, fillIn(translate("Команда %1 недоступна на веб-странице.", language), {name}));

    WebReply reply;
    // Three results: 200 with the command's result, 400 for a command that was refused, and 409
    // for one that failed on the way. Handlers are tried in order, so CommandRefused has to stand
    // before the general one. co_await is not allowed inside a handler, so these just build the
    // reply.
    try {
        json::value result = co_await _commands.run(name, args, language);
        reply = jsonReply(200, json::object{{"ok", true}, {"result", std::move(result)}});
    } catch (const CommandRefused& e) {
        reply = refusal(400, e.sentence.in(language));
    } catch (const std::exception& e) {
        reply = jsonReply(409, json::object{{"ok", false}, {"refused", false}, {"message", failureText(e, language)}});
    }
    co_return reply;
}

// Nothing is caught here: an exception from the command or from a missing key in metricsText
// passes through handle to its caller. The counters are read after the command has finished, so
// they include what was counted meanwhile.
Task<WebReply> WebRoutes::_metrics() {
    const json::value view = co_await _commands.run("view", {});
    WebReply reply;
    reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = metricsText(view.as_object(), _counters);
    co_return reply;
}

WebReply WebRoutes::_texts(Language language) {
    // The page's catalog: every English text, or for Russian, whose texts are
    // the keys themselves, only the plural entries. The catalogs are built
    // into the program, so each answer is made once.
    static const auto answerFor = [](Language of) {
        // A text with one form is sent as a string, one with plural forms as an array in the
        // catalog's order, so the page has to handle both.
        json::object texts;
        for (auto& [msgid, forms] : catalogEntries(of)) {
            if (of == Language::Russian && forms.size() < 2) continue;
            if (forms.size() == 1) {
                texts[msgid] = forms.front();
            } else {
                json::array list;
                for (auto& form : forms) list.emplace_back(form);
                texts[msgid] = std::move(list);
            }
        }
        return json::object{{"language", languageCode(of)}, {"texts", std::move(texts)}};
    };
    // Both languages are built on the first call, whichever was asked for, and kept. jsonReply
    // takes its object by value, so it works on a copy and the kept ones stay unchanged.
    static const json::object russian = answerFor(Language::Russian);
    static const json::object english = answerFor(Language::English);
    return jsonReply(200, language == Language::English ? english : russian);
}

// The code is drawn from the view's "payload" at the time of the request. Where that is missing or
// not a string, such as null, the answer is a 404 in plain text instead of an image.
Task<WebReply> WebRoutes::_qr(Language language) {
    const json::value view = co_await _commands.run("view", {}, language);
    const json::value* payload = view.as_object().if_contains("payload");
    if (!payload || !payload->is_string()) co_return plain(404, translate("Кода подключения сейчас нет.", language));
    WebReply reply;
    reply.contentType = "image/svg+xml";
    reply.body = renderQrSvg(std::string(payload->get_string()));
    co_return reply;
}

}  // namespace vex
