// The HTTP frame of RyxServer: the listener, one coroutine per connection,
// reading bodies under their limits, routing, and writing replies.
//
// Routes, in the order they are tried:
//   1 GET    /ryx/health                 no body, no authentication
//   2 POST   /ryx/pair                   body (64 KiB), no authentication
//   3 GET    /ryx/usage?user_id={id}     authenticated, owner of user_id
//   4 POST   /ryx/revoke                 authenticated
//   5 PUT    /ryx/blob/{user_id}/{hash}  body up to 512 MiB, authenticated, owner
//   6 GET    /ryx/blob/{user_id}/{hash}  authenticated, owner
//   7 DELETE /ryx/blob/{user_id}/{hash}  authenticated, owner
//   8 GET    /ryx/stat/{user_id}/{hash}  authenticated, owner
//   9 anything else: 404 once authenticated
// Every body is read (and counted against its limit) before authentication,
// because the signature covers its digest.
#include "transport/ryx_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <iostream>
#include <unordered_set>

#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "transport/listen_socket.h"
#include "transport/ryx_server_impl.h"
#include "util/crypto.h"
#include "util/disk_space.h"
#include "util/errors.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kUploadLimit = 536870912;  // 512 MiB
constexpr std::uint64_t kDefaultLimit = 65536;

constexpr auto kHeaderTimeout = 30s;    // from the first byte of a request to the end of its header
constexpr auto kIdleTimeout = 60s;      // keep-alive connection without a new request
constexpr auto kBodyStallTimeout = 30s; // no body bytes for this long ends the connection
constexpr auto kWriteStallTimeout = 60s;
constexpr auto kLingerTotal = 10s;      // draining an unread body after the final answer
constexpr auto kLingerStall = 2s;
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kReadBufferLimit = 128 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kIdleRead = 8 * 1024;
constexpr std::size_t kDownloadChunk = 256 * 1024;

const auto tupled = asio::as_tuple(asio::use_awaitable);

// A body over its limit; answered 413.
struct PayloadTooLarge {};
// The peer went away, timed out or broke the protocol: nothing more can be answered.
struct ConnectionLost {};
// A request the HTTP layer itself refuses (malformed target or body framing).
struct BadRequest {};

using Parser = http::request_parser<http::buffer_body>;
using RequestHeader = http::request_header<>;

bool isHttpProtocolError(const boost::system::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool _match(const std::vector<std::string>& segments, std::initializer_list<std::string_view> expected) {
    if (segments.size() != expected.size()) return false;
    auto it = segments.begin();
    for (auto e : expected)
        if (*it++ != e) return false;
    return true;
}

// Path segments (percent-decoded; a trailing "/" gives an empty last one)
// and the "user_id" query parameter of a request target.
void parseTarget(std::string_view target, RyxRequest& request) {
    namespace urls = boost::urls;
    auto parsed = (!target.empty() && target.front() == '/') ? urls::parse_origin_form(target) : urls::parse_uri(target);
    if (!parsed) throw BadRequest{};
    std::string_view path = parsed->encoded_path();
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        request.segments.push_back(urls::pct_string_view(piece).decode());
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (parsed->has_query()) {
        for (const auto& param : parsed->params()) {
            // The last occurrence wins.
            if (param.key == "user_id") request.userIdParam = param.has_value ? param.value : std::string();
        }
    }
}

// The signature headers of a request (see extractSignatureHeaders).
std::optional<SignatureHeaders> _extractHeaders(const RequestHeader& header) {
    return extractSignatureHeaders([&](std::string_view name) {
        std::vector<std::string> values;
        for (auto [it, end] = header.equal_range(name); it != end; ++it) values.emplace_back(it->value());
        return values;
    });
}

bool expectsContinue(const RequestHeader& header) {
    return beast::iequals(header[http::field::expect], "100-continue");
}

}  // namespace

class RyxConnection;

// The bound listener and its open connections.
struct BoundServer {
    explicit BoundServer(const asio::any_io_executor& ex)
        : acceptor(ex), slotFreed(ex, asio::steady_timer::time_point::max()),
          allDone(ex, asio::steady_timer::time_point::max()) {}
    tcp::acceptor acceptor;
    std::unordered_set<RyxConnection*> connections;
    asio::steady_timer slotFreed;  // wakes the accept loop when the cap was reached
    asio::steady_timer allDone;    // wakes stop() when the last coroutine ended
    std::size_t running = 0;       // accept loop + connection coroutines
    bool stopping = false;

