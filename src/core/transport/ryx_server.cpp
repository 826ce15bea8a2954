// The HTTP frame of RyxServer, shaped like Beast's coroutine servers: the
// accept loop, one coroutine per connection, reading bodies under the limits
// the route table chose, and writing replies. What a request means is
// RyxHandlers' business (ryx_routes.cpp and the handlers).
#include "transport/ryx_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/blob_store.h"
#include "transport/listen_socket.h"
#include "transport/ryx_handlers.h"
#include "util/crypto.h"
#include "util/disk_space.h"
#include "util/errors.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTimeout = 30s;    // from the first byte of a request to the end of its header
constexpr auto kIdleTimeout = 60s;      // keep-alive connection without a new request
constexpr auto kBodyStallTimeout = 30s; // no body bytes for this long ends the connection
constexpr auto kWriteStallTimeout = 60s;
constexpr auto kLingerTotal = 10s;      // draining an unread body after the final answer
constexpr auto kLingerStall = 2s;
// Open connections at most, and per remote address (IPv6: per address too).
// A new connection beyond either cap makes room by closing the connection
// that has waited on its peer longest (idle, or stalled mid-request) — of the
// same address for the per-address cap, of any for the total — so one
// misbehaving device cannot lock the others out. Connections whose request is
// being handled are never closed for room; with none to close, the new one is.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxConnectionsPerAddress = 64;
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kReadBufferLimit = 128 * 1024;
constexpr std::size_t kBodyChunk = 128 * 1024;
constexpr std::size_t kIdleRead = 8 * 1024;
// While an upload streams in, the free space is looked at once per this much.
constexpr std::uint64_t kRoomAhead = 1 << 20;
constexpr std::size_t kDownloadChunk = 256 * 1024;
// Downloads up to this size are read whole and written with their header.
constexpr std::size_t kSmallDownload = 64 * 1024;

const auto tupled = asio::as_tuple(asio::use_awaitable);

// A body over its limit; answered 413.
struct PayloadTooLarge {};
// The peer went away, timed out or broke the protocol: nothing more can be answered.
struct ConnectionLost {};

using Parser = http::request_parser<http::buffer_body>;
using RequestHeader = http::request_header<>;

bool isHttpProtocolError(const boost::system::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The header's values of a name, in the order sent (names compare case-insensitively).
HeaderLookup lookupIn(const RequestHeader& header) {
    return [&header](std::string_view name) {
        std::vector<std::string> values;
        for (auto [it, end] = header.equal_range(name); it != end; ++it) values.emplace_back(it->value());
        return values;
    };
}

bool expectsContinue(const RequestHeader& header) {
    return beast::iequals(header[http::field::expect], "100-continue");
}

// A read of a download that never waits for the disk on the loop: bytes the
// page cache holds are copied at once (the usual case, no thread hand-off);
// a read that would wait for the disk runs on the pool.
Task<std::size_t> readBlob(std::shared_ptr<BlobFile> file, std::int64_t offset, std::uint8_t* out, std::size_t size) {
    if (auto got = file->readCachedAt(offset, out, size); got && *got > 0) co_return *got;
    auto read = [file = std::move(file), offset, out, size] { return file->readAt(offset, out, size); };
    co_return co_await offload(std::move(read));
}

}  // namespace

class RyxConnection;

// The bound listener and its open connections.
struct BoundServer {
    explicit BoundServer(const asio::any_io_executor& ex)
        : acceptor(ex), allDone(ex, asio::steady_timer::time_point::max()) {}
    tcp::acceptor acceptor;
    std::unordered_set<RyxConnection*> connections;  // until their coroutines end
    std::size_t open = 0;                             // connections not yet closed for room
    std::unordered_map<std::string, std::size_t> openPerAddress;
    asio::steady_timer allDone;    // wakes stop() when the last coroutine ended
    std::size_t running = 0;       // accept loop + connection coroutines
    bool stopping = false;

    static Task<void> acceptLoop(RyxHandlers& handlers, BoundServer& bound);
    // Closes the connection (of this address, or of any) that has waited on
    // its peer longest; false when every one is busy with a request.
    bool closeLongestWaiting(const std::string* address);
    void enter() { ++running; }
    void leave() {
        if (--running == 0) allDone.cancel();
    }
};

class RyxConnection {
public:
    RyxConnection(RyxHandlers& handlers, BoundServer& bound, tcp::socket socket)
        : _handlers(handlers), _bound(bound), _stream(std::move(socket)), _buffer(kReadBufferLimit) {
        boost::system::error_code ec;
        const auto remote = _stream.socket().remote_endpoint(ec);
        if (!ec) _peerAddress = remote.address().to_string();
        _bound.connections.insert(this);
        ++_bound.open;
        ++_bound.openPerAddress[_peerAddress];
        _bound.enter();
    }
    ~RyxConnection() {
        _uncount();
        _bound.connections.erase(this);
        _bound.leave();
    }

