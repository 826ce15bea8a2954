// vex-storage-node: the storage node without a desktop, for a NAS, a server
// or a terminal. Exit status: 0 after quit, SIGINT, SIGTERM or SIGHUP (the
// node shut down gracefully), 1 when the node cannot start, 2 for a bad
// command line. With a COMMAND it is a client of the node already running
// (client_mode.h).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client_mode.h"
#include "console_text.h"
#include "key_commands.h"
#include "migrate_blobs.h"
#include "node_runner.h"
#include "options.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "util/async.h"
#include "util/malloc_arenas.h"
#include "util/product.h"

namespace {

// Reading fd 0 asynchronously switches its open file description to
// non-blocking, which the shell that started us shares; put it back on exit.
class StdinFlagsGuard {
public:
    StdinFlagsGuard() : _flags(::fcntl(STDIN_FILENO, F_GETFL)) {}
    ~StdinFlagsGuard() {
        if (_flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, _flags);
    }

private:
    int _flags;
};

}  // namespace

int main(int argc, char** argv) {
    vex::limitMallocArenas();
    using namespace vex::cli;
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (std::holds_alternative<ShowHelp>(parsed)) {
        say(usageText());
        return 0;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        say(std::string(vex::product::kVersion) + "\n");
        return 0;
    }
    if (const auto* bad = std::get_if<BadOption>(&parsed)) {
        std::fprintf(stderr, "vex-storage-node: %s\n%s\n", bad->message.c_str(),
                     vex::translate("Справка: vex-storage-node --help").c_str());
        return 2;
    }
    if (const auto* migrate = std::get_if<MigrateBlobsOptions>(&parsed)) return runMigrateBlobs(*migrate);
    if (const auto* keys = std::get_if<KeyCommandOptions>(&parsed)) return runKeyCommand(*keys);
    const Options& options = std::get<Options>(parsed);
    if (!options.command.empty()) return runClient(options);

    // Output may go to a pipe that a service manager closes; that must not kill the node.
    std::signal(SIGPIPE, SIG_IGN);
    StdinFlagsGuard stdinFlags;

    boost::asio::io_context io(1);
    auto prefs = options.settings ? std::make_unique<vex::PreferencesStore>(*options.settings)
                                  : std::make_unique<vex::PreferencesStore>();
    vex::StorageService service(*prefs, io.get_executor());
    NodeRunner runner(io, service, options);
    runner.begin();
    io.run();
    // Let cancelled operations complete before their owners go away.
    io.restart();
    io.poll();
    // Jobs still on the worker threads finish before the node is taken apart.
    vex::OffloadPool::drain(io);
    return runner.exitCode();
}