    static Task<void> acceptLoop(RyxServer::Impl& server, BoundServer& bound);
    void enter() { ++running; }
    void leave() {
        if (--running == 0) allDone.cancel();
    }
};

class RyxConnection {
public:
    RyxConnection(RyxServer::Impl& server, BoundServer& bound, tcp::socket socket)
        : _server(server), _bound(bound), _stream(std::move(socket)), _buffer(kReadBufferLimit) {
        boost::system::error_code ec;
        const auto remote = _stream.socket().remote_endpoint(ec);
        if (!ec) _peerAddress = remote.address().to_string();
        _bound.connections.insert(this);
        _bound.enter();
    }
    ~RyxConnection() {
        _bound.connections.erase(this);
        _bound.slotFreed.cancel();
        _bound.leave();
    }

    static Task<void> serve(std::shared_ptr<RyxConnection> self) { co_await self->_run(); }
    void drop() { _stream.close(); }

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
    Task<RequestBody> _readBody(Parser& parser, std::uint64_t limit, bool keepBytes,
                                const std::optional<std::string>& spoolHash);
    Task<void> _writeJson(const Reply& reply, const Exchange& exchange, bool keepAlive);
    Task<void> _writeDownload(const Reply& reply, const Exchange& exchange, bool keepAlive);
    Task<void> _writeBare(http::status status, unsigned version);
    Task<void> _close(bool linger);

    RyxServer::Impl& _server;
    BoundServer& _bound;
    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    std::string _peerAddress;
};

