// The relay agent's I/O: the TLS WebSocket to the relay (Boost.Beast over
// asio::ssl) and one plain HTTP client per invoke towards 127.0.0.1. What is
// sent and accepted is decided in relay_invoke.cpp.

// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "net/ryx_relay_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <iostream>

#include "net/relay_invoke.h"
#include "util/tls_client.h"
#include "pairing/storage_keys.h"
#include "util/ascii.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/tupled.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kRelayConnectTimeout = 15s;  // resolve to handshake sent
constexpr auto kReconnectDelay = 5s;
constexpr auto kCloseTimeout = 5s;     // flushing and the closing handshake when letting a connection go
constexpr std::size_t kReadChunk = 64 * 1024;

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A short readable text for a failure: the library's message for system
// errors, the node's text form for its own.
std::string shortReason(const std::exception& e) {
    if (auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code().message();
    return errorText(e);
}

// One relay connection with its queue of outgoing messages: Beast allows a
// single write at a time.
struct Channel {
    explicit Channel(const asio::any_io_executor& ex)
        : tls(makeTlsClientContext()), ws(ex, tls), drained(ex, asio::steady_timer::time_point::max()) {}
    ssl::context tls;
    WsStream ws;
    std::deque<std::string> outgoing;
    bool writing = false;
    bool cancelled = false;       // let go: its listener must not act any more
    asio::steady_timer drained;   // wakes a closer waiting for the writer
};

struct LocalResponse {
    int status = 0;
    HeaderList headers;
    std::vector<std::uint8_t> body;
};

}  // namespace

class RelayAgentImpl final : public RyxRelayAgent, public std::enable_shared_from_this<RelayAgentImpl> {
public:
    RelayAgentImpl(asio::any_io_executor executor, std::string relayUrl, std::string nodeId, std::string storagePubkey,
                   int localPort, const StorageKeys& keys, ConnectionListener onConnection)
        : _executor(std::move(executor)), _relayUrl(std::move(relayUrl)), _nodeId(std::move(nodeId)),
          _storagePubkey(std::move(storagePubkey)), _localPort(localPort), _keys(keys),
          _onConnection(std::move(onConnection)) {}

    Task<void> start() override {
        if (_running) co_return;
        RelayInvoke::_validateConfiguration(_relayUrl, _nodeId, _storagePubkey, _localPort, _keys);
        _running = true;
        auto self = shared_from_this();
        co_await _connect(_generation);
    }

    Task<void> stop() override {
        auto self = shared_from_this();
        _running = false;
        // A reconnection that was due finds nothing to do; it is not left
        // holding the loop for its remaining seconds.
        ++_generation;
        if (_reconnectTimer) {
            _reconnectTimer->cancel();
            _reconnectTimer.reset();
        }
        if (auto channel = std::exchange(_channel, nullptr)) {
            _connectionChanged(false);
            co_await _shutdown(channel);
        }
    }

    bool running() const override { return _running; }
    bool connected() const override { return _channel != nullptr; }

private:
    Task<void> _connect(std::uint64_t generation);
    Task<std::shared_ptr<Channel>> _open(std::uint64_t generation);
    bool _wanted(std::uint64_t generation) const { return _running && generation == _generation; }
    static Task<void> _connectLater(std::shared_ptr<RelayAgentImpl> self, std::uint64_t generation);
    static Task<void> _listen(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel);
    Task<boost::system::error_code> _readMessages(Channel& channel);
    static Task<void> _shutdown(std::shared_ptr<Channel> channel);
    static Task<void> _writeLoop(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel);
    static Task<void> _handleInvoke(std::shared_ptr<RelayAgentImpl> self, RelayIncoming invoke);
    Task<LocalResponse> _openRequest(RelayIncoming& invoke);
    void _onMessage(std::string_view message, bool isText);
    void _send(std::string message);
    void _scheduleReconnect(const std::shared_ptr<Channel>& from);
    void _connectionChanged(bool connected) {
        if (_onConnection) _onConnection(connected);
    }

    const asio::any_io_executor _executor;
    const std::string _relayUrl;
    const std::string _nodeId;
    const std::string _storagePubkey;
    const int _localPort;
    const StorageKeys& _keys;
    const ConnectionListener _onConnection;
    std::shared_ptr<Channel> _channel;  // with its listener running
    bool _running = false;
    bool _connecting = false;
    // Counts stops, so that a reconnection from before a stop never runs
    // after a later start.
    std::uint64_t _generation = 0;
    std::shared_ptr<asio::steady_timer> _reconnectTimer;
};

std::shared_ptr<RyxRelayAgent> RyxRelayAgent::create(asio::any_io_executor executor, std::string relayUrl,
                                                     std::string nodeId, std::string storagePubkey, int localPort,
                                                     const StorageKeys& keys, ConnectionListener onConnection) {
    return std::make_shared<RelayAgentImpl>(std::move(executor), std::move(relayUrl), std::move(nodeId),
                                            std::move(storagePubkey), localPort, keys, std::move(onConnection));
}

