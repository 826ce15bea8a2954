// The HTTP frame of the web page, shaped like Beast's coroutine servers: the
// accept loop, one coroutine per connection with a deadline before every read
// and write, and the event stream. What a request means is web_routes.h's.
#include "web/web_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <deque>
#include <map>

#include "control/node_commands.h"
#include "control/node_event_json.h"
#include "services/storage_service.h"
#include "transport/connection_admission.h"
#include "transport/listen_socket.h"
#include "util/display_text.h"
#include "util/errors.h"
#include "util/tupled.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "web/web_limits.h"
#include "web/web_metrics.h"
#include "web/web_password.h"
#include "web/web_routes.h"
#include "web/web_request_checks.h"
#include "web/web_sessions.h"
#include "web/web_tls.h"

namespace vex {
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace web_limits;

namespace {
// What the server knows of a connection, plain or over TLS.
class WebConnectionBase {
public:
    virtual ~WebConnectionBase() = default;
    // Lets _closeAll() end plain and TLS connections alike without knowing their stream type.
    // Implementations must tolerate repeated calls, since the server, the seat and the end of the
    // connection's own coroutine can each ask for it.
    virtual void close() = 0;
};
// The settings key of the /metrics token's digest.
constexpr const char* kMetricsTokenKey = "web_metrics_token_sha256";
}  // namespace

// State that has to outlast WebServer itself: connections, refusals and the accept loop each hold
// a shared_ptr to it, so a coroutine still unwinding after the server is destroyed finds it
// intact. The io_context, the service and the commands are plain references and must outlive the
// last of those holders.
struct WebServer::Shared {
    Shared(asio::io_context& io, StorageService& service, NodeCommands& commands)
        : io(io), service(service), routes(commands, sessions, password, address, counters, metricsToken) {}
    asio::io_context& io;
    StorageService& service;
    // From here to metricsToken, the members are handed to routes by reference. They stand before
    // routes so that they are built earlier and destroyed later. start() assigns to address in
    // place, so routes sees the new value without being rebuilt.
    WebSessions sessions;
    WebPassword password;
    WebAddress address = WebAddress::defaults();
    WebCounters counters;
    std::optional<std::string> metricsToken;  // the digest of the /metrics token
    // Empty until start() is given an address. issueMetricsToken() and changePassword()
    // dereference it unchecked, relying on _requireRunning() or awaitingPassword to prove that
    // start() got that far.
    std::optional<PreferencesStore> settings;
    int subscription = 0;                      // counts stored blobs for /metrics
    WebRoutes routes;
    // Filled only once open, bind and listen have all succeeded, so webStatus() and
    // _requireRunning() take a filled acceptor to mean a running page.
    std::optional<tcp::acceptor> acceptor;
    bool enabled = false;                 // an address was given
    bool awaitingPassword = false;        // off a LAN address for want of a password; web-password starts it
    std::optional<Text> problem;          // why the listener is not running, in words
    // The raw pointer is just the key a connection erases itself by; the weak_ptr keeps the map
    // from holding finished connections alive.
    std::map<WebConnectionBase*, std::weak_ptr<WebConnectionBase>> connections;
    ConnectionAdmission admission{kMaxConnections, kMaxConnectionsPerAddress};  // every connection but streams
    std::size_t refusing = 0;                        // connections being told the page is full
    std::map<std::string, std::size_t> streams;      // open event streams per session
    // Also decides the connection type: when it is filled the accept loop builds TLS connections,
    // otherwise plain ones.
    std::optional<asio::ssl::context> tls;  // HTTPS, on addresses other than loopback
    std::optional<std::string> fingerprint;  // of its certificate
    // Set once by _closeAll() and not cleared again. Coroutines test it after they resume, because
    // the server may have closed while they were suspended.
    bool closing = false;
};

namespace {

// Keeps an absent header (nullopt) apart from one sent empty (""). Name may be a Beast field
// constant or a string, for headers looked up by text. If a header is repeated, the first one
// counts. The value is copied because Beast returns a view into the request.
template <class Name>
std::optional<std::string> headerValue(const http::request<http::string_body>& req, Name name) {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// One browser connection. start() registers it and spawns _run(), which answers requests in turn
// or hands over to _streamEvents() for the rest of the connection's life. Whichever way _run()
// ends, its completion handler calls close(). The object must be owned by a shared_ptr, as
// start(), the watcher and the event subscription all use shared_from_this or weak_from_this.
template <class Stream>
class WebConnection : public WebConnectionBase, public std::enable_shared_from_this<WebConnection<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    // Admitted (ConnectionAdmission::admit) just before, without a yield in between.
    WebConnection(tcp::socket socket, std::shared_ptr<WebServer::Shared> shared, std::string address)
        : _stream(makeStream(std::move(socket), *shared)),
          _shared(std::move(shared)),
          _wake(_shared->io),
          _seat(_shared->admission, std::move(address), [this] { close(); }) {}
    // Covers a connection destroyed without its completion handler having run; after close() the
    // id is already zero and this does nothing.
    ~WebConnection() override { _unsubscribe(); }

    // Separate from the constructor because weak_from_this() is still empty there. The completion
    // handler's self is what keeps the object alive while _run() is suspended.
    void start() {
        _shared->connections.emplace(this, this->weak_from_this());
        auto self = this->shared_from_this();
        asio::co_spawn(_shared->io, _run(), [self](std::exception_ptr e) {
            if (e) std::fprintf(stderr, "web connection failed: %s\n", errorText(e).c_str());
            self->close();
        });
    }

    // The flag goes up first, so a nested or second call returns at once. Cancelling the timer and
    // closing the socket make pending waits, reads and writes finish with an error, and the
    // coroutines then leave by their normal exits; nothing here waits for them.
    void close() override {
        if (_closed) return;
        _closed = true;
        _seat.release();
        _unsubscribe();
        _wake.cancel();
        boost::system::error_code ignored;
        _lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        _lowest().close();
        _shared->connections.erase(this);
    }

    // Tells a connection the page has no room for it, in words where a
    // browser can still read them, and closes it.
    static Task<void> refuse(tcp::socket socket, std::shared_ptr<WebServer::Shared> shared) {
        // The accept loop compares this count with kMaxRefusing. Done lowers it again on each way
        // out, including a failed handshake or a browser that leaves early.
        ++shared->refusing;
        struct Done {
            WebServer::Shared& shared;
            ~Done() { --shared.refusing; }
        } done{*shared};
        Stream stream = makeStream(std::move(socket), *shared);
        auto& lowest = beast::get_lowest_layer(stream);
        // Set once, so the handshake and the answer below share a single kFirstByteTimeout between
        // them.
        lowest.expires_after(kFirstByteTimeout);
        if constexpr (kTls) {
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tupled);
            if (ec) co_return;
        }
        // No request has been read, so there is no Accept-Language to choose the language by and
        // no version to mirror; 11 means HTTP/1.1.
        auto res = _bare(503, translate("Веб-страница сейчас занята другими соединениями. Попробуйте ещё раз через "
                                        "минуту."),
                         11);
        // In seconds: the same minute the text above asks the reader to wait.
        res.set(http::field::retry_after, "60");
        res.keep_alive(false);
        auto [ec, n] = co_await http::async_write(stream, res, tupled);
        if (ec) co_return;
        // Read what the browser sent, briefly, so that closing does not reset the answer away.
        boost::system::error_code ignored;
        // Ends our sending side so the browser sees the answer is complete, while reading stays
        // possible. Closing with unread input would make TCP send a reset, which can discard an
        // answer the browser has not yet read.
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set before the loop and not renewed inside it, so a peer that keeps sending still gets
        // one second in total.
        lowest.expires_after(std::chrono::seconds(1));
        std::array<char, 1024> sink;
        for (;;) {
            auto [rec, m] = co_await stream.async_read_some(asio::buffer(sink), tupled);
            if (rec) break;
        }
    }

private:
    // Static because it runs in the constructor's initializer list and in refuse(), where there is
    // no connection object. The TLS branch needs shared.tls to be filled, which the accept loop
    // checks before choosing that type.
    static Stream makeStream(tcp::socket socket, WebServer::Shared& shared) {
        if constexpr (kTls)
            return Stream(beast::tcp_stream(std::move(socket)), *shared.tls);
        else
            return Stream(std::move(socket));
    }
    beast::tcp_stream& _lowest() { return beast::get_lowest_layer(_stream); }

