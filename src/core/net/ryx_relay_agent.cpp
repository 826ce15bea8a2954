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

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>

#include "net/relay_body_file.h"
#include "net/relay_invoke.h"
#include "net/relay_liveness.h"
#include "net/relay_memory_budget.h"
#include "net/relay_message_reader.h"
#include "net/relay_socket.h"
#include "transport/upload_spool.h"
#include "util/base64.h"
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

// Memory of relayed transfers. Bodies up to kBodyInMemory stay in memory;
// larger ones pass through files (an invoke's body through an upload spool,
// a response through an unnamed file), copied kTransferChunk at a time (a
// multiple of 3, so that its base64 needs no carry between pieces). Every
// buffer is leased from one budget of kMemoryBudget shared by all transfers:
//  - the listener, for as long as it reads: a piece of the message and the
//    body decoded from it before it goes to memory or the spool;
//  - the spool, while an invoke's body is written to it;
//  - each invoke from the end of its message until its response is sent: a
//    body in memory, the transfer buffer, and the response (in memory, or
//    read from its file and encoded piece by piece).
// The listener waits for a lease before it reads on, so the relay is held
// back instead of the node's memory growing.
constexpr std::size_t kBodyInMemory = 64 * 1024;
constexpr std::size_t kTransferChunk = 192 * 1024;
constexpr std::size_t kListenerLease = kReadChunk + kBodyInMemory + kReadChunk;
constexpr std::size_t kInvokeLease = 512 * 1024;
constexpr std::size_t kMemoryBudget = 8 << 20;
static_assert(kTransferChunk % 3 == 0);
static_assert(kBodyInMemory + kReadChunk + kTransferChunk + kBodyInMemory <= kInvokeLease);
static_assert(kTransferChunk + kTransferChunk / 3 * 4 + 64 <= kInvokeLease);

using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A short readable text for a failure: the library's message for system
// errors, the node's text form for its own.
std::string shortReason(const std::exception& e) {
    if (auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code().message();
    return errorText(e);
}

// One message to the relay: whole, or its head followed by the base64 of
// a body file and RelayInvoke::responseTail, sent as one fragmented message.
// Or a ping, which the watchdog queues like any message: Beast allows one
// write at a time.
struct Outgoing {
    std::string text;
    std::shared_ptr<RelayBodyFile> body;
    RelayMemoryBudget::Lease lease;  // the memory of the transfer it ends
    bool ping = false;
};

// One relay connection with its queue of outgoing messages: Beast allows a
// single write at a time, and the frames of one message cannot be
// interleaved with another's.
struct Channel {
    Channel(const asio::any_io_executor& ex, const RelayTimeouts& timeouts)
        : tls(makeTlsClientContext()), ws(ex, tls), drained(ex, asio::steady_timer::time_point::max()),
          liveness(timeouts, RelayLiveness::Clock::now()), watchdog(ex) {}
    ssl::context tls;
    WsStream ws;
    std::deque<Outgoing> outgoing;
    bool writing = false;
    bool cancelled = false;       // let go: its listener must not act any more
    bool reading = false;         // the listener waits for the relay's bytes
    asio::steady_timer drained;   // wakes a closer waiting for the writer
    RelayLiveness liveness;
    asio::steady_timer watchdog;  // the liveness tick; cancelled when let go
};

struct LocalResponse {
    int status = 0;
    HeaderList headers;
    std::vector<std::uint8_t> body;        // a body of at most kBodyInMemory
    std::shared_ptr<RelayBodyFile> file;   // a larger one
};

// An invoke's body beyond kBodyInMemory, as the listener spools it.
struct SpooledBody {
    std::unique_ptr<UploadSpool> spool;  // removes its file when it goes
    RelayMemoryBudget::Lease lease;      // the spool's buffers, until it is finished
    std::exception_ptr failure;          // the spool could not be written
    void reset() {
        spool.reset();
        lease.reset();
        failure = nullptr;
    }
};

}  // namespace

