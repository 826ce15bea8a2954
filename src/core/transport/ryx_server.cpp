// The HTTP frame of RyxServer, shaped like Beast's coroutine servers: the
// accept loop, one coroutine per connection, and writing replies. Who is let
// in is connection_admission.h's business, reading bodies
// request_body_reader.h's, downloads download_writer.h's, and the answer to a
// failure error_status.h's; what a request means is RyxHandlers' (ryx_routes.cpp
// and the handlers).
#include "transport/ryx_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "transport/connection_admission.h"
#include "transport/connection_limits.h"
#include "transport/download_writer.h"
#include "transport/error_status.h"
#include "transport/listen_socket.h"
#include "transport/request_body_reader.h"
#include "transport/ryx_handlers.h"
#include "util/errors.h"
#include "util/tupled.h"

namespace vex {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace ryx_limits;

namespace {

using RequestHeader = http::request_header<>;

// The header's values of a name, in the order sent (names compare case-insensitively).
HeaderLookup lookupIn(const RequestHeader& header) {
    return [&header](std::string_view name) {
        std::vector<std::string> values;
        for (auto [it, end] = header.equal_range(name); it != end; ++it) values.emplace_back(it->value());
        return values;
    };
}

}  // namespace

// The bound listener and its open connections.
struct BoundServer {
    BoundServer(const asio::any_io_executor& ex, ServerTraffic& traffic)
        : acceptor(ex), allDone(ex, asio::steady_timer::time_point::max()), traffic(traffic) {}
    tcp::acceptor acceptor;
    ConnectionAdmission admission;  // the caps, and every connection until its coroutine ends
    asio::steady_timer allDone;     // wakes stop() when the last coroutine ended
    std::size_t running = 0;        // accept loop + connection coroutines
    bool stopping = false;
    bool draining = false;  // replaced by a listener on another port: finish what is under way, take nothing new
    ServerTraffic& traffic;  // the server's, shared by its listeners

    static Task<void> acceptLoop(RyxHandlers& handlers, BoundServer& bound);
    void enter() { ++running; }
    void leave() {
        if (--running == 0) allDone.cancel();
    }
};

class RyxConnection {
public:
    RyxConnection(RyxHandlers& handlers, BoundServer& bound, tcp::socket socket)
        : _handlers(handlers),
          _bound(bound),
          _stream(std::move(socket)),
          _buffer(kReadBufferLimit),
          _seat(bound.admission, remoteAddress(_stream.socket()), [this] { _stream.close(); }) {
        _bound.enter();
    }
    // The seat goes after this: leave() only schedules stop()'s wake-up.
    ~RyxConnection() { _bound.leave(); }

    static Task<void> serve(std::shared_ptr<RyxConnection> self) { co_await self->_run(); }

private:
    struct Exchange {
        bool keepAlive = true;   // the client allows another request
        bool closeAfter = false; // we end the connection after answering
        bool head = false;
        unsigned version = 11;
        std::string route = "other";  // serverRouteLabel, for the traffic figures
    };

    Task<void> _run();
    Task<bool> _handle(RequestParser& parser);
    Task<Reply> _route(RequestParser& parser, Exchange& exchange);
    Task<void> _writeJson(const Reply& reply, const Exchange& exchange, bool keepAlive);
    Task<void> _writeBare(http::status status, unsigned version);
    Task<void> _close(bool linger);

    RyxHandlers& _handlers;
    BoundServer& _bound;
    beast::tcp_stream _stream;
    beast::flat_buffer _buffer;
    ConnectionSeat _seat;  // its address is the peer's; the relay agent's is loopback
    // Every wait on the peer goes through here: its deadline, and the time
    // the connection counts as waiting from.
    const ExpectPeer _expect = [this](std::chrono::steady_clock::duration timeout) {
        _seat.waiting();
        _stream.expires_after(timeout);
    };
};

Task<void> RyxConnection::_run() {
    try {
        for (bool first = true;; first = false) {
            if (!first && _bound.draining) co_return co_await _close(false);
            if (!first && _buffer.size() == 0) {
                // An idle connection keeps only a small buffer.
                _buffer.shrink_to_fit();
                _seat.betweenRequests();
                _stream.expires_after(kIdleTimeout);
                auto [ec, n] = co_await _stream.async_read_some(_buffer.prepare(kIdleRead), tupled);
                if (ec) {
                    _stream.close();
                    co_return;
                }
                _buffer.commit(n);
            }
            RequestParser parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);  // limits depend on the route; enforced while reading
            _expect(kHeaderTimeout);
            auto [ec, n] = co_await http::async_read_header(_stream, _buffer, parser, tupled);
            if (ec) {
                if (auto status = headerFailureStatus(ec)) co_await _writeBare(*status, 11);
                co_return co_await _close(false);
            }
            _seat.working();
            if (!co_await _handle(parser)) co_return;
        }
    } catch (...) {
        // Nothing leaves a connection; the socket closes with it.
    }
}