    static Task<void> serve(std::shared_ptr<RyxConnection> self) { co_await self->_run(); }
    void drop() {
        _uncount();
        _stream.close();
    }
    const std::string& peerAddress() const { return _peerAddress; }
    // Waiting on the peer (a new request, header, body bytes, or a write) since
    // this time; absent while a request is being handled or once closed.
    std::optional<std::chrono::steady_clock::time_point> waitingSince() const {
        if (!_counted || _busy) return std::nullopt;
        return _waitingSince;
    }

private:
    struct Exchange {
        bool keepAlive = true;   // the client allows another request
        bool closeAfter = false; // we end the connection after answering
        bool head = false;
        unsigned version = 11;
    };

    Task<void> _run();
    Task<bool> _handle(Parser& parser);
    Task<Reply> _route(Parser& parser, Exchange& exchange);
    Task<RequestBody> _readBody(Parser& parser, const BodyPlan& plan);
    Task<void> _writeJson(const Reply& reply, const Exchange& exchange, bool keepAlive);
    Task<void> _writeDownload(const Reply& reply, const Exchange& exchange, bool keepAlive);
    Task<void> _writeBare(http::status status, unsigned version);
    Task<void> _close(bool linger);

    RyxHandlers& _handlers;
    BoundServer& _bound;
    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    std::string _peerAddress;  // the remote address; the relay agent's is loopback
    std::chrono::steady_clock::time_point _waitingSince = std::chrono::steady_clock::now();
    bool _busy = false;
    bool _counted = true;  // in BoundServer::open and openPerAddress

    void _waiting() {
        _busy = false;
        _waitingSince = std::chrono::steady_clock::now();
    }
    void _working() { _busy = true; }
    // Every wait on the peer goes through here: its deadline, and the time
    // the connection counts as waiting from.
    void _expect(std::chrono::steady_clock::duration timeout) {
        _waiting();
        _stream.expires_after(timeout);
    }
    void _uncount() {
        if (!_counted) return;
        _counted = false;
        --_bound.open;
        auto it = _bound.openPerAddress.find(_peerAddress);
        if (it != _bound.openPerAddress.end() && --it->second == 0) _bound.openPerAddress.erase(it);
    }
};

Task<void> RyxConnection::_run() {
    try {
        for (bool first = true;; first = false) {
            if (!first && _buffer.size() == 0) {
                // An idle connection keeps only a small buffer.
                _buffer.shrink_to_fit();
                _expect(kIdleTimeout);
                auto [ec, n] = co_await _stream.async_read_some(_buffer.prepare(kIdleRead), tupled);
                if (ec) {
                    _stream.close();
                    co_return;
                }
                _buffer.commit(n);
            }
            Parser parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);  // limits depend on the route; enforced while reading
            _expect(kHeaderTimeout);
            auto [ec, n] = co_await http::async_read_header(_stream, _buffer, parser, tupled);
            if (ec) {
                if (ec == http::error::header_limit)
                    co_await _writeBare(http::status::request_header_fields_too_large, 11);
                else if (isHttpProtocolError(ec))
                    co_await _writeBare(http::status::bad_request, 11);
                co_return co_await _close(false);
            }
            _working();
            if (!co_await _handle(parser)) co_return;
        }
    } catch (...) {
        // Nothing leaves a connection; the socket closes with it.
    }
}