class RelayAgentImpl final : public RyxRelayAgent, public std::enable_shared_from_this<RelayAgentImpl> {
public:
    RelayAgentImpl(asio::any_io_executor executor, std::string relayUrl, std::string nodeId, std::string storagePubkey,
                   int localPort, const StorageKeys& keys, ConnectionListener onConnection,
                   std::filesystem::path spoolFolder, RelayTimeouts timeouts)
        : _executor(std::move(executor)), _relayUrl(std::move(relayUrl)), _nodeId(std::move(nodeId)),
          _storagePubkey(std::move(storagePubkey)), _localPort(localPort), _keys(keys),
          _onConnection(std::move(onConnection)),
          _spoolFolder(spoolFolder.empty() ? std::filesystem::temp_directory_path() : std::move(spoolFolder)),
          _budget(RelayMemoryBudget::create(_executor, kMemoryBudget)), _timeouts(timeouts) {}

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
        _problem.reset();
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

    void setLocalPort(int localPort) override { _localPort = localPort; }
    bool running() const override { return _running; }
    bool connected() const override { return _channel != nullptr; }
    std::optional<std::int64_t> lastHeard() const override { return _lastHeard; }
    std::optional<Text> problem() const override { return _problem; }
    std::size_t memoryInUse() const override { return _budget->inUse(); }

private:
    Task<void> _connect(std::uint64_t generation);
    Task<std::shared_ptr<Channel>> _open(std::uint64_t generation);
    bool _wanted(std::uint64_t generation) const { return _running && generation == _generation; }
    static Task<void> _connectLater(std::shared_ptr<RelayAgentImpl> self, std::uint64_t generation);
    static Task<void> _listen(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel);
    static Task<void> _watch(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel);
    void _heard(Channel& channel, bool data);
    // Lets a connection go as broken, for the given reason, and reconnects.
    void _giveUp(const std::shared_ptr<Channel>& channel, Text reason);
    Task<boost::system::error_code> _readMessages(Channel& channel);
    static Task<void> _shutdown(std::shared_ptr<Channel> channel);
    static Task<void> _writeLoop(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel);
    static Task<void> _writeStreamed(Channel& channel, Outgoing& item);
    Task<void> _keepBody(RelayMessageReader& reader, SpooledBody& body, std::uint64_t& bodyStarts);
    static Task<void> _handleInvoke(std::shared_ptr<RelayAgentImpl> self, RelayIncoming invoke, SpooledBody body,
                                    RelayMemoryBudget::Lease lease);
    Task<LocalResponse> _openRequest(RelayIncoming& invoke, std::shared_ptr<RelayBodyFile> bodyFile);
    Task<void> _onMessage(RelayIncoming incoming, SpooledBody body);
    void _send(std::string message) { _send(Outgoing{std::move(message), nullptr, {}}); }
    void _send(Outgoing message) { _queue(_channel, std::move(message)); }
    void _queue(const std::shared_ptr<Channel>& channel, Outgoing message);
    void _scheduleReconnect(const std::shared_ptr<Channel>& from);
    void _connectionChanged(bool connected) {
        if (_onConnection) _onConnection(connected);
    }

    const asio::any_io_executor _executor;
    const std::string _relayUrl;
    const std::string _nodeId;
    const std::string _storagePubkey;
    int _localPort;
    const StorageKeys& _keys;
    const ConnectionListener _onConnection;
    const std::filesystem::path _spoolFolder;
    const std::shared_ptr<RelayMemoryBudget> _budget;
    const RelayTimeouts _timeouts;
    std::shared_ptr<Channel> _channel;  // with its listener running
    std::optional<std::int64_t> _lastHeard;
    std::optional<Text> _problem;
    bool _running = false;
    bool _connecting = false;
    // Counts stops, so that a reconnection from before a stop never runs
    // after a later start.
    std::uint64_t _generation = 0;
    std::shared_ptr<asio::steady_timer> _reconnectTimer;
};