    // Each network step sets its own deadline and lifts it afterwards. A deadline left standing
    // would carry over to the next operation on the stream, and one that passed while a route was
    // working would fail the following write at once.
    Task<void> _run() {
        if constexpr (kTls) {
            _lowest().expires_after(kFirstByteTimeout);
            auto [ec] = co_await _stream.async_handshake(asio::ssl::stream_base::server, tupled);
            _lowest().expires_never();
            if (ec) co_return;
        }
        // Lives outside the request loop because a read can bring in more than one request's
        // bytes; the surplus stays here for the next parser.
        beast::flat_buffer buffer;
        {
            // A connection that says nothing holds its place only briefly.
            _lowest().expires_after(kFirstByteTimeout);
            // Waits for the first bytes under the short deadline before any parsing. commit()
            // makes them readable in buffer, so the first async_read below starts with them and
            // nothing is lost.
            auto [ec, n] = co_await _stream.async_read_some(buffer.prepare(kHeaderLimit), tupled);
            _lowest().expires_never();
            if (ec) co_return;
            buffer.commit(n);
            _shared->counters.bytesIn += n;
        }
        for (bool first = true; !_closed; first = false) {
            // A parser handles a single message, so each request gets a new one, with the limits
            // set again.
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(kBodyLimit);
            // Covers the whole request, body included. For the first request some bytes are
            // already in; for later ones the time also includes the browser's idle wait before it
            // asks again.
            _lowest().expires_after(first ? kHeaderTimeout : kIdleTimeout);
            auto [ec, n] = co_await http::async_read(_stream, buffer, parser, tupled);
            _lowest().expires_never();
            // Pairs with betweenRequests() at the end of the loop: the seat counts as working from
            // the end of the read until the answer is written.
            _seat.working();
            _shared->counters.bytesIn += n;
            if (ec) {
                // Only a request over a limit is answered. The rest of it is still unread, so the
                // connection cannot be reused and keepAlive is false. Other errors, such as a
                // timeout or a closed peer, end the connection without a reply.
                if (ec == http::error::body_limit || ec == http::error::header_limit)
                    co_await _write(_bare(413, translate("Запрос слишком большой."), 11), false);
                co_return;
            }
            auto req = parser.release();
            WebRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            // A missing Host or Content-Type becomes an empty string, whereas the optional headers
            // keep absence visible to the routes.
            request.host = headerValue(req, http::field::host).value_or("");
            request.origin = headerValue(req, http::field::origin);
            request.cookie = headerValue(req, http::field::cookie);
            request.authorization = headerValue(req, http::field::authorization);
            request.acceptLanguage = headerValue(req, http::field::accept_language);
            request.fetchSite = headerValue(req, "Sec-Fetch-Site");
            request.fetchMode = headerValue(req, "Sec-Fetch-Mode");
            request.fetchDest = headerValue(req, "Sec-Fetch-Dest");
            request.contentType = headerValue(req, http::field::content_type).value_or("");
            // Moved to avoid copying a large body; req is still needed below for its version and
            // keep-alive state.
            request.body = std::move(req.body());

            WebReply reply;
            try {
                reply = co_await _shared->routes.handle(request);
            } catch (const std::exception& e) {
                // The cause goes to stderr and the browser gets a general sentence in its own
                // language. The fresh reply is neither authenticated nor a stream, so a failed
                // request falls through to the ordinary write.
                std::fprintf(stderr, "web request failed: %s\n", errorText(e).c_str());
                reply = WebReply{};
                reply.status = 503;
                reply.body = translate("Узел сейчас не может ответить. Попробуйте ещё раз.",
                                       webLanguage(request.acceptLanguage));
            }
            // handle() may have suspended for a while, and the connection or the server may have
            // closed in the meantime; there is then nobody to answer and nothing is counted.
            if (_closed || _shared->closing) co_return;
            if (reply.authenticated) _seat.trusted();
            // Counted by route label and status, not by raw path. Unknown paths share the label
            // "other", so a caller inventing paths cannot grow the map without bound.
            ++_shared->counters.requests[{WebRoutes::routeLabel(targetPath(request.target)), reply.status}];
            if (reply.eventStream) {
                // The session token is passed by reference and reply stays in this frame until the
                // stream ends, which _streamEvents() depends on. The stream has no marked end, so
                // the connection cannot carry another request after it.
                co_await _streamEvents(reply.sessionToken, req.version(), webLanguage(request.acceptLanguage));
                co_return;
            }
            // Follows the HTTP version: a 1.1 request stays open unless it says "Connection:
            // close", and a 1.0 request closes unless it asks for keep-alive. A failed write ends
            // the loop either way.
            const bool keepAlive = req.keep_alive();
            if (!co_await _write(_response(reply, req.version()), keepAlive) || !keepAlive) co_return;
            _seat.betweenRequests();
        }
    }