Task<bool> RyxConnection::_handle(Parser& parser) {
    const auto& req = parser.get();
    Exchange exchange;
    exchange.keepAlive = req.keep_alive();
    exchange.head = req.method() == http::verb::head;
    exchange.version = req.version();

    Reply reply;
    std::exception_ptr failure;
    bool tooLarge = false;
    bool lost = false;
    bool badRequest = false;
    try {
        reply = co_await _route(parser, exchange);
    } catch (const PayloadTooLarge&) {
        tooLarge = true;
    } catch (const ConnectionLost&) {
        lost = true;
    } catch (const BadRequest&) {
        badRequest = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (lost || _bound.stopping) {
        _stream.close();
        co_return false;
    }
    if (badRequest) {
        co_await _writeBare(http::status::bad_request, exchange.version);
        co_await _close(!parser.is_done());
        co_return false;
    }
    if (tooLarge) {
        reply = errorReply(413, "payload_too_large", "request body exceeds limit");
    } else if (failure) {
        std::cerr << "unhandled: " << errorText(failure) << std::endl;
        reply = errorReply(500, "internal", "internal server error");
    }

    // A body left unread cannot be skipped on a kept-alive connection.
    const bool keepAlive = exchange.keepAlive && !exchange.closeAfter && parser.is_done();
    try {
        if (reply.download)
            co_await _writeDownload(reply, exchange, keepAlive);
        else
            co_await _writeJson(reply, exchange, keepAlive);
    } catch (const ConnectionLost&) {
        lost = true;
    } catch (...) {
        // A download that fails after its headers went out ends with a truncated body.
        std::cerr << "unhandled: " << errorText(std::current_exception()) << std::endl;
        lost = true;
    }
    if (lost) {
        _stream.close();
        co_return false;
    }
    if (!keepAlive) {
        co_await _close(!parser.is_done());
        co_return false;
    }
    co_return true;
}

Task<Reply> RyxConnection::_route(Parser& parser, Exchange& exchange) {
    const auto& req = parser.get();
    RyxRequest request = RyxHandlers::parse(std::string(req.method_string()), std::string(req.target()));
    request.peerAddress = _peerAddress;
    const HeaderLookup headers = lookupIn(req);
    const BodyPlan plan = _handlers.planBody(request, headers);
    RequestBody body;
    if (plan.read) {
        body = co_await _readBody(parser, plan);
        _working();
    }
    else if (!parser.is_done())
        exchange.closeAfter = true;  // an unread body cannot carry another request behind it
    co_return co_await _handlers.dispatch(std::move(request), headers, std::move(body));
}

Task<RequestBody> RyxConnection::_readBody(Parser& parser, const BodyPlan& plan) {
    const std::uint64_t limit = plan.limit;
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto declared = parser.content_length(); declared && *declared > limit) throw PayloadTooLarge{};

    RequestBody body;
    std::unique_ptr<UploadSpool> spool;
    // An upload must leave the free-space reserve of the storage file system,
    // checked before it starts and as it goes (other uploads write at the
    // same time); past that it is read and hashed but not kept. A look at the
    // file system costs a system call, so each one also vouches for the next
    // MiB; close to the reserve, every chunk is checked on its own.
    const auto leavesReserve = [&](std::uint64_t bytes) {
        return vex::leavesReserve(plan.spoolPath->parent_path(), bytes);
    };
    std::uint64_t vouchedFor = 0;  // body bytes known to fit since the last look
    const auto roomFor = [&](std::uint64_t bytes) {
        if (bytes > vouchedFor) {
            if (leavesReserve(bytes + kRoomAhead)) vouchedFor = bytes + kRoomAhead;
            else if (leavesReserve(bytes)) vouchedFor = bytes;
            else return false;
        }
        vouchedFor -= bytes;
        return true;
    };
    if (plan.spoolPath) {
        if (leavesReserve(parser.content_length().value_or(0)))
            spool = std::make_unique<UploadSpool>(*plan.spoolPath);
        else
            body.noRoom = true;
    }
    crypto::Sha256 hasher;  // of a body that is not spooled; the spool hashes its own
    if (!parser.is_done()) {
        if (expectsContinue(parser.get())) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            _expect(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(_stream, cont, tupled);
            if (ec) throw ConnectionLost{};
        }
        // A spooled body is read into the spool; only other bodies need this.
        std::vector<std::uint8_t> chunk(spool ? 0 : kBodyChunk);
        // Each socket read fills at most the buffer's free capacity: without
        // room, a large body would arrive 512 bytes per system call.
        _buffer.reserve(kBodyChunk);
        while (!parser.is_done()) {
            // A spooled body is parsed straight into the spool's buffer.
            const std::span<std::uint8_t> into =
                spool ? spool->space() : std::span<std::uint8_t>(chunk.data(), chunk.size());
            parser.get().body().data = into.data();
            parser.get().body().size = into.size();
            _expect(kBodyStallTimeout);
            auto [ec, n] = co_await http::async_read_some(_stream, _buffer, parser, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (isHttpProtocolError(ec)) throw BadRequest{};
                throw ConnectionLost{};
            }
            const std::size_t got = into.size() - parser.get().body().size;
            if (got == 0) continue;
            body.length += static_cast<std::int64_t>(got);
            if (static_cast<std::uint64_t>(body.length) > limit) throw PayloadTooLarge{};
            const ByteView piece(into.data(), got);
            if (spool && roomFor(got)) {
                co_await spool->commit(got);
                continue;
            }
            if (spool) {
                hasher = co_await spool->abandon();
                hasher.update(piece);
                spool.reset();  // removes the partial spool file (and the piece read into it)
                chunk.resize(kBodyChunk);
                body.noRoom = true;
                continue;
            }
            hasher.update(piece);
            if (plan.keepBytes) body.bytes.insert(body.bytes.end(), piece.begin(), piece.end());
        }
    }
    if (spool) {
        body.digestHex = co_await spool->finish();
        body.spool = std::move(spool);
    } else {
        body.digestHex = hasher.finishHex();
    }
    co_return body;
}

