// The registry client's network side: one HTTPS POST per request on a fresh
// connection (nothing is pooled, so nothing lingers between heartbeats), and
// the heartbeat timer. The rules it applies live in discovery_validation.
#include "net/ryx_discovery_register.h"

#include <algorithm>

// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <iostream>
#include <optional>

#include "net/discovery_validation.h"
#include "util/tls_client.h"
#include "util/errors.h"
#include "util/tupled.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// A transport or protocol failure; its cause is not logged.
struct RequestFailed {};

void check(const boost::system::error_code& ec) {
    if (ec) throw RequestFailed{};
}

// As check, for reads of the answer: a body over the limit (announced in the
// header or found while reading) is a format error.
void checkRead(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) throw FormatError("Discovery response is too large");
    check(ec);
}

class DiscoveryRegister final : public RyxDiscoveryRegister,
                                public std::enable_shared_from_this<DiscoveryRegister> {
public:
    DiscoveryRegister(asio::any_io_executor executor, std::string discoveryUrl, std::string nodeId,
                      std::string nodeUrl, std::string storagePubkey, std::string nodeToken,
                      std::string softwareVersion, Timing timing, HeartbeatListener onHeartbeat)
        : _executor(std::move(executor)), _discoveryUrl(std::move(discoveryUrl)), _nodeId(std::move(nodeId)),
          _nodeUrl(std::move(nodeUrl)), _storagePubkey(std::move(storagePubkey)), _nodeToken(std::move(nodeToken)),
          _softwareVersion(std::move(softwareVersion)), _timing(timing), _onHeartbeat(std::move(onHeartbeat)) {}

    Task<void> start() override;
    Task<void> stop() override;
    bool running() const override { return _running; }
    int failures() const override { return _failures; }

private:
    struct Response {
        unsigned status = 0;
        std::string body;
    };

    Task<std::optional<json::object>> _register();
    Task<std::optional<json::object>> _post(std::string url, std::string body);
    Task<Response> _exchange(const std::string& url, const std::string& body);
    void _scheduleHeartbeat(std::optional<std::chrono::milliseconds> delay = std::nullopt);
    static Task<void> _heartbeatAfter(std::shared_ptr<DiscoveryRegister> self,
                                      std::shared_ptr<asio::steady_timer> timer);
    Task<void> _heartbeatOnce();
    std::chrono::milliseconds _backoffWait(int failuresBefore) const;

    const asio::any_io_executor _executor;
    const std::string _discoveryUrl;
    const std::string _nodeId;
    const std::string _nodeUrl;
    const std::string _storagePubkey;
    const std::string _nodeToken;
    const std::string _softwareVersion;
    const Timing _timing;
    const HeartbeatListener _onHeartbeat;

    std::shared_ptr<asio::steady_timer> _heartbeatTimer;
    bool _running = false;
    int _failures = 0;
    // Counts starts, so that a request begun before a stop cannot act on a
    // later start's behalf.
    std::uint64_t _session = 0;
};

Task<void> DiscoveryRegister::start() {
    if (_running) co_return;
    discovery::_validateConfiguration(_discoveryUrl, _nodeId, _nodeUrl, _storagePubkey, _nodeToken);
    auto self = shared_from_this();
    _running = true;
    const auto session = ++_session;
    auto answer = co_await _register();
    if (answer && discovery::isTrusted(*answer)) {
        // A stop while the registration was under way wins: nothing is scheduled.
        if (_running && _session == session) _scheduleHeartbeat();
        co_return;
    }
    if (_session == session) _running = false;
    throw StateError("storage node is not trusted by Discovery");
}

Task<void> DiscoveryRegister::stop() {
    _running = false;
    if (_heartbeatTimer) {
        _heartbeatTimer->cancel();
        _heartbeatTimer.reset();
    }
    co_return;
}

Task<std::optional<json::object>> DiscoveryRegister::_register() {
    return _post(discovery::joinUrl(_discoveryUrl, discovery::registrationPath()),
                 discovery::registrationBody(_nodeId, _nodeUrl, _softwareVersion, _storagePubkey));
}

Task<std::optional<json::object>> DiscoveryRegister::_post(std::string url, std::string body) {
    try {
        Response response = co_await _exchange(url, body);
        if (response.status >= 400) {
            std::cerr << "discovery request rejected: HTTP " << response.status << std::endl;
            co_return std::nullopt;
        }
        co_return discovery::decodeResponse(response.body);
    } catch (...) {
        // The cause may quote the peer or the request; the line stays fixed.
    }
    std::cerr << "discovery request failed" << std::endl;
    co_return std::nullopt;
}