    // For answers made here without the routes. Going through _response() gives them the security
    // headers too.
    static http::response<http::string_body> _bare(unsigned status, std::string text, unsigned version) {
        WebReply reply;
        reply.status = status;
        reply.body = std::move(text);
        return _response(reply, version);
    }

    // Takes the header part alone, so the same code serves ordinary answers and the bodiless
    // header of an event stream.
    static void _secure(http::response_header<>& header) {
        for (const auto& [name, value] : webSecurityHeaders()) header.set(name, value);
    }

    // set() replaces a field of the same name, so a pair in reply.headers overrides a security
    // header or the content type, and of two pairs with one name the last remains.
    // prepare_payload() has to follow the body, because it derives Content-Length from it.
    static http::response<http::string_body> _response(const WebReply& reply, unsigned version) {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
        _secure(res.base());
        res.set(http::field::content_type, reply.contentType);
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.body() = reply.body;
        res.prepare_payload();
        return res;
    }

    // The response is taken by value so that it lives in this coroutine's frame until the write is
    // done. Returns whether it was sent whole; bytes of a partial write are counted as well.
    Task<bool> _write(http::response<http::string_body> res, bool keepAlive) {
        res.keep_alive(keepAlive);
        _lowest().expires_after(kWriteTimeout);
        auto [ec, n] = co_await http::async_write(_stream, res, tupled);
        _lowest().expires_never();
        _shared->counters.bytesOut += n;
        co_return !ec;
    }