Task<void> RyxConnection::_run() {
    try {
        for (bool first = true;; first = false) {
            if (!first && _buffer.size() == 0) {
                // An idle connection keeps only a small buffer.
                _buffer.shrink_to_fit();
                _stream.expires_after(kIdleTimeout);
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
            _stream.expires_after(kHeaderTimeout);
            auto [ec, n] = co_await http::async_read_header(_stream, _buffer, parser, tupled);
            if (ec) {
                if (ec == http::error::header_limit)
                    co_await _writeBare(http::status::request_header_fields_too_large, 11);
                else if (isHttpProtocolError(ec))
                    co_await _writeBare(http::status::bad_request, 11);
                co_return co_await _close(false);
            }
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
    RyxRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    parseTarget(request.target, request);
    const auto& segments = request.segments;
    const std::string& method = request.method;

    if (method == "GET" && _match(segments, {"ryx", "health"})) {
        // The body of a health check is never read, so the connection cannot carry another request.
        if (!parser.is_done()) exchange.closeAfter = true;
        boost::json::object body;
        body["status"] = "ok";
        body["version"] = _server.config.version;
        co_return jsonReply(200, body);
    }
    if (method == "POST" && _match(segments, {"ryx", "pair"})) {
        RequestBody body = co_await _readBody(parser, kDefaultLimit, true, std::nullopt);
        request.peerAddress = _peerAddress;
        co_return co_await _server._handlePair(request, std::move(body.bytes));
    }

    const bool uploadLimit = method == "PUT" && segments.size() == 4 && segments[1] == "blob";
    // An upload goes to disk only for a paired device that owns the address;
    // any other body is hashed and counted but never stored.
    std::optional<std::string> spoolHash;
    if (uploadLimit && segments[0] == "ryx") {
        try {
            auto claimed = _extractHeaders(req);
            if (RyxServer::Impl::_ownsBlob(segments[2], segments[3], claimed) &&
                _server.db.isPairedIdentity(claimed->nodeId, claimed->pubkey))
                spoolHash = segments[3];
        } catch (...) {
            // Decided again, with the specified answers, once the body is in.
        }
    }
    RequestBody body = co_await _readBody(parser, uploadLimit ? kUploadLimit : kDefaultLimit, false, spoolHash);

    request.headers = _extractHeaders(req);
    if (auto range = req.find(http::field::range); range != req.end()) request.range = std::string(range->value());
    const AuthResult auth = co_await _server._authenticate(request, body);
    if (auth != AuthResult::ok) co_return errorReply(401, "unauthorized", authResultName(auth));

    if (method == "GET" && _match(segments, {"ryx", "usage"})) {
        if (RyxServer::Impl::_ownsUser(request.userIdParam, request.headers)) co_return _server._handleUsage(request);
        co_return RyxServer::Impl::_forbidden();
    }
    if (method == "POST" && _match(segments, {"ryx", "revoke"})) co_return _server._handleRevoke(request);
    if (segments.size() == 4 && segments[0] == "ryx" && segments[1] == "blob") {
        if (!RyxServer::Impl::_ownsBlob(segments[2], segments[3], request.headers))
            co_return RyxServer::Impl::_forbidden();
        if (method == "PUT") {
            // Signed correctly but not paired when the upload began: its body was not kept.
            if (!body.spool && !body.noRoom) co_return errorReply(401, "unauthorized", authResultName(AuthResult::notPaired));
            co_return co_await _server._handlePut(request, segments[2], segments[3], std::move(body));
        }
        if (method == "GET") co_return co_await _server._handleGetBlob(request, segments[2], segments[3]);
        if (method == "DELETE") co_return co_await _server._handleDelete(request, segments[2], segments[3]);
    }
    if (method == "GET" && segments.size() == 4 && segments[0] == "ryx" && segments[1] == "stat") {
        if (RyxServer::Impl::_ownsBlob(segments[2], segments[3], request.headers))
            co_return co_await _server._handleStat(request, segments[2], segments[3]);
        co_return RyxServer::Impl::_forbidden();
    }
    co_return errorReply(404, "not_found", "no route");
}

Task<RequestBody> RyxConnection::_readBody(Parser& parser, std::uint64_t limit, bool keepBytes,
                                        const std::optional<std::string>& spoolHash) {
    // A declared length over the limit is refused before a byte of the body is read.
    if (auto declared = parser.content_length(); declared && *declared > limit) throw PayloadTooLarge{};

    RequestBody body;
    std::unique_ptr<UploadSpool> spool;
    // An upload must leave the free-space reserve, checked before it starts
    // and before each chunk (other uploads write at the same time).
    const auto leavesReserve = [&](std::uint64_t bytes) {
        return vex::leavesReserve(_server.blobStore.rootAbs(), bytes);
    };
    if (spoolHash) {
        if (leavesReserve(parser.content_length().value_or(0)))
            spool = std::make_unique<UploadSpool>(_server.blobStore.newSpoolPath(*spoolHash));
        else
            body.noRoom = true;
    }
    crypto::Sha256 hasher;
    if (!parser.is_done()) {
        if (expectsContinue(parser.get())) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            _stream.expires_after(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(_stream, cont, tupled);
            if (ec) throw ConnectionLost{};
        }
        std::vector<std::uint8_t> chunk(kBodyChunk);
        // Each socket read fills at most the buffer's free capacity: without
        // room, a large body would arrive 512 bytes per system call.
        _buffer.reserve(kBodyChunk);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            _stream.expires_after(kBodyStallTimeout);
            auto [ec, n] = co_await http::async_read_some(_stream, _buffer, parser, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (isHttpProtocolError(ec)) throw BadRequest{};
                throw ConnectionLost{};
            }
            const std::size_t got = chunk.size() - parser.get().body().size;
            if (got == 0) continue;
            body.length += static_cast<std::int64_t>(got);
            if (static_cast<std::uint64_t>(body.length) > limit) throw PayloadTooLarge{};
            const ByteView piece(chunk.data(), got);
            hasher.update(piece);
            if (spool && !leavesReserve(got)) {
                spool.reset();  // removes the partial spool file
                body.noRoom = true;
            }
            if (spool)
                co_await spool->write(piece);
            else if (keepBytes)
                body.bytes.insert(body.bytes.end(), piece.begin(), piece.end());
        }
    }
    if (spool) {
        co_await spool->finish();
        body.spool = std::move(spool);
    }
    body.digestHex = hasher.finishHex();
    co_return body;
}

Task<void> RyxConnection::_writeJson(const Reply& reply, const Exchange& exchange, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), exchange.version};
    // Header names are written in lower case, as the phones have always seen them.
    res.set("content-type", "application/json; charset=utf-8");
    res.set("content-length", std::to_string(reply.json.size()));
    res.body() = reply.json;
    res.keep_alive(keepAlive);
    _stream.expires_after(kWriteStallTimeout);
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

    _stream.expires_after(kWriteStallTimeout);
    auto [hec, hn] = co_await http::async_write_header(_stream, sr, tupled);
    if (hec) throw ConnectionLost{};

    if (reply.file && reply.length > 0) {
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(reply.length, kDownloadChunk)));
        std::int64_t offset = reply.offset;
        std::int64_t remaining = reply.length;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunk.size()));
            const std::size_t got = reply.file->readAt(offset, chunk.data(), want);
            if (got == 0) throw StateError("blob file ended before its length");
            offset += static_cast<std::int64_t>(got);
            remaining -= static_cast<std::int64_t>(got);
            res.body().data = chunk.data();
            res.body().size = got;
            res.body().more = remaining > 0;
            _stream.expires_after(kWriteStallTimeout);
            auto [ec, n] = co_await http::async_write(_stream, sr, tupled);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw ConnectionLost{};
        }
    }
    if (!sr.is_done()) {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        _stream.expires_after(kWriteStallTimeout);
        auto [ec, n] = co_await http::async_write(_stream, sr, tupled);
        if (ec) throw ConnectionLost{};
    }
}