Task<DiscoveryRegister::Response> DiscoveryRegister::_exchange(const std::string& url, const std::string& body) {
    namespace urls = boost::urls;
    auto parsed = urls::parse_uri(url);
    if (!parsed) throw RequestFailed{};
    const std::string host = parsed->host_address();
    std::string port(parsed->port());
    if (port.empty()) port = "443";
    std::string target(parsed->encoded_path());
    if (target.empty()) target = "/";

    // Connect: name resolution and TCP under one limit; the handshake, the
    // request and the start of the answer under the response limit.
    ssl::context context = makeTlsClientContext();
    TlsStream stream(_executor, context);
    beast::tcp_stream& tcpStream = stream.next_layer();
    co_await connectTls(stream, host, port,
                        {std::chrono::steady_clock::now() + _timing.connectTimeout, _timing.responseTimeout});

    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, std::string_view(parsed->encoded_host_and_port()));
    request.set(http::field::content_type, discovery::kContentType);
    request.set(http::field::authorization, "Bearer " + _nodeToken);
    request.body() = body;
    request.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, request, tupled);
    check(wec);

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(discovery::kMaxResponseBytes);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, tupled);
        checkRead(ec);
        // Interim answers (100 Continue and the like) precede the real one.
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
    }

    // The body: every chunk of data re-arms the stall limit.
    while (!parser->is_done()) {
        tcpStream.expires_after(_timing.responseTimeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, tupled);
        if (ec == ssl::error::stream_truncated && parser->need_eof()) {
            // A body that ends with the connection: a peer that skips TLS
            // close_notify still delivered all of it (JSON shows truncation).
            boost::system::error_code eofError;
            parser->put_eof(eofError);
            check(eofError);
            break;
        }
        checkRead(ec);
    }

    // Abandon the connection: no TLS shutdown, the socket just closes.
    boost::system::error_code ignored;
    tcpStream.socket().close(ignored);
    co_return Response{parser->get().result_int(), std::move(parser->get().body())};
}

void DiscoveryRegister::_scheduleHeartbeat(std::optional<std::chrono::milliseconds> delay) {
    if (_heartbeatTimer) _heartbeatTimer->cancel();
    _heartbeatTimer = std::make_shared<asio::steady_timer>(_executor, delay.value_or(_timing.heartbeatInterval));
    asio::co_spawn(_executor, _heartbeatAfter(shared_from_this(), _heartbeatTimer), [](std::exception_ptr) {});
}

Task<void> DiscoveryRegister::_heartbeatAfter(std::shared_ptr<DiscoveryRegister> self,
                                              std::shared_ptr<asio::steady_timer> timer) {
    auto [ec] = co_await timer->async_wait(tupled);
    // A cancel can come after the timer already fired: only the current timer counts.
    if (ec || self->_heartbeatTimer != timer) co_return;
    self->_heartbeatTimer.reset();
    co_await self->_heartbeatOnce();
}

Task<void> DiscoveryRegister::_heartbeatOnce() {
    if (!_running) co_return;
    const auto session = _session;
    auto answer = co_await _post(discovery::joinUrl(_discoveryUrl, discovery::heartbeatPath(_nodeId)),
                                 discovery::heartbeatBody(_softwareVersion, _storagePubkey));
    const bool current = _running && _session == session;
    if (answer) {
        _failures = 0;
        if (current) {
            _scheduleHeartbeat();
            if (_onHeartbeat) _onHeartbeat(true, {});
        }
        co_return;
    }
    const int before = _failures++;
    const std::string failure = "discovery heartbeat failed (" + std::to_string(_failures) + "), retry in " +
                                std::to_string(backoffSeconds(before)) + "s";
    std::cerr << failure << std::endl;
    if (current) {
        _scheduleHeartbeat(_backoffWait(before));
        if (_onHeartbeat) _onHeartbeat(false, failure);
    }
}

std::chrono::milliseconds DiscoveryRegister::_backoffWait(int failuresBefore) const {
    const int exponent = std::clamp(failuresBefore, 0, 10);
    return std::min(_timing.backoffUnit * (1 << exponent), _timing.backoffCap);
}

}  // namespace

std::shared_ptr<RyxDiscoveryRegister> RyxDiscoveryRegister::create(asio::any_io_executor executor,
                                                                   std::string discoveryUrl, std::string nodeId,
                                                                   std::string nodeUrl, std::string storagePubkey,
                                                                   std::string nodeToken,
                                                                   std::string softwareVersion, Timing timing,
                                                                   HeartbeatListener onHeartbeat) {
    return std::make_shared<DiscoveryRegister>(std::move(executor), std::move(discoveryUrl), std::move(nodeId),
                                               std::move(nodeUrl), std::move(storagePubkey), std::move(nodeToken),
                                               std::move(softwareVersion), timing, std::move(onHeartbeat));
}

int RyxDiscoveryRegister::backoffSeconds(int failuresBefore) {
    const int exponent = std::clamp(failuresBefore, 0, 10);
    return std::min(10 * (1 << exponent), 600);
}

}  // namespace vex