    // The header, then one "event: node" per NodeEvent and a comment line
    // whenever kKeepAliveEvery passes without one, until the session ends,
    // the browser goes or the server closes.
    Task<void> _streamEvents(const std::string& session, unsigned version, Language language) {
        // A stream lasts as long as its tab: it leaves the page's connection
        // places to requests and counts under its session's own cap.
        _seat.release();
        // No suspension lies between this test and the increment, so two tabs opening together
        // cannot both take the last place. With one place left the count rises to the cap and the
        // next stream gets 429. That refusal returns before Leave exists, so it does not lower a
        // count it never raised.
        if (_shared->streams[session] >= kMaxStreamsPerSession) {
            co_await _write(_bare(429, translate("Слишком много открытых вкладок страницы узла: закройте лишние.",
                                                 language),
                                  version),
                            false);
            co_return;
        }
        ++_shared->streams[session];
        // Gives the place back on each later exit and drops the entry when the count reaches zero,
        // so sessions that have ended leave nothing in the map.
        struct Leave {
            WebServer::Shared& shared;
            const std::string& session;
            ~Leave() {
                auto it = shared.streams.find(session);
                if (it != shared.streams.end() && --it->second == 0) shared.streams.erase(it);
            }
        } leave{*_shared, session};

        // Sent without a Content-Length, so the body ends when the connection does; hence
        // keep_alive(false). The serializer writes just the header, and the loop below writes the
        // events as raw text.
        http::response<http::empty_body> res{http::status::ok, version};
        _secure(res.base());
        res.set(http::field::content_type, "text/event-stream");
        res.keep_alive(false);
        http::response_serializer<http::empty_body> serializer{res};
        _lowest().expires_after(kWriteTimeout);
        auto [hec, hn] = co_await http::async_write_header(_stream, serializer, tupled);
        _lowest().expires_never();
        _shared->counters.bytesOut += hn;
        if (hec) co_return;

        // The subscription holds a weak_ptr, so the service does not keep a finished connection
        // alive, and an event arriving late finds nothing to lock.
        std::weak_ptr<WebConnection> weak = this->weak_from_this();
        _subscription = _shared->service.subscribe([weak](const NodeEvent& event) {
            if (auto self = weak.lock()) self->_onEvent(event);
        });
        // Runs beside the writes below; a stream allows one read and one write at the same time.
        // It holds its own shared_ptr and ends when close() makes its read fail.
        asio::co_spawn(_shared->io, _watchForClose(this->shared_from_this()), asio::detached);
        // A line starting with a colon is a comment in the event stream format, which browsers
        // ignore. It gives the loop something to send at once.
        _queue.push_back(": stream open\n\n");
        while (!_closed && !_shared->closing && !_peerGone) {
            // Waits only with an empty queue. An event that arrives during a write finds no wait
            // to cancel, but this test sees it on the next turn, so no wake-up is lost.
            if (_queue.empty()) {
                _wake.expires_after(kKeepAliveEvery);
                auto [ec] = co_await _wake.async_wait(tupled);
                if (_closed || _shared->closing || _peerGone) break;
                // A cancelled wait sets ec, while one that ran its full time does not. So an event
                // after three seconds of waiting sends just that event, and a full kKeepAliveEvery
                // of quiet sends the comment line.
                if (_queue.empty() && !ec) _queue.push_back(": keep-alive\n\n");
            }
            // Tested before each batch, so nothing more goes out once the session has ended. On a
            // quiet stream the keep-alive wake-up brings the loop here, so the end is noticed
            // within about one interval.
            if (!_shared->sessions.alive(session)) break;
            // Joins everything waiting into one write and empties the queue before suspending;
            // events that arrive meanwhile collect for the next turn. The string must stay alive
            // through the write, because asio::buffer does not own it.
            std::string out;
            while (!_queue.empty()) {
                out += _queue.front();
                _queue.pop_front();
            }
            if (out.empty()) continue;
            _lowest().expires_after(kWriteTimeout);
            auto [ec, n] = co_await asio::async_write(_stream, asio::buffer(out), tupled);
            _lowest().expires_never();
            _shared->counters.bytesOut += n;
            if (ec) break;
        }
    }