Task<void> RyxConnection::_writeJson(const Reply& reply, const Exchange& exchange, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), exchange.version};
    // Header names are written in lower case, as the phones have always seen them.
    res.set("content-type", "application/json; charset=utf-8");
    res.set("content-length", std::to_string(reply.json.size()));
    res.body() = reply.json;
    res.keep_alive(keepAlive);
    _expect(kWriteStallTimeout);
    boost::system::error_code ec;
    if (exchange.head) {
        http::response_serializer<http::string_body> sr{res};
        std::tie(ec, std::ignore) = co_await http::async_write_header(_stream, sr, tupled);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_write(_stream, res, tupled);
    }
    if (ec) throw ConnectionLost{};
}

Task<void> RyxConnection::_writeDownload(const Reply& reply, const Exchange& exchange, bool keepAlive) {
    // What goes out first is read before the header: a blob that the disk
    // cannot read costs its own request a 500 and one log line, not a
    // connection cut off after a 200. A small download is read whole.
    std::vector<std::uint8_t> chunk;
    std::size_t have = 0;
    if (reply.file && reply.length > 0) {
        const bool small = reply.length <= static_cast<std::int64_t>(kSmallDownload);
        chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(reply.length, small ? kSmallDownload : kDownloadChunk)));
        std::exception_ptr unreadable;
        try {
            do {
                const std::size_t got = co_await readBlob(reply.file, reply.offset + static_cast<std::int64_t>(have),
                                                          chunk.data() + have, chunk.size() - have);
                if (got == 0) throw StateError("blob file ended before its length");
                have += got;
            } while (small && have < chunk.size());
        } catch (...) {
            unreadable = std::current_exception();
        }
        if (unreadable) {
            std::cerr << "download failed: " << errorText(unreadable) << std::endl;
            co_await _writeJson(errorReply(500, "internal", "internal server error"), exchange, keepAlive);
            co_return;
        }
    }

    http::response<http::buffer_body> res{static_cast<http::status>(reply.status), exchange.version};
    res.set("content-type", "application/octet-stream");
    res.set("accept-ranges", "bytes");
    if (!reply.contentRange.empty()) res.set("content-range", reply.contentRange);
    // A 416 has no body; its zero length keeps the connection usable.
    res.set("content-length", std::to_string(reply.file ? reply.length : 0));
    res.keep_alive(keepAlive);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = reply.file && reply.length > 0;
    http::response_serializer<http::buffer_body> sr{res};

    if (reply.file && reply.length > 0 && reply.length <= static_cast<std::int64_t>(kSmallDownload)) {
        // A small download goes out with its header in one write.
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        res.body().more = false;
        _expect(kWriteStallTimeout);
        auto [ec, n] = co_await http::async_write(_stream, sr, tupled);
        if (ec) throw ConnectionLost{};
        co_return;
    }

    _expect(kWriteStallTimeout);
    auto [hec, hn] = co_await http::async_write_header(_stream, sr, tupled);
    if (hec) throw ConnectionLost{};

    if (reply.file && reply.length > 0) {
        // A read error from here on, after the header, ends the connection
        // with a truncated body.
        std::int64_t offset = reply.offset + static_cast<std::int64_t>(have);
        std::int64_t remaining = reply.length - static_cast<std::int64_t>(have);
        std::size_t got = have;
        for (;;) {
            res.body().data = chunk.data();
            res.body().size = got;
            res.body().more = remaining > 0;
            _expect(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(_stream, sr, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw ConnectionLost{};
            if (remaining == 0) break;
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunk.size()));
            got = co_await readBlob(reply.file, offset, chunk.data(), want);
            if (got == 0) throw StateError("blob file ended before its length");
            offset += static_cast<std::int64_t>(got);
            remaining -= static_cast<std::int64_t>(got);
        }
    }
    if (!sr.is_done()) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        _expect(kWriteStallTimeout);
        auto [ec, n] = co_await http::async_write(_stream, sr, tupled);
        if (ec) throw ConnectionLost{};
    }
}

Task<void> RyxConnection::_writeBare(http::status status, unsigned version) {
    http::response<http::empty_body> res{status, version};
    res.keep_alive(false);
    res.prepare_payload();
    _expect(kWriteStallTimeout);
    co_await http::async_write(_stream, res, tupled);
}