Task<void> RelayAgentImpl::_connect(std::uint64_t generation) {
    if (_connecting || !_wanted(generation)) co_return;
    _connecting = true;
    auto self = shared_from_this();
    std::shared_ptr<Channel> channel;
    std::exception_ptr failure;
    bool restarted = false;
    try {
        if (auto old = std::exchange(_channel, nullptr)) {
            _connectionChanged(false);
            co_await _shutdown(old);
        }
        channel = co_await _open(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cerr << "relay agent connect failed: " << shortReason(e) << std::endl;
        } catch (...) {
            std::cerr << "relay agent connect failed: unknown error" << std::endl;
        }
        _scheduleReconnect(nullptr);
    } else if (!_wanted(generation)) {
        // Stopped while this attempt was under way: the connection is not wanted.
        co_await _shutdown(channel);
        // A start that came meanwhile found this attempt under way and left
        // the connecting to it.
        restarted = _running;
    } else {
        _channel = channel;
        asio::co_spawn(_executor, _listen(self, channel), asio::detached);
        _connectionChanged(true);
    }
    _connecting = false;
    if (restarted) co_await _connect(_generation);
}

Task<void> RelayAgentImpl::_connectLater(std::shared_ptr<RelayAgentImpl> self, std::uint64_t generation) {
    co_await self->_connect(generation);
}

// Connects and upgrades within the time limit, then sends the handshake
// unless the agent was stopped meanwhile.
Task<std::shared_ptr<Channel>> RelayAgentImpl::_open(std::uint64_t generation) {
    const RelayEndpoint endpoint = RelayInvoke::_wsUri(_relayUrl);
    const HeaderList headers = RelayInvoke::_federationHeaders(_nodeId, _keys);
    const auto deadline = std::chrono::steady_clock::now() + kRelayConnectTimeout;
    auto channel = std::make_shared<Channel>(_executor);
    auto& ws = channel->ws;
    auto& socket = beast::get_lowest_layer(ws);

    co_await connectTls(ws.next_layer(), endpoint.host, endpoint.port, {deadline, std::nullopt});

    // The timeouts of the tcp stream bound the upgrade; the WebSocket's own
    // stay off (no idle timeout, no keep-alive pings).
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    // Messages are counted against their limit by the listener, which drops
    // an oversized one instead of failing the connection.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    socket.expires_at(deadline);
    auto [hec] = co_await ws.async_handshake(endpoint.hostHeader, endpoint.target, tupled);
    if (hec) throw boost::system::system_error(hec);
    if (!_wanted(generation)) {
        socket.expires_never();
        co_return channel;
    }

    const std::string handshake = RelayInvoke::_buildHandshake(_nodeId, _storagePubkey, _keys, nowSeconds());
    ws.text(true);
    socket.expires_at(deadline);
    auto [wec, written] = co_await ws.async_write(asio::buffer(handshake), tupled);
    if (wec) throw boost::system::system_error(wec);
    socket.expires_never();
    co_return channel;
}

Task<void> RelayAgentImpl::_listen(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel) {
    boost::system::error_code ec;
    std::string failure;
    try {
        ec = co_await self->_readMessages(*channel);
    } catch (const std::exception& e) {
        failure = shortReason(e);
    }
    if (channel->cancelled) co_return;
    const bool closedByRelay = failure.empty() && (ec == websocket::error::closed || ec == asio::error::eof ||
                                                   ec == ssl::error::stream_truncated);
    if (!closedByRelay) std::cerr << "relay agent ws error: " << (failure.empty() ? ec.message() : failure) << std::endl;
    self->_scheduleReconnect(channel);
}

// Hands each complete message to _onMessage until the connection ends,
// cancelled or not; returns the error that ended it.
Task<boost::system::error_code> RelayAgentImpl::_readMessages(Channel& channel) {
    auto& ws = channel.ws;
    std::vector<char> scratch;
    for (;;) {
        std::string message;
        bool dropped = false;  // binary or over the limit: read to its end, then dropped
        boost::system::error_code ec;
        do {
            std::size_t n = 0;
            if (!dropped) {
                const std::size_t old = message.size();
                message.resize(old + kReadChunk);
                std::tie(ec, n) = co_await ws.async_read_some(asio::buffer(message.data() + old, kReadChunk), tupled);
                message.resize(old + n);
                if (!ec && (ws.got_binary() || message.size() > RelayInvoke::maxMessageBytes)) {
                    dropped = true;
                    std::string().swap(message);
                }
            } else {
                scratch.resize(kReadChunk);
                std::tie(ec, n) = co_await ws.async_read_some(asio::buffer(scratch), tupled);
            }
            if (ec) break;
        } while (!ws.is_message_done());
        if (ec) co_return ec;
        if (channel.cancelled) continue;
        if (dropped)
            _onMessage({}, false);
        else
            _onMessage(message, true);
    }
}