    // A browser sends nothing on an event stream; a read ends only when it
    // goes (or the connection is closed), and the stream then lets go at once
    // instead of at its next write.
    static Task<void> _watchForClose(std::shared_ptr<WebConnection> self) {
        std::array<char, 512> sink;
        for (;;) {
            auto [ec, n] = co_await self->_stream.async_read_some(asio::buffer(sink), tupled);
            if (ec) break;
        }
        // The flag is set before the cancel, so the stream loop finds it when it wakes.
        self->_peerGone = true;
        self->_wake.cancel();
    }

    // Only queues text and wakes the loop. All writing stays in _streamEvents(), so two writes can
    // never overlap on one stream.
    void _onEvent(const NodeEvent& event) {
        if (_closed) return;
        // The queue grows while a slow browser holds up a write. Closing, instead of dropping
        // events, means a stream that stays open has no silent gaps.
        if (_queue.size() >= kMaxQueuedEvents) {
            std::fprintf(stderr, "web: an event stream fell behind and was closed\n");
            close();
            return;
        }
        // Serialized JSON escapes line breaks, so the event fits on one data line; the empty line
        // after it marks the event's end.
        _queue.push_back("event: node\ndata: " + json::serialize(nodeEventJson(event)) + "\n\n");
        _wake.cancel();
    }

