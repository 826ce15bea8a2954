#pragma once
// Brings the node up from the command line's options the way the desktop
// does (setup wizard on first start, settings screen afterwards), then hands
// the terminal to the console. quit, SIGINT and SIGTERM shut the node down
// gracefully (the database is encrypted) and end the loop with status 0; a
// failed start ends it with status 1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "console.h"
#include "options.h"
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

    asio::io_context& _io;
    StorageService& _service;
    Options _options;
    asio::signal_set _signals;
    Console _console;
    State _state = State::starting;
    bool _shutdownRequested = false;
    int _exitCode = 1;
};

}  // namespace vex::cli
