// Announces one storage node on the LAN through the system DNS-SD platform,
// nothing else: mdns_harness FINGERPRINT PORT PUBLIC_KEY_TEXT
// Prints "announced <milliseconds from start to announced>" or
// "failed: <error>", then keeps the announcement until SIGTERM, SIGINT or the
// end of its input, withdraws it, prints "stopped" and exits 0.

// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include <unistd.h>

#include "net/ryx_mdns_advertiser.h"
#include "util/errors.h"

using namespace vex;

namespace {

// The end of standard input counts as a stop signal.
struct InputWatch {
    asio::posix::stream_descriptor input;
    asio::signal_set& signals;
    char buffer[256];
    bool ended = false;

    void read() {
        input.async_read_some(asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                ended = ec != asio::error::operation_aborted;
                if (ended) signals.cancel();
                return;
            }
            read();
        });
    }
};

Task<void> run(std::string fingerprint, int port, std::string key, asio::signal_set& signals, InputWatch& input) {
    auto executor = co_await asio::this_coro::executor;
    RyxMdnsAdvertiser advertiser(RyxMdnsAdvertiser::makePlatform(executor));
    const auto began = std::chrono::steady_clock::now();
    try {
        co_await advertiser.start(std::move(fingerprint), port, std::move(key));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        std::cout << "announced " << ms << std::endl;
    } catch (const std::exception& e) {
        std::cout << "failed: " << errorText(e) << std::endl;
    }
    boost::system::error_code ec;
    if (!input.ended) co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await advertiser.stop();
    input.input.close(ec);
    std::cout << "stopped" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: mdns_harness FINGERPRINT PORT PUBLIC_KEY_TEXT\n";
        return 2;
    }
    asio::io_context io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    InputWatch input{asio::posix::stream_descriptor(io, ::dup(STDIN_FILENO)), signals, {}, false};
    input.read();
    int status = 0;
    asio::co_spawn(io, run(argv[1], std::stoi(argv[2]), argv[3], signals, input), [&](std::exception_ptr e) {
        if (e) {
            std::cerr << "mdns_harness: " << errorText(e) << std::endl;
            status = 1;
        }
    });
    io.run();
    return status;
}
