#pragma once
// Brings the node up from the command line's options the way the desktop
// does (setup wizard on first start, settings screen afterwards), then hands
// the terminal to the console. quit, SIGINT, SIGTERM and SIGHUP (a closed
// terminal, a service manager's reload) shut the node down gracefully (the
// database is encrypted) and end the loop with status 0; a failed start ends
// it with status 1. While it runs, the node also listens on its control
// socket (the same commands as the console); a socket held by another node
// stops the start with status 1 before the node is touched. The web page
// listens next to it (--web, saved in the settings file); a page address off
// this computer without a web password is refused at start, and a page that
// cannot listen only says why (status), the node runs on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "console.h"
#include "options.h"
#include "surfaces/node_surfaces.h"
#include "util/async.h"

namespace vex {
class StorageService;
}

namespace vex::cli {

class NodeRunner {
public:
    NodeRunner(asio::io_context& io, StorageService& service, Options options);

    // Spawns the start-up on the loop; run the loop afterwards.
    void begin();
    // The process's exit status once the loop has ended.
    int exitCode() const { return _exitCode; }

private:
    enum class State { starting, running, stopping };

    Task<void> _main();
    Task<bool> _bringUp();
    void _waitForSignal();
    void _requestShutdown();
    Task<void> _finish(int code);
    bool _bindControlSocket();
    // The web page's address from --web (saved) or the settings file; nullopt
    // after a refusal, which it has printed.
    std::optional<std::optional<WebAddress>> _webAddress();
    // The "shutdown" command: stops the node as quit does and returns once it is down.
    Task<void> _shutdownAndWait();

    asio::io_context& _io;
    StorageService& _service;
    Options _options;
    asio::signal_set _signals;
    NodeSurfaces _surfaces;
    Console _console;
    asio::steady_timer _nodeDown;  // cancelled once the node has been shut down
    bool _down = false;
    std::optional<std::string> _shutdownError;
    // Why no control socket is served, in the console's language; absent while one is.
    std::optional<std::string> _controlProblem;
    State _state = State::starting;
    bool _shutdownRequested = false;
    int _exitCode = 1;
};

}  // namespace vex::cli
