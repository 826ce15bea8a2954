#pragma once
// The headless node's console: one command per line on standard input, read
// asynchronously on the node loop, and a half-second watch that announces new
// pairing requests, newly paired devices and expired codes. The end of input
// only stops the reading; the node keeps running (it may run as a service).
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pairing/pairing_manager.h"
#include "util/async.h"

namespace vex {
class StorageService;
class StorageApp;
}

namespace vex::cli {

class Console {
public:
    // onQuit runs when the user types quit; the owner shuts the node down.
    Console(asio::io_context& io, StorageService& service, std::function<void()> onQuit);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Starts reading standard input and the watch. Call once the node is ready.
    void start();
    // Stops reading and watching; safe to call more than once.
    void stop();
    // Issues a pairing code and prints it with its QR drawing.
    void pair();

private:
    Task<void> _readLoop();
    Task<void> _watchLoop();
    Task<void> _execute(std::string line);
    Task<void> _dispatch(const std::vector<std::string>& words);
    void _watch();

    asio::io_context& _io;
    StorageService& _service;
    std::function<void()> _onQuit;
    std::optional<asio::posix::stream_descriptor> _input;
    asio::steady_timer _timer;
    int _listenerId = 0;
    bool _started = false;
    bool _stopped = false;

    std::set<std::string> _announcedRequests;
    std::optional<PairCode> _shownCode;
    const StorageApp* _peersOf = nullptr;
    std::string _peersRoot;
    std::set<std::string> _knownPeers;
    bool _watchFailed = false;
};

}  // namespace vex::cli