    // Zero means no subscription. Clearing the id lets close() and the destructor both call this.
    void _unsubscribe() {
        if (_subscription) _shared->service.unsubscribe(_subscription);
        _subscription = 0;
    }

    // Member order matters: _stream is built from the shared argument before _shared takes it over
    // by move, and _wake then reads the io_context through _shared.
    Stream _stream;
    std::shared_ptr<WebServer::Shared> _shared;
    asio::steady_timer _wake;  // an event stream's wait; cancelled when an event arrives
    std::deque<std::string> _queue;
    int _subscription = 0;
    bool _closed = false;
    bool _peerGone = false;  // an event stream's browser closed its end
    // Declared last and so destroyed first, while the members its close callback uses still exist.
    ConnectionSeat _seat;    // its place under the page's caps
};

}  // namespace

WebServer::WebServer(asio::io_context& io, StorageService& service, NodeCommands& commands)
    : _io(io), _shared(std::make_shared<Shared>(io, service, commands)) {}

WebServer::~WebServer() { _closeAll(); }

// Can run twice, from close() and again from the destructor. The closing flag is raised before
// anything is closed, so coroutines woken by it see why.
void WebServer::_closeAll() {
    _shared->closing = true;
    if (_shared->subscription) _shared->service.unsubscribe(_shared->subscription);
    _shared->subscription = 0;
    if (_shared->acceptor) {
        boost::system::error_code ignored;
        _shared->acceptor->close(ignored);
    }
    // Iterates over a copy because each close() erases its own entry from the original map.
    auto connections = _shared->connections;
    for (auto& [raw, weak] : connections)
        if (auto c = weak.lock()) c->close();
}

// Opens the page, or records in problem why it could not. A listener that fails leaves the node
// running and shows up in webStatus(). Address, settings and password are stored before the first
// early return, because changePassword() uses them to call this again once a password exists.
void WebServer::start(const std::optional<WebAddress>& address, const PreferencesStore& settings) {
    _shared->enabled = address.has_value();
    if (!address) return;
    _shared->address = *address;
    _shared->settings.emplace(settings);
    _shared->password.load(settings);
    if (address->secure()) {
        // Off this computer: only with a password, and only over HTTPS.
        if (!_shared->password.isSet()) {
            _shared->awaitingPassword = true;
            _shared->problem = translatable("на адресе %1 страница открывается только с паролем: задайте его командой "
                                            "vex-storage-node web-password",
                                            {address->hostPort()});
            std::fprintf(stderr, "web page not started on %s: no password\n", address->hostPort().c_str());
            return;
        }
        try {
            const WebCertificate certificate =
                loadOrCreateWebCertificate(settings.path().parent_path() / "web-tls.pem", *address);
            // Filled as a local and moved into Shared only after certificate and key have loaded,
            // so an exception leaves no half-made context behind. The same PEM text supplies both,
            // and the options leave TLS 1.2 and newer.
            asio::ssl::context tls(asio::ssl::context::tls_server);
            tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
            tls.use_certificate_chain(asio::buffer(certificate.pem));
            tls.use_private_key(asio::buffer(certificate.pem), asio::ssl::context::pem);
            _shared->tls.emplace(std::move(tls));
            _shared->fingerprint = certificate.fingerprint;
        } catch (const std::exception& e) {
            _shared->problem = translatable("веб-страница не запущена: %1", {failureWords(e)});
            std::fprintf(stderr, "web page not started on %s: %s\n", address->hostPort().c_str(), errorText(e).c_str());
            return;
        }
    }
    try {
        // An unreadable token does not stop the page; metricsToken just stays empty.
        _shared->metricsToken = settings.getString(kMetricsTokenKey);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web: the metrics token is unreadable: %s\n", errorText(e).c_str());
    }
    const tcp::endpoint endpoint(address->ip, address->port);
    tcp::acceptor acceptor(_io);
    // The first error sticks: each later step runs only while ec is clear, so the message below
    // names the step that failed.
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // On POSIX systems this lets a restarted node bind again while old connections on the port are
    // still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Keeps an IPv6 listener, "::" included, from taking IPv4 connections as well.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec == asio::error::address_in_use)
            _shared->problem = translatable("порт %1 занят другой программой: веб-страница не запущена. Выберите "
                                            "другой: "
                                            "--web %2:ПОРТ",
                                            {std::to_string(address->port), address->ip.to_string()});
        else if (ec == boost::system::errc::address_not_available)
            _shared->problem =
                translatable("адреса %1 нет на этом компьютере: веб-страница не запущена", {address->ip.to_string()});
        else
            _shared->problem = translatable("веб-страница не запущена: %1", {ec.message()});
        const std::string why = ec == asio::error::address_in_use ? "the port is taken by another program" : ec.message();
        std::fprintf(stderr, "web page not started on %s: %s\n", address->hostPort().c_str(), why.c_str());
        return;
    }
    _shared->acceptor.emplace(std::move(acceptor));
    // Weak, so that the service's copy of the callback does not keep Shared alive.
    std::weak_ptr<Shared> weak = _shared;
    _shared->subscription = _shared->service.subscribe([weak](const NodeEvent& event) {
        auto shared = weak.lock();
        if (!shared) return;
        if (const auto* stored = std::get_if<node_event::BlobStored>(&event)) {
            ++shared->counters.blobsStored;
            // A negative size counts as 0; converted directly, -1 would add 18446744073709551615
            // to the total.
            shared->counters.blobBytesStored += static_cast<std::uint64_t>(std::max<std::int64_t>(stored->size, 0));
        }
    });
    asio::co_spawn(_io, _acceptLoop(), [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "web listener failed: %s\n", errorText(e).c_str());
    });
}