std::shared_ptr<RyxRelayAgent> RyxRelayAgent::create(asio::any_io_executor executor, std::string relayUrl,
                                                     std::string nodeId, std::string storagePubkey, int localPort,
                                                     const StorageKeys& keys, ConnectionListener onConnection,
                                                     std::filesystem::path spoolFolder, RelayTimeouts timeouts) {
    return std::make_shared<RelayAgentImpl>(std::move(executor), std::move(relayUrl), std::move(nodeId),
                                            std::move(storagePubkey), localPort, keys, std::move(onConnection),
                                            std::move(spoolFolder), timeouts);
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
        std::string reason = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reason = shortReason(e);
        } catch (...) {
        }
        std::cerr << "relay agent connect failed: " << reason << std::endl;
        if (_running) _problem = translatable("не удалось подключиться к реле: %1", {Text(reason)});
        _scheduleReconnect(nullptr);
    } else if (!_wanted(generation)) {
        // Stopped while this attempt was under way: the connection is not wanted.
        co_await _shutdown(channel);
        // A start that came meanwhile found this attempt under way and left
        // the connecting to it.
        restarted = _running;
    } else {
        _channel = channel;
        _problem.reset();
        _lastHeard = nowSeconds();  // the upgrade's answer
        asio::co_spawn(_executor, _listen(self, channel), asio::detached);
        asio::co_spawn(_executor, _watch(self, channel), asio::detached);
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
    auto channel = std::make_shared<Channel>(_executor, _timeouts);
    auto& ws = channel->ws;
    auto& socket = beast::get_lowest_layer(ws);

    co_await connectTls(ws.next_layer(), endpoint.host, endpoint.port, {deadline, std::nullopt});
    setRelayKeepAlive(socket.socket().native_handle());

    // The timeouts of the tcp stream bound the upgrade. The WebSocket's own
    // idle timeout stays off: it counts only bytes read while a read is
    // pending and sends its ping only between our frames, so it would cut
    // off a relay that the listener holds back on purpose, or that reads a
    // long response slowly. The agent's watchdog (_watch) judges instead.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    // Pings, pongs and the close frame are signs of life too. Called only
    // inside the listener's reads, which keep the agent and the channel alive.
    ws.control_callback([this, c = channel.get()](websocket::frame_type, beast::string_view) { _heard(*c, false); });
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
    if (failure.empty()) failure = ec.message();
    if (!closedByRelay) std::cerr << "relay agent ws error: " << failure << std::endl;
    self->_giveUp(channel, closedByRelay ? translatable("реле закрыло соединение")
                                         : translatable("связь с реле прервалась: %1", {Text(failure)}));
}

void RelayAgentImpl::_heard(Channel& channel, bool data) {
    channel.liveness.heard(RelayLiveness::Clock::now(), data);
    _lastHeard = nowSeconds();
}

void RelayAgentImpl::_giveUp(const std::shared_ptr<Channel>& channel, Text reason) {
    if (!_running || channel != _channel) return;  // stopped, or already replaced
    _problem = std::move(reason);
    _scheduleReconnect(channel);
}

// Looks at the connection a few times per ping interval until it is let go:
// pings a quiet relay and gives up on a dead one (relay_liveness.h).
Task<void> RelayAgentImpl::_watch(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel) {
    const RelayTimeouts& limits = channel->liveness.timeouts();
    const auto tick = std::max<RelayTimeouts::Duration>(limits.pingAfter / 3, 10ms);
    auto& socket = beast::get_lowest_layer(channel->ws).socket();
    for (;;) {
        channel->watchdog.expires_after(tick);
        boost::system::error_code ec;
        co_await channel->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A socket closed under a failed write: the listener reports it.
        if (ec || channel->cancelled || !socket.is_open()) co_return;
        const SocketQueues queues = socketQueues(socket.native_handle());
        const auto now = RelayLiveness::Clock::now();
        // Bytes the relay sent that the loop has not read yet (it was busy,
        // or the listener holds back) are a sign of life all the same.
        if (queues.receiveWaiting) channel->liveness.heard(now, false);
        switch (channel->liveness.check(now, channel->reading, channel->writing || queues.sendWaiting, queues.acked)) {
        case RelayLiveness::Verdict::fine:
            break;
        case RelayLiveness::Verdict::ping:
            self->_queue(channel, Outgoing{{}, nullptr, {}, true});
            break;
        case RelayLiveness::Verdict::dead:
            std::cerr << "relay agent ws error: nothing from the relay for "
                      << std::chrono::duration_cast<std::chrono::seconds>(limits.deadAfter).count() << " s" << std::endl;
            self->_giveUp(channel, translatable("реле не отвечает"));
            co_return;
        case RelayLiveness::Verdict::messageStalled:
            std::cerr << "relay agent ws error: a message from the relay stalled for "
                      << std::chrono::duration_cast<std::chrono::seconds>(limits.transferStall).count() << " s"
                      << std::endl;
            self->_giveUp(channel, translatable("реле не отвечает"));
            co_return;
        }
    }
}

