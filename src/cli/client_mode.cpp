/*
 * Sends one command to a running node and turns the outcome into an exit status. runClient runs
 * session on an io_context beside a wait for signals, and whichever finishes first sets the status
 * and stops the loop. session connects, makes one call and prints its result; for "watch" it stays
 * on and prints events until nextEvent yields nothing. Failures are told on standard error.
 */
#include "client_mode.h"

#include <csignal>
#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include "console_text.h"
#include "password_prompt.h"
#include "control/control_access.h"
#include "control/control_client.h"
#include "util/errors.h"

namespace vex::cli {
namespace json = boost::json;
namespace {

constexpr int kDone = 0;
// Also the status for failed calls, timeouts, protocol errors and answers that cannot be rendered.
// Only an unreachable node gets kNoNode, so a script can tell the two apart.
constexpr int kRefused = 1;
constexpr int kNoNode = 3;

void complain(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// A socket named in the options is tried alone; the default ones are no fallback for it.
std::vector<std::string> socketPaths(const Options& options) {
    if (options.controlSocket) return {*options.controlSocket};
    return defaultControlSockets();
}

// options.command must not be empty, as its first element is read unchecked. The coroutine keeps
// using options by reference, which holds because runClient blocks in io.run() until the work
// ends.
Task<int> session(const Options& options) {
    const std::string& command = options.command[0];
    std::vector<std::string> args(options.command.begin() + 1, options.command.end());
    const auto paths = socketPaths(options);
    try {
        // The password goes to the node over the socket, never on a command line.
        if (command == "web-password" && args.empty()) args.push_back(askNewWebPassword());
        auto executor = co_await asio::this_coro::executor;
        // Connecting comes after the password prompt, so no connection sits idle while someone
        // types.
        auto client = co_await ControlClient::connect(executor, paths);
        const json::value result = co_await client->call(command, args);
        if (command != "watch") {
            say(options.json ? json::serialize(result) + "\n" : commandText(command, args, result));
            co_return kDone;
        }
        // On standard error, so that standard output carries events only.
        complain(fillIn(translate("Слежу за событиями узла (%1). Выход — Ctrl-C."), {client->path()}));
        while (auto event = co_await client->nextEvent()) {
            if (options.json) {
                // One line of JSON per event. In text mode an event whose eventText is empty is
                // skipped, so the two modes can print different numbers of lines.
                say(json::serialize(*event) + "\n");
            } else if (const std::string line = eventText(*event); !line.empty()) {
                say(line);
            }
        }
        co_return kDone;  // the node stopped
    } catch (const ControlClientError& e) {
        using Kind = ControlClientError::Kind;
        switch (e.kind) {
        case Kind::noNode: {
            const std::string tried = e.what();
            complain(fillIn(translate("Узел vex-storage-node не запущен (нет ответа: %1). Запустите его: "
                                      "vex-storage-node, systemctl --user start vex-storage-node или systemctl start "
                                      "vex-storage-node."),
                            {tried}));
            co_return kNoNode;
        }
        case Kind::refused:
            complain(e.what());
            co_return kRefused;
        case Kind::failed:
            complain(fillIn(translate("Ошибка: %1"), {e.what()}));
            co_return kRefused;
        case Kind::denied:
        case Kind::closed:
            complain(fillIn(translate("Узел отказал: %1 (управлять узлом может его пользователь, root или, у системной "
                                      "службы, член группы vex-storage)"),
                            {e.what()}));
            co_return kRefused;
        case Kind::protocol:
        case Kind::timedOut:
            complain(fillIn(translate("Ошибка: %1"), {e.what()}));
            co_return kRefused;
        }
    } catch (const std::exception& e) {
        // A result this program cannot render (a node of another version).
        complain(fillIn(translate("Ошибка: %1"), {errorText(e, currentLanguage())}));
    }
    // Reached after the std::exception handler above, which prints but does not return.
    co_return kRefused;
}

}  // namespace

int runClient(const Options& options) {
    // Otherwise writing to a socket whose node has gone would kill the process; ignored, the write
    // fails with an error that can be reported.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io(1);
    // Both handlers below run inside io.run() on this thread, so status needs no lock.
    int status = kRefused;
    // Ctrl-C ends a watch (or a wait) quietly.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        // The wait was cancelled because session finished; its status must stand.
        if (ec) return;
        status = kDone;
        io.stop();
    });
    asio::co_spawn(io, session(options), [&](std::exception_ptr e, int code) {
        // code means something only when e is null.
        status = e ? kRefused : code;
        if (e) complain(fillIn(translate("Ошибка: %1"), {errorText(e, currentLanguage())}));
        signals.cancel();
        io.stop();
    });
    io.run();
    return status;
}

}  // namespace vex::cli