Task<void> RyxConnection::_writeBare(http::status status, unsigned version) {
    http::response<http::empty_body> res{status, version};
    res.keep_alive(false);
    res.prepare_payload();
    _stream.expires_after(kWriteStallTimeout);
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
            _stream.expires_after(std::min<std::chrono::steady_clock::duration>(
                kLingerStall, deadline - std::chrono::steady_clock::now()));
            auto [rec, n] = co_await _stream.async_read_some(asio::buffer(sink), tupled);
            if (rec) break;
        }
    }
    _stream.close();
}

// ---------------------------------------------------------------------------


// The caller has counted this loop in bound.running.
Task<void> BoundServer::acceptLoop(RyxServer::Impl& server, BoundServer& bound) {
    while (!bound.stopping) {
        if (bound.connections.size() >= kMaxConnections) {
            // Leave further connections in the backlog until one ends.
            boost::system::error_code ec;
            bound.slotFreed.expires_at(asio::steady_timer::time_point::max());
            co_await bound.slotFreed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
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
        auto connection = std::make_shared<RyxConnection>(server, bound, std::move(socket));
        asio::co_spawn(bound.acceptor.get_executor(), RyxConnection::serve(std::move(connection)), asio::detached);
    }
    bound.leave();
}


RyxServer::Impl::Impl(StorageConfig config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                      std::unique_ptr<SignatureVerifier> verifier)
    : config(std::move(config)), db(db), blobStore(blobStore), pairing(pairing), verifier(std::move(verifier)) {}

RyxServer::Impl::~Impl() {
    if (_server) {
        boost::system::error_code ec;
        _server->acceptor.close(ec);
        for (auto* c : _server->connections) c->drop();
    }
}

Task<AuthResult> RyxServer::Impl::_authenticate(const RyxRequest& request, const RequestBody& body) {
    PairingTest isPaired = [this](const std::string& nodeId, const std::string& pubkey) {
        return db.isPairedIdentity(nodeId, pubkey);
    };
    co_return co_await verifier->verify(body.digestHex, request.headers, std::move(isPaired), request.method,
                                        request.target);
}

RyxServer::RyxServer(StorageConfig config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                     std::unique_ptr<SignatureVerifier> verifier)
    : _impl(std::make_unique<Impl>(std::move(config), db, blobStore, pairing, std::move(verifier))) {}

RyxServer::~RyxServer() = default;

Task<void> RyxServer::start() {
    if (_impl->_server) throw StateError("server is already listening");
    auto executor = co_await asio::this_coro::executor;
    auto bound = std::make_unique<BoundServer>(executor);
    openListener(bound->acceptor, _impl->config.host, _impl->config.port);
    auto& ref = *bound;
    _impl->_server = std::move(bound);
    ref.enter();
    asio::co_spawn(executor, BoundServer::acceptLoop(*_impl, ref), asio::detached);
}

Task<void> RyxServer::stop() {
    if (!_impl->_server) co_return;
    BoundServer& bound = *_impl->_server;
    bound.stopping = true;
    boost::system::error_code ec;
    bound.acceptor.close(ec);
    bound.slotFreed.cancel();
    for (auto* c : bound.connections) c->drop();
    while (bound.running > 0) {
        bound.allDone.expires_at(asio::steady_timer::time_point::max());
        co_await bound.allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    _impl->_server.reset();
}

std::uint16_t RyxServer::port() const {
    if (_impl->_server) {
        boost::system::error_code ec;
        auto endpoint = _impl->_server->acceptor.local_endpoint(ec);
        if (!ec) return endpoint.port();
    }
    return _impl->config.port;
}

bool RyxServer::listening() const { return _impl->_server != nullptr; }

}  // namespace vex
