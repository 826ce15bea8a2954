// A discovery registry client on its own loop, driven over stdin, for tests
// against an independent registry. Usage:
//   discovery_harness [ms per nominal second] [connect/response limit in ms]
// The first argument shrinks the heartbeat interval and back-off waits (log
// lines still name nominal seconds); the second shortens the request limits.
// Prints the node's public key text as its first line, then answers one JSON
// line per command:
//   start <discoveryUrl> <nodeId> <nodeUrl> <token>   a new register, started
//   restart                                           start the same one again
//   stop                                              stop it
//   drop                                              stop it and let it go
//   failures                                          {"failures", "running"}
// Answers are {"ok":true} or {"error":"<message>"}. Stdin EOF stops and exits.

// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "net/ryx_discovery_register.h"
#include "pairing/storage_keys.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace json = boost::json;

namespace {

void say(const json::value& v) { std::cout << json::serialize(v) << std::endl; }

json::value failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const VexError& v) {
        return {{"error", v.message()}};
    } catch (const std::exception& other) {
        return {{"error", errorText(other)}};
    }
}

Task<void> run(RyxDiscoveryRegister::Timing timing, bool& failed) {
    auto executor = co_await asio::this_coro::executor;
    auto keys = StorageKeys::fromSeed(crypto::randomBytes(32));
    std::cout << keys->publicKeyString() << std::endl;

    std::shared_ptr<RyxDiscoveryRegister> reg;
    asio::posix::stream_descriptor input(executor, ::dup(STDIN_FILENO));
    asio::streambuf buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await asio::async_read_until(input, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::istream lines(&buffer);
        std::string line;
        std::getline(lines, line);
        std::istringstream in(line);
        std::string verb, url, nodeId, nodeUrl, token;
        in >> verb >> url >> nodeId >> nodeUrl >> token;

        json::value answer = {{"ok", true}};
        std::exception_ptr error;
        if (verb == "start") {
            if (reg) co_await reg->stop();
            reg = RyxDiscoveryRegister::create(executor, url, nodeId, nodeUrl, keys->publicKeyString(), token,
                                               "0.0.1", timing);
            try {
                co_await reg->start();
            } catch (...) {
                error = std::current_exception();
            }
        } else if (verb == "restart" && reg) {
            try {
                co_await reg->start();
            } catch (...) {
                error = std::current_exception();
            }
        } else if ((verb == "stop" || verb == "drop") && reg) {
            co_await reg->stop();
            if (verb == "drop") reg.reset();
        } else if (verb == "failures" && reg) {
            answer = {{"failures", reg->failures()}, {"running", reg->running()}};
        } else {
            answer = {{"error", "unknown command"}};
        }
        if (error) answer = failure(error);
        say(answer);
    }
    if (reg) co_await reg->stop();
    failed = false;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    RyxDiscoveryRegister::Timing timing;
    if (argc > 1) {
        const long msPerSecond = std::atol(argv[1]);
        if (msPerSecond <= 0) {
            std::cerr << "usage: discovery_harness [ms per second] [request limit ms]" << std::endl;
            return 2;
        }
        timing.heartbeatInterval = std::chrono::milliseconds(60 * msPerSecond);
        timing.backoffUnit = std::chrono::milliseconds(10 * msPerSecond);
        timing.backoffCap = std::chrono::milliseconds(600 * msPerSecond);
    }
    if (argc > 2) {
        const std::chrono::milliseconds limit(std::atol(argv[2]));
        timing.connectTimeout = limit;
        timing.responseTimeout = limit;
    }
    asio::io_context io;
    bool failed = true;
    asio::co_spawn(io, run(timing, failed), [](std::exception_ptr e) {
        if (e) std::cerr << "harness failed: " << errorText(e) << std::endl;
    });
    io.run();
    return failed ? 1 : 0;
}