// Works on its own copy of the shared state, so it can finish after WebServer is gone. Connections
// and refusals are spawned, not awaited, and a slow browser therefore does not hold up the next
// accept.
Task<void> WebServer::_acceptLoop() {
    auto shared = _shared;
    while (!shared->closing && shared->acceptor && shared->acceptor->is_open()) {
        auto [ec, socket] = co_await shared->acceptor->async_accept(tupled);
        if (shared->closing) break;
        if (ec) {
            // These two errors mean the acceptor was closed. Others, such as running out of file
            // descriptors, may pass, so the loop goes on; the pause keeps it from spinning while
            // they last.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            std::fprintf(stderr, "web accept failed: %s\n", ec.message().c_str());
            asio::steady_timer pause(shared->io, std::chrono::milliseconds(100));
            co_await pause.async_wait(tupled);
            continue;
        }
        using Plain = WebConnection<beast::tcp_stream>;
        using Secure = WebConnection<beast::ssl_stream<beast::tcp_stream>>;
        // Read before the socket is moved away below.
        std::string address = remoteAddress(socket);
        // A place granted here is taken over by the new connection's seat, so no co_await may come
        // between this and the construction below.
        if (!shared->admission.admit(address)) {
            if (shared->refusing >= kMaxRefusing) continue;  // closed unanswered
            asio::co_spawn(shared->io,
                           shared->tls ? Secure::refuse(std::move(socket), shared)
                                       : Plain::refuse(std::move(socket), shared),
                           asio::detached);
            continue;
        }
        if (shared->tls)
            std::make_shared<Secure>(std::move(socket), shared, std::move(address))->start();
        else
            std::make_shared<Plain>(std::move(socket), shared, std::move(address))->start();
    }
}

// Does not wait for the connections' coroutines; they unwind later on the io_context, holding
// Shared themselves.
Task<void> WebServer::close() {
    _closeAll();
    co_return;
}

// A page that was not asked for gives the default status. The problem is stored as translatable
// text and put into words here, so each caller gets its own language.
WebPageStatus WebServer::webStatus(Language language) const {
    const Shared& s = *_shared;
    WebPageStatus status;
    if (!s.enabled) return status;
    status.state = s.acceptor.has_value() ? WebPageStatus::State::running : WebPageStatus::State::failed;
    status.address = s.address.hostPort();
    status.url = _reachableOrigin() + "/";
    if (s.problem) status.problem = s.problem->in(language);
    status.password = s.password.isSet();
    status.fingerprint = s.fingerprint;
    return status;
}