Task<bool> RyxConnection::_handle(RequestParser& parser) {
    const auto& req = parser.get();
    Exchange exchange;
    exchange.keepAlive = req.keep_alive();
    exchange.head = req.method() == http::verb::head;
    exchange.version = req.version();

    Reply reply;
    std::exception_ptr failure;
    try {
        reply = co_await _route(parser, exchange);
    } catch (...) {
        failure = std::current_exception();
    }
    if (_bound.stopping) {
        _stream.close();
        co_return false;
    }
    if (failure) {
        FailureAnswer answer = answerFor(failure);
        if (answer.kind == FailureAnswer::Kind::hangUp) {
            _stream.close();
            co_return false;
        }
        if (answer.kind == FailureAnswer::Kind::badRequest) {
            co_await _writeBare(http::status::bad_request, exchange.version);
            co_await _close(!parser.is_done());
            co_return false;
        }
        if (answer.unexpected) std::cerr << "unhandled: " << errorText(failure) << std::endl;
        reply = std::move(answer.reply);
    }

    // A body left unread cannot be skipped on a kept-alive connection.
    const bool keepAlive = exchange.keepAlive && !exchange.closeAfter && parser.is_done() && !_bound.draining;
    bool lost = false;
    try {
        if (!reply.download)
            co_await _writeJson(reply, exchange, keepAlive);
        else if (!co_await writeDownload(_stream, reply, exchange.version, keepAlive, _expect))
            co_await _writeJson(internalErrorReply(), exchange, keepAlive);
    } catch (const ConnectionLost&) {
        lost = true;
    } catch (...) {
        // A download that fails after its headers went out ends with a truncated body.
        std::cerr << "unhandled: " << errorText(std::current_exception()) << std::endl;
        lost = true;
    }
    ServerTraffic& traffic = _bound.traffic;
    ++traffic.requests[{exchange.route, reply.status}];
    if (parser.is_done()) traffic.bodyBytesIn += parser.content_length().value_or(0);
    if (!lost && !exchange.head) traffic.bodyBytesOut += reply.download ? reply.length : reply.json.size();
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

Task<Reply> RyxConnection::_route(RequestParser& parser, Exchange& exchange) {
    const auto& req = parser.get();
    RyxRequest request = RyxHandlers::parse(std::string(req.method_string()), std::string(req.target()));
    request.peerAddress = _seat.address();
    exchange.route = serverRouteLabel(request.method, request.segments);
    const HeaderLookup headers = lookupIn(req);
    const BodyPlan plan = _handlers.planBody(request, headers);
    RequestBody body;
    if (plan.read) {
        body = co_await readRequestBody(_stream, _buffer, parser, plan, _expect);
        _seat.working();
    }
    else if (!parser.is_done())
        exchange.closeAfter = true;  // an unread body cannot carry another request behind it
    co_return co_await _handlers.dispatch(std::move(request), headers, std::move(body));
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
        if (bound.stopping || bound.draining) break;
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
        if (!bound.admission.admit(remoteAddress(socket))) {
            socket.close(nec);
            continue;
        }
        auto connection = std::make_shared<RyxConnection>(handlers, bound, std::move(socket));
        asio::co_spawn(bound.acceptor.get_executor(), RyxConnection::serve(std::move(connection)), asio::detached);
    }
    bound.leave();
}

RyxServer::RyxServer(Config config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
                     std::unique_ptr<SignatureVerifier> verifier, RyxServerEvents* events)
    : _config(config),
      _handlers(std::make_unique<RyxHandlers>(config.version, db, blobStore, pairing, std::move(verifier), events)) {}

RyxServer::~RyxServer() {
    for (auto* bound : _allBound()) {
        boost::system::error_code ec;
        bound->acceptor.close(ec);
        bound->admission.dropAll();
    }
}

std::vector<BoundServer*> RyxServer::_allBound() const {
    std::vector<BoundServer*> all;
    if (_bound) all.push_back(_bound.get());
    for (const auto& old : _draining) all.push_back(old.get());
    return all;
}

Task<void> RyxServer::start() {
    if (_bound) throw StateError("server is already listening");
    auto executor = co_await asio::this_coro::executor;
    auto bound = std::make_unique<BoundServer>(executor, _traffic);
    openListener(bound->acceptor, _config.host, _config.port);
    auto& ref = *bound;
    _bound = std::move(bound);
    ref.enter();
    asio::co_spawn(executor, BoundServer::acceptLoop(*_handlers, ref), asio::detached);
}

Task<void> RyxServer::moveTo(std::uint16_t port) {
    if (!_bound) {
        _config.port = port;
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto next = std::make_unique<BoundServer>(executor, _traffic);
    openListener(next->acceptor, _config.host, port);  // a failure leaves everything as it was
    _config.port = port;
    std::erase_if(_draining, [](const auto& old) { return old->running == 0; });
    std::unique_ptr<BoundServer> old = std::exchange(_bound, std::move(next));
    _bound->enter();
    asio::co_spawn(executor, BoundServer::acceptLoop(*_handlers, *_bound), asio::detached);
    old->draining = true;
    boost::system::error_code ec;
    old->acceptor.close(ec);
    old->admission.dropIdle();
    _draining.push_back(std::move(old));
}

Task<void> RyxServer::stop() {
    if (!_bound) co_return;
    for (BoundServer* bound : _allBound()) {
        bound->stopping = true;
        boost::system::error_code ec;
        bound->acceptor.close(ec);
        bound->admission.dropAll();
    }
    for (BoundServer* bound : _allBound()) {
        boost::system::error_code ec;
        while (bound->running > 0) {
            bound->allDone.expires_at(asio::steady_timer::time_point::max());
            co_await bound->allDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    _draining.clear();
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
