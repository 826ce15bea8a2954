#pragma once
// The headless node's console: one command per line on standard input, read
// asynchronously on the node loop. It reacts to the storage service's events
// (no polling): it announces new pairing requests and newly paired devices
// as they happen, and says when the code it printed expires (a timer set to
// that second). The end of input only stops the reading; the node keeps
// running (it may run as a service). Runs the node's commands through the
// shared command table (NodeCommands) and listens to the service's events.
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
#include "models/node_events.h"
#include "util/async.h"

namespace vex {
class NodeCommands;
class StorageService;
}

namespace vex::cli {

class Console {
public:
    // onQuit runs when the user types quit; the owner shuts the node down.
    // service and commands must outlive the console.
    Console(asio::io_context& io, StorageService& service, NodeCommands& commands, std::function<void()> onQuit);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Starts reading standard input and listening to the service. Call once the node is ready.
    void start();
    // Stops reading and listening; safe to call more than once.
    void stop();
    // Issues a pairing code and prints it with its QR drawing (or why not).
    Task<void> pair();

private:
    Task<void> _readLoop();
    Task<void> _execute(std::string line);
    Task<void> _dispatch(const std::vector<std::string>& words);
    void _onEvent(const NodeEvent& event);
    void _rememberPeers();
    void _followActiveCode();
    void _armExpiry();
    void _onExpiry();

    asio::io_context& _io;
    StorageService& _service;
    NodeCommands& _commands;
    std::function<void()> _onQuit;
    std::optional<asio::posix::stream_descriptor> _input;
    asio::steady_timer _expiryTimer;  // set to the printed code's expiry second
    int _subscription = 0;
    bool _started = false;
    bool _stopped = false;

    std::optional<PairCode> _shownCode;  // the code printed last, while it is the active one
    std::set<std::string> _knownPeers;   // paired devices already known, so a re-pairing is not announced
};

}  // namespace vex::cli