std::string WebServer::_reachableOrigin() const {
    const WebAddress& address = _shared->address;
    if (!address.ip.is_unspecified()) return address.origin();
    // Listening on every address: name one a browser on the network can use.
    for (const auto& text : StorageService::localAddresses()) {
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(text, ec);
        if (!ec) return WebAddress{ip, address.port}.origin();
    }
    return std::string(address.secure() ? "https://" : "http://") + "localhost:" + std::to_string(address.port);
}

// Tells a page that was not asked for from one that failed to start, and quotes the recorded
// reason for the latter.
void WebServer::_requireRunning() const {
    if (!_shared->enabled)
        throw CommandRefused(translatable("Веб-страница выключена. Включите её: vex-storage-node --web 127.0.0.1:7346"
                                          ));
    if (!_shared->acceptor)
        throw CommandRefused(translatable("Веб-страница не запущена: %1",
                                          {_shared->problem.value_or(translatable("причина неизвестна"))}));
}

// The token appears only in this answer; settings and memory keep its digest, so a lost token can
// be replaced but not shown again. Setting metricsToken makes the routes use the new digest at
// once, and the old token stops matching.
json::value WebServer::issueMetricsToken() {
    _requireRunning();
    const std::string token = base64UrlEncode(crypto::randomBytes(32), false);
    const std::string digest = metricsTokenDigest(token);
    _shared->settings->setString(kMetricsTokenKey, digest);  // a failed write leaves the old token valid
    _shared->metricsToken = digest;
    return json::object{{"token", token}, {"metrics_url", _reachableOrigin() + "/metrics"}};
}

// A value sets the password, nullopt removes it. Setting one while the page waits for a password
// is the one case allowed without a listener, and it goes on to start the page.
Task<json::value> WebServer::changePassword(std::optional<std::string> password) {
    auto shared = _shared;
    const bool set = password.has_value();
    if (!(set && shared->awaitingPassword)) _requireRunning();
    // Off this computer the page opens only with a password: it cannot be talked out of it.
    if (!set && shared->address.secure())
        throw CommandRefused(translatable("Пароль нельзя удалить, пока страница открыта для других компьютеров "
                                          "(%1). Сначала перенесите её на этот компьютер: запустите узел с --web "
                                          "127.0.0.1:%2, затем удалите пароль.",
                                          {shared->address.hostPort(), std::to_string(shared->address.port)}));
    PreferencesStore store = *shared->settings;  // named: GCC 12 mishandles temporaries inside co_await
    try {
        co_await shared->password.change(std::move(password), std::move(store));
    } catch (const ArgumentError& e) {
        throw CommandRefused(e.text());  // too short: a refusal in words, not a failure
    }
    // The closing test also protects the call to start(): if WebServer was destroyed during the
    // await, its destructor set the flag through _closeAll(), and this is not touched. Waiting
    // flag and problem are cleared first because start() records a new problem if the listener
    // still cannot open.
    if (shared->awaitingPassword && !shared->closing) {
        shared->awaitingPassword = false;
        shared->problem.reset();
        // Copies: start() replaces the ones it is given.
        const WebAddress address = shared->address;
        const PreferencesStore settings = *shared->settings;
        start(address, settings);
    }
    co_return json::object{{"password", set}};
}

// The minutes are cut to whole ones: a lifetime of 90 seconds would be reported as 1.
json::value WebServer::issueLoginLink() {
    _requireRunning();
    const std::string token = _shared->sessions.issueLink();
    const std::string origin = _reachableOrigin();
    return json::object{{"url", origin + "/"},
                        {"login_url", origin + "/login?t=" + token},
                        {"minutes", std::chrono::duration_cast<std::chrono::minutes>(kLoginLinkLifetime).count()}};
}

}  // namespace vex