// Reads messages until the connection ends, cancelled or not, and returns
// the error that ended it. Each message is parsed as it arrives (an
// invoke's body decoded into memory or its spool on the way) and handed to
// _onMessage when complete.
Task<boost::system::error_code> RelayAgentImpl::_readMessages(Channel& channel) {
    auto& ws = channel.ws;
    RelayMemoryBudget::Lease lease = co_await _budget->acquire(kListenerLease);
    std::vector<char> piece(kReadChunk);
    for (;;) {
        RelayMessageReader reader;
        SpooledBody body;
        std::uint64_t bodyStarts = 0;
        bool first = true;
        bool binary = false;  // read to its end, then dropped
        std::string unreadable;  // the reader itself failed (out of memory)
        do {
            channel.reading = true;
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(piece), tupled);
            channel.reading = false;
            // A message cut off by the end of the connection is never
            // handled; its spool goes with it.
            if (ec) co_return ec;
            _heard(channel, true);
            channel.liveness.messageOpen(!ws.is_message_done(), RelayLiveness::Clock::now());
            if (std::exchange(first, false)) binary = ws.got_binary();
            if (binary || channel.cancelled || !unreadable.empty()) continue;
            try {
                reader.feed(std::string_view(piece.data(), n));
            } catch (const std::exception& e) {
                unreadable = shortReason(e);
                body.reset();
                continue;
            }
            co_await _keepBody(reader, body, bodyStarts);
        } while (!ws.is_message_done());
        if (channel.cancelled) continue;
        RelayIncoming incoming;
        try {
            if (!unreadable.empty()) throw StateError(unreadable);
            incoming = reader.finish(!binary);
            if (reader.bodyStarts() != bodyStarts) body.reset();  // the body that counts is not the spooled one
        } catch (const std::exception& e) {
            std::cerr << "relay agent bad message: " << shortReason(e) << std::endl;
            continue;
        }
        if (incoming.kind == RelayIncoming::Kind::invoke && body.spool && !body.failure) {
            try {
                co_await body.spool->finish();
            } catch (...) {
                body.failure = std::current_exception();
            }
        }
        body.lease.reset();
        if (incoming.kind != RelayIncoming::Kind::invoke) body.reset();
        co_await _onMessage(std::move(incoming), std::move(body));
    }
}

// Moves the body decoded so far out of the reader: into memory up to
// kBodyInMemory, and from there on into a spool file.
Task<void> RelayAgentImpl::_keepBody(RelayMessageReader& reader, SpooledBody& body, std::uint64_t& bodyStarts) {
    Bytes& decoded = reader.body();
    if (reader.bodyStarts() != bodyStarts) {
        // A later "body_b64" replaces the one spooled so far.
        bodyStarts = reader.bodyStarts();
        body.reset();
    }
    if (reader.bodyRefused() || body.failure) {
        body.spool.reset();
        body.lease.reset();
        decoded.clear();
        co_return;
    }
    if (!body.spool && decoded.size() <= kBodyInMemory) co_return;
    try {
        if (!body.spool) {
            body.lease = co_await _budget->acquire(UploadSpool::memoryBytes);
            std::filesystem::create_directories(_spoolFolder);
            body.spool = std::make_unique<UploadSpool>(_spoolFolder / ("relay-" + RelayInvoke::_uuidV4() + ".tmp"),
                                                       UploadSpool::FlushAhead::no);
        }
        co_await body.spool->write(decoded);
    } catch (...) {
        body.spool.reset();
        body.lease.reset();
        body.failure = std::current_exception();
    }
    decoded.clear();
}

Task<void> RelayAgentImpl::_onMessage(RelayIncoming incoming, SpooledBody body) {
    switch (incoming.kind) {
    case RelayIncoming::Kind::ignored:
        co_return;
    case RelayIncoming::Kind::badMessage:
        std::cerr << "relay agent bad message: " << incoming.error << std::endl;
        co_return;
    case RelayIncoming::Kind::invalidInvoke:
        _send(RelayInvoke::_invalidInvokeResponse(incoming.id));
        co_return;
    case RelayIncoming::Kind::invoke: {
        // Waiting here holds the relay back until transfers in flight give
        // memory back.
        RelayMemoryBudget::Lease lease = co_await _budget->acquire(kInvokeLease);
        asio::co_spawn(_executor, _handleInvoke(shared_from_this(), std::move(incoming), std::move(body), std::move(lease)),
                       asio::detached);
        co_return;
    }
    }
}