void RelayAgentImpl::_onMessage(std::string_view message, bool isText) {
    RelayIncoming incoming;
    try {
        incoming = RelayInvoke::_onMessage(message, isText);
    } catch (const std::exception& e) {
        std::cerr << "relay agent bad message: " << shortReason(e) << std::endl;
        return;
    }
    switch (incoming.kind) {
    case RelayIncoming::Kind::ignored:
        return;
    case RelayIncoming::Kind::badMessage:
        std::cerr << "relay agent bad message: " << incoming.error << std::endl;
        return;
    case RelayIncoming::Kind::invalidInvoke:
        _send(RelayInvoke::_invalidInvokeResponse(incoming.id));
        return;
    case RelayIncoming::Kind::invoke:
        asio::co_spawn(_executor, _handleInvoke(shared_from_this(), std::move(incoming)), asio::detached);
        return;
    }
}

Task<void> RelayAgentImpl::_handleInvoke(std::shared_ptr<RelayAgentImpl> self, RelayIncoming invoke) {
    std::string failure;
    try {
        LocalResponse response = co_await self->_openRequest(invoke);
        self->_send(RelayInvoke::_responseMessage(invoke.id, response.status, response.headers,
                                                  ByteView(response.body.data(), response.body.size())));
    } catch (const std::exception& e) {
        failure = shortReason(e);
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        std::cerr << "relay invoke " << invoke.method << " " << invoke.path << " failed: " << failure << std::endl;
        self->_send(RelayInvoke::_forwardFailedResponse(invoke.id));
    }
}

Task<LocalResponse> RelayAgentImpl::_openRequest(RelayIncoming& invoke) {
    // A fresh connection per request, closed when this returns; the local
    // request has no time limit of its own.
    beast::tcp_stream stream(_executor);
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(_localPort));
    auto [cec] = co_await stream.async_connect(local, tupled);
    if (cec) throw boost::system::system_error(cec);
    boost::system::error_code nec;
    stream.socket().set_option(tcp::no_delay(true), nec);

    http::request<http::vector_body<std::uint8_t>> request;
    request.method_string(invoke.method);
    request.target(invoke.path);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(_localPort));
    for (const auto& [name, value] : invoke.headers) request.set(name, value);
    if (!invoke.body.empty()) {
        request.body() = std::move(invoke.body);
        request.prepare_payload();
    }
    auto [wec, written] = co_await http::async_write(stream, request, tupled);
    if (wec) throw boost::system::system_error(wec);

    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(RelayInvoke::maxBodyBytes);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, tupled);
    if (rec == http::error::body_limit) throw StateError("local RYX response is too large");
    if (rec) throw boost::system::system_error(rec);

    LocalResponse response;
    auto& message = parser.get();
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        response.headers.emplace_back(asciiLower(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    stream.socket().close(nec);
    co_return response;
}

void RelayAgentImpl::_send(std::string message) {
    // A response goes out on whatever connection is current when it is ready.
    const auto channel = _channel;
    if (!channel) return;
    channel->outgoing.push_back(std::move(message));
    if (!channel->writing) {
        channel->writing = true;
        asio::co_spawn(_executor, _writeLoop(shared_from_this(), channel), asio::detached);
    }
}

Task<void> RelayAgentImpl::_writeLoop(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel) {
    while (!channel->outgoing.empty()) {
        const std::string message = std::move(channel->outgoing.front());
        channel->outgoing.pop_front();
        channel->ws.text(true);
        auto [ec, n] = co_await channel->ws.async_write(asio::buffer(message), tupled);
        if (ec) std::cerr << "relay agent send failed: " << ec.message() << std::endl;
    }
    channel->writing = false;
    channel->drained.cancel();
    (void)self;
}

Task<void> RelayAgentImpl::_shutdown(std::shared_ptr<Channel> channel) {
    channel->cancelled = true;
    auto& ws = channel->ws;
    // Messages already queued go out first, then the closing handshake;
    // a relay that takes longer than the limit is cut off.
    asio::steady_timer guard(ws.get_executor(), kCloseTimeout);
    guard.async_wait([channel](const boost::system::error_code& ec) {
        if (!ec) beast::get_lowest_layer(channel->ws).close();
    });
    boost::system::error_code ec;
    while (channel->writing) {
        channel->drained.expires_at(asio::steady_timer::time_point::max());
        co_await channel->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ws.is_open()) co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    beast::get_lowest_layer(ws).close();
}

void RelayAgentImpl::_scheduleReconnect(const std::shared_ptr<Channel>& from) {
    if (!_running) return;
    if (from && from != _channel) return;  // a connection already replaced
    if (auto channel = std::exchange(_channel, nullptr)) {
        channel->cancelled = true;
        beast::get_lowest_layer(channel->ws).close();
        _connectionChanged(false);
    }
    auto timer = std::make_shared<asio::steady_timer>(_executor, kReconnectDelay);
    _reconnectTimer = timer;
    timer->async_wait([self = shared_from_this(), timer, generation = _generation](const boost::system::error_code& ec) {
        if (ec) return;
        if (self->_reconnectTimer == timer) self->_reconnectTimer.reset();
        asio::co_spawn(self->_executor, _connectLater(self, generation), asio::detached);
    });
}

}  // namespace vex