Task<void> RyxConnection::_close(bool linger) {
    boost::system::error_code ec;
    _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
        // Closing with unread bytes would reset the connection and could
        // destroy the answer before the client read it; drain for a while.
        const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
        std::vector<std::uint8_t> sink(kBodyChunk);
        while (std::chrono::steady_clock::now() < deadline) {
            _expect(std::min<std::chrono::steady_clock::duration>(
                kLingerStall, deadline - std::chrono::steady_clock::now()));
            auto [rec, n] = co_await _stream.async_read_some(asio::buffer(sink), tupled);
            if (rec) break;
        }
    }
    _stream.close();
}

// ---------------------------------------------------------------------------


// The caller has counted this loop in bound.running.
Task<void> BoundServer::acceptLoop(RyxHandlers& handlers, BoundServer& bound) {
    while (!bound.stopping) {
        auto [ec, socket] = co_await bound.acceptor.async_accept(tupled);
        if (bound.stopping) break;
        if (ec) {
            std::cerr << "server error: " << errorText(boost::system::system_error(ec)) << std::endl;
            // Out of descriptors and the like: give the system a moment instead of spinning.
            asio::steady_timer pause(bound.acceptor.get_executor(), 100ms);
            boost::system::error_code pec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, pec));
            continue;
        }
        // A response goes out as header and body writes; without this the
        // body would wait for the client's delayed acknowledgement.
        boost::system::error_code nec;
        socket.set_option(tcp::no_delay(true), nec);
        // Room for it under both caps, or it goes at once.
        const auto remote = socket.remote_endpoint(nec);
        const std::string address = nec ? std::string() : remote.address().to_string();
        const auto perAddress = bound.openPerAddress.find(address);
        const bool roomForAddress = perAddress == bound.openPerAddress.end() ||
                                    perAddress->second < kMaxConnectionsPerAddress ||
                                    bound.closeLongestWaiting(&address);
        const bool room = roomForAddress && (bound.open < kMaxConnections || bound.closeLongestWaiting(nullptr));
        if (!room) {
            socket.close(nec);
            continue;
        }
        auto connection = std::make_shared<RyxConnection>(handlers, bound, std::move(socket));
        asio::co_spawn(bound.acceptor.get_executor(), RyxConnection::serve(std::move(connection)), asio::detached);
    }
    bound.leave();
}


bool BoundServer::closeLongestWaiting(const std::string* address) {
    RyxConnection* longest = nullptr;
    std::chrono::steady_clock::time_point since{};
    for (RyxConnection* c : connections) {
        if (address && c->peerAddress() != *address) continue;
        const auto waiting = c->waitingSince();
        if (waiting && (!longest || *waiting < since)) {
            longest = c;
            since = *waiting;
        }
    }
    if (!longest) return false;
    longest->drop();
    return true;
}

RyxServer::RyxServer(Config config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                     std::unique_ptr<SignatureVerifier> verifier, RyxServerEvents* events)
    : _config(config),
      _handlers(std::make_unique<RyxHandlers>(config.version, db, blobStore, pairing, std::move(verifier), events)) {}

RyxServer::~RyxServer() {
    if (_bound) {
        boost::system::error_code ec;
        _bound->acceptor.close(ec);
        for (auto* c : _bound->connections) c->drop();
    }
}

Task<void> RyxServer::start() {
    if (_bound) throw StateError("server is already listening");
    auto executor = co_await asio::this_coro::executor;
    auto bound = std::make_unique<BoundServer>(executor);
    openListener(bound->acceptor, _config.host, _config.port);
    auto& ref = *bound;
    _bound = std::move(bound);
    ref.enter();
    asio::co_spawn(executor, BoundServer::acceptLoop(*_handlers, ref), asio::detached);
}

Task<void> RyxServer::stop() {
    if (!_bound) co_return;
    BoundServer& bound = *_bound;
    bound.stopping = true;
    boost::system::error_code ec;
    bound.acceptor.close(ec);
    for (auto* c : bound.connections) c->drop();
    while (bound.running > 0) {
        bound.allDone.expires_at(asio::steady_timer::time_point::max());
        co_await bound.allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    _bound.reset();
}

std::uint16_t RyxServer::port() const {
    if (_bound) {
        boost::system::error_code ec;
        auto endpoint = _bound->acceptor.local_endpoint(ec);
        if (!ec) return endpoint.port();
    }
    return _config.port;
}

bool RyxServer::listening() const { return _bound != nullptr; }

}  // namespace vex