Task<void> RelayAgentImpl::_handleInvoke(std::shared_ptr<RelayAgentImpl> self, RelayIncoming invoke, SpooledBody body,
                                         RelayMemoryBudget::Lease lease) {
    std::string failure;
    try {
        if (body.failure) std::rethrow_exception(body.failure);
        std::shared_ptr<RelayBodyFile> bodyFile;
        if (body.spool) bodyFile = co_await RelayBodyFile::openForReading(body.spool->path());
        LocalResponse response = co_await self->_openRequest(invoke, std::move(bodyFile));
        body.reset();  // the spool file is removed before the answer goes
        Bytes().swap(invoke.body);
        Outgoing message;
        if (response.file) {
            message.text = RelayInvoke::_responseHead(invoke.id, response.status, response.headers);
            message.body = std::move(response.file);
        } else {
            message.text = RelayInvoke::_responseMessage(invoke.id, response.status, response.headers,
                                                         ByteView(response.body.data(), response.body.size()));
        }
        message.lease = std::move(lease);
        self->_send(std::move(message));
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

Task<LocalResponse> RelayAgentImpl::_openRequest(RelayIncoming& invoke, std::shared_ptr<RelayBodyFile> bodyFile) {
    // A fresh connection per request, closed when this returns. Every wait
    // on the server is bounded by the transfer stall limit: a request that
    // keeps moving, however slowly, goes on; one that stops fails (502).
    beast::tcp_stream stream(_executor);
    const auto stall = _timeouts.transferStall;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(_localPort));
    stream.expires_after(stall);
    auto [cec] = co_await stream.async_connect(local, tupled);
    if (cec) throw boost::system::system_error(cec);
    boost::system::error_code nec;
    stream.socket().set_option(tcp::no_delay(true), nec);

    std::vector<std::uint8_t> chunk;  // the transfer buffer, both ways
    if (!bodyFile) {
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
        stream.expires_after(stall);  // at most kBodyInMemory to write
        auto [wec, written] = co_await http::async_write(stream, request, tupled);
        if (wec) throw boost::system::system_error(wec);
    } else {
        // The spooled body, read back a piece at a time.
        http::request<http::buffer_body> request;
        request.method_string(invoke.method);
        request.target(invoke.path);
        request.version(11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(_localPort));
        for (const auto& [name, value] : invoke.headers) request.set(name, value);
        request.content_length(bodyFile->size());
        request.body().data = nullptr;
        request.body().size = 0;
        request.body().more = true;
        http::request_serializer<http::buffer_body> sr{request};
        stream.expires_after(stall);
        auto [hec, hn] = co_await http::async_write_header(stream, sr, tupled);
        if (hec) throw boost::system::system_error(hec);
        chunk.resize(kTransferChunk);
        std::uint64_t offset = 0;
        while (offset < bodyFile->size()) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bodyFile->size() - offset));
            const std::size_t got = co_await bodyFile->readAt(offset, std::span(chunk.data(), want));
            if (got == 0) throw StateError("relay body file ended before its length");
            offset += got;
            request.body().data = chunk.data();
            request.body().size = got;
            request.body().more = offset < bodyFile->size();
            stream.expires_after(stall);
            auto [ec, n] = co_await http::async_write(stream, sr, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw boost::system::system_error(ec);
        }
        if (!sr.is_done()) {
            request.body().data = nullptr;
            request.body().size = 0;
            request.body().more = false;
            stream.expires_after(stall);
            auto [ec, n] = co_await http::async_write(stream, sr, tupled);
            if (ec) throw boost::system::system_error(ec);
        }
    }

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(RelayInvoke::maxBodyBytes);
    // The answer's head may take the server's whole work on the request (an
    // upload's store): the same limit, from the last byte written.
    stream.expires_after(stall);
    auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, tupled);
    if (rec == http::error::body_limit) throw StateError("local RYX response is too large");
    if (rec) throw boost::system::system_error(rec);

    LocalResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        response.headers.emplace_back(asciiLower(field.name_string()), std::string(field.value()));
    }
    // The body: in memory while it is small, then in a file. A short body
    // declared as such gets a buffer of its own size, not the transfer
    // buffer (a small answer is the usual one).
    const auto declared = parser.content_length();
    chunk.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(declared.value_or(kTransferChunk), 1, kTransferChunk)));
    while (!parser.is_done()) {
        // The chunk is filled by reads of whatever has arrived, each bounded
        // on its own: the limit is on a pause, not on filling the chunk.
        std::size_t got = 0;
        while (got < chunk.size() && !parser.is_done()) {
            parser.get().body().data = chunk.data() + got;
            parser.get().body().size = chunk.size() - got;
            stream.expires_after(stall);
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec == http::error::body_limit) throw StateError("local RYX response is too large");
            if (ec) throw boost::system::system_error(ec);
            got = chunk.size() - parser.get().body().size;
        }
        if (!response.file && response.body.size() + got <= kBodyInMemory) {
            response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
            continue;
        }
        if (!response.file) {
            response.file = co_await RelayBodyFile::createUnnamed(_spoolFolder);
            co_await response.file->append(response.body);
            std::vector<std::uint8_t>().swap(response.body);
        }
        co_await response.file->append(ByteView(chunk.data(), got));
    }
    stream.socket().close(nec);
    co_return response;
}

void RelayAgentImpl::_queue(const std::shared_ptr<Channel>& channel, Outgoing message) {
    // A response goes out on whatever connection is current when it is ready.
    if (!channel || channel->cancelled) return;
    channel->outgoing.push_back(std::move(message));
    if (!channel->writing) {
        channel->writing = true;
        asio::co_spawn(_executor, _writeLoop(shared_from_this(), channel), asio::detached);
    }
}

Task<void> RelayAgentImpl::_writeLoop(std::shared_ptr<RelayAgentImpl> self, std::shared_ptr<Channel> channel) {
    while (!channel->outgoing.empty()) {
        Outgoing message = std::move(channel->outgoing.front());
        channel->outgoing.pop_front();
        channel->ws.text(true);
        if (message.ping) {
            // A failure shows as the relay's silence.
            co_await channel->ws.async_ping({}, tupled);
            continue;
        }
        if (message.body) {
            co_await _writeStreamed(*channel, message);
            continue;
        }
        auto [ec, n] = co_await channel->ws.async_write(asio::buffer(message.text), tupled);
        if (ec) std::cerr << "relay agent send failed: " << ec.message() << std::endl;
    }
    channel->writing = false;
    channel->drained.cancel();
    (void)self;
}

// One response as a fragmented message: the head, then the body read from
// its file and encoded a piece at a time, the last frame closing the JSON.
// A body that cannot be read after the head went out leaves no way to finish
// the message: the connection is closed (the listener then reconnects).
Task<void> RelayAgentImpl::_writeStreamed(Channel& channel, Outgoing& item) {
    auto& ws = channel.ws;
    auto [hec, hn] = co_await ws.async_write_some(false, asio::buffer(item.text), tupled);
    if (hec) {
        std::cerr << "relay agent send failed: " << hec.message() << std::endl;
        co_return;
    }
    std::string().swap(item.text);
    std::vector<std::uint8_t> raw(kTransferChunk);
    std::string encoded;
    encoded.reserve(kTransferChunk / 3 * 4 + RelayInvoke::responseTail.size());
    const std::uint64_t size = item.body->size();
    std::uint64_t offset = 0;
    std::string unreadable;
    for (;;) {
        // Whole pieces, so that only the last one's base64 has padding.
        std::size_t have = 0;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), size - offset));
        try {
            while (have < want) {
                const std::size_t got =
                    co_await item.body->readAt(offset + have, std::span(raw.data() + have, want - have));
                if (got == 0) throw StateError("relay body file ended before its length");
                have += got;
            }
        } catch (const std::exception& e) {
            unreadable = shortReason(e);
        }
        if (!unreadable.empty()) break;
        offset += have;
        const bool last = offset == size;
        encoded.clear();
        base64EncodeAppend(encoded, ByteView(raw.data(), have));
        if (last) encoded += RelayInvoke::responseTail;
        auto [ec, n] = co_await ws.async_write_some(last, asio::buffer(encoded), tupled);
        if (ec) {
            std::cerr << "relay agent send failed: " << ec.message() << std::endl;
            co_return;
        }
        if (last) co_return;
    }
    std::cerr << "relay agent send failed: " << unreadable << std::endl;
    beast::get_lowest_layer(ws).close();
}

Task<void> RelayAgentImpl::_shutdown(std::shared_ptr<Channel> channel) {
    channel->cancelled = true;
    channel->watchdog.cancel();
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
        channel->watchdog.cancel();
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
