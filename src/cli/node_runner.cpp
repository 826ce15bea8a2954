/*
 * Drives the node through three states, starting, running and stopping, on one event loop. begin()
 * arms the signals and spawns _main(), which reads the web address, binds the control socket,
 * brings the service up and then opens the surfaces and the console. Signals, the console and
 * remote clients all ask for the end through _requestShutdown(), and _finish() does the stopping.
 * _finish() also sets the exit status and stops the loop, so it has to come last. The state fields
 * have no lock and rely on the loop being run by one thread.
 */
#include "node_runner.h"

#include <grp.h>

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "blob_store_choice.h"
#include "console_text.h"
#include "services/preferences_store.h"
#include "services/settings_file.h"
#include "services/storage_service.h"
#include "util/errors.h"
#include "util/translation.h"
#include "web/web_password.h"

namespace vex::cli {
namespace {

void fail(const std::string& text) { std::fputs((fillIn(translate("Ошибка: %1"), {text}) + "\n").c_str(), stderr); }

// A failure's own words in the console's language.
std::string wordsOf(const std::exception& e) {
    // A VexError can be worded in the chosen language; other exceptions only offer what().
    if (auto* v = dynamic_cast<const VexError*>(&e)) return v->message(currentLanguage());
    return e.what();
}

}  // namespace

// The console is built from _surfaces.commands(), so _surfaces must be declared before _console in
// the class. The two get different callbacks: the surfaces wait until the node is down, the
// console only asks for it. The timer's expiry is the latest possible time, so in practice only
// cancel() wakes its waiters.
NodeRunner::NodeRunner(asio::io_context& io, StorageService& service, Options options)
    : _io(io),
      _service(service),
      _options(std::move(options)),
      _signals(io, SIGINT, SIGTERM, SIGHUP),
      _surfaces(io, service, [this] { return _shutdownAndWait(); }),
      _console(io, service, _surfaces.commands(), [this] { _requestShutdown(); }),
      _nodeDown(io, asio::steady_timer::time_point::max()) {}

// The signals are armed before the start-up is spawned, so that a signal arriving during a slow
// start is noted rather than killing the process.
void NodeRunner::begin() {
    _waitForSignal();
    asio::co_spawn(_io, _main(), [](std::exception_ptr e) {
        if (e) fail(errorText(e, currentLanguage()));
    });
}

// One async_wait delivers one signal, so the handler arms the next wait itself. The cancel in
// _finish() arrives as an error and ends the chain.
void NodeRunner::_waitForSignal() {
    _signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        _requestShutdown();
        _waitForSignal();
    });
}

void NodeRunner::_requestShutdown() {
    switch (_state) {
    case State::starting:
        _shutdownRequested = true;  // _main finishes once the start-up has settled
        break;
    case State::running:
        asio::co_spawn(_io, _finish(0), asio::detached);
        break;
    case State::stopping:
        break;
    }
}

// False means the start must be given up. True also covers running without a socket, in which case
// _controlProblem holds the reason for _main() to print.
bool NodeRunner::_bindControlSocket() {
    const bool chosen = _options.controlSocket.has_value();
    const std::string path = chosen ? *_options.controlSocket : userControlSocketPath();
    // Only the default path has its folder checked; a path given with --control-socket goes
    // straight to binding.
    if (!chosen) {
        try {
            checkFallbackFolder(path);
        } catch (const std::exception& e) {
            // A folder this node cannot trust keeps the console's commands here, never the phones out.
            _controlProblem = wordsOf(e);
            std::fprintf(stderr, "control socket off: the folder of %s is not private to this user\n", path.c_str());
            return true;
        }
    }
    try {
        std::optional<gid_t> managingGroup;
        if (_options.controlGroup) {
            // getgrnam returns null for an unknown name and otherwise points to storage that later
            // calls may overwrite, so only the gid is kept.
            const struct group* entry = ::getgrnam(_options.controlGroup->c_str());
            if (!entry) throw StateError(translatable("группа %1 не найдена", {*_options.controlGroup}));
            managingGroup = entry->gr_gid;
        }
        _surfaces.bindControl(path, managingGroup);
    } catch (const std::exception& e) {
        fail(wordsOf(e));
        return false;
    }
    return true;
}

// The outer optional tells whether reading and saving worked; the inner one is the address itself
// and may be empty without that being an error.
std::optional<std::optional<WebAddress>> NodeRunner::_webAddress() {
    try {
        PreferencesStore prefs = _options.settings ? PreferencesStore(*_options.settings) : PreferencesStore();
        std::optional<WebAddress> address = _options.web ? *_options.web : loadWebAddress(prefs);
        // A LAN address without a password leaves the page off (the web server says why in
        // the banner and in status) and never keeps the phones' storage from starting.
        if (_options.web) saveWebAddress(prefs, *_options.web);
        // An empty address still yields a filled outer optional here, unlike the nullopt returned
        // after a failure.
        return address;
    } catch (const std::exception& e) {
        fail(errorText(e, currentLanguage()));
        return std::nullopt;
    }
}

// During start-up the request is only noted, so this waits until _main() reaches _finish().
Task<void> NodeRunner::_shutdownAndWait() {
    _requestShutdown();
    // Cancelling the timer wakes only those already waiting; a caller that arrives after the node
    // is down would hang without this check.
    if (!_down) {
        // The wait ends by cancellation, which as_tuple hands over as an error code instead of
        // throwing.
        auto [ec] = co_await _nodeDown.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    if (_shutdownError) throw StateError(*_shutdownError);
}

Task<void> NodeRunner::_main() {
    // Both checks come before the service is touched, so a bad address or a taken socket ends the
    // start with status 1 and no node to undo.
    const auto web = _webAddress();
    if (!web || !_bindControlSocket()) {
        co_await _finish(1);
        co_return;
    }
    const bool up = co_await _bringUp();
    // A failed start gives status 1 even if a shutdown was requested meanwhile; a good start with
    // a pending request gives 0.
    if (!up || _shutdownRequested) {
        co_await _finish(up ? 0 : 1);
        co_return;
    }
    // Nothing suspends between the check of _shutdownRequested and this line, so no request can
    // slip in between and be lost.
    _state = State::running;
    _surfaces.open(*web, _options.settings ? PreferencesStore(*_options.settings) : PreferencesStore());
    say(readyText(_surfaces.commands().status().as_object(), !_controlProblem));
    if (_controlProblem)
        say(fillIn(translate("Управляющий сокет не работает: %1. Команды vex-storage-node COMMAND из другого "
                             "терминала до этого узла не дойдут: набирайте команды здесь (web — ссылка для входа на "
                             "веб-страницу)."),
                   {*_controlProblem}) +
            "\n");
    _console.start();
    if (_options.pair) co_await _console.pair();
}

Task<bool> NodeRunner::_bringUp() {
    try {
        if (_options.blobStore) {
            // The choice goes into the settings before init(), so the service starts after it has
            // been applied.
            PreferencesStore prefs = _options.settings ? PreferencesStore(*_options.settings) : PreferencesStore();
            co_await applyBlobStoreChoice(prefs, *_options.blobStore, _options.root);
        }
        co_await _service.init();
        if (_service.phase() == StorageUiPhase::onboarding) {
            // First start: set up as the wizard does, local network only unless --relay.
            const std::string folder = _options.root.value_or(StorageService::defaultStoragePath());
            const bool localOnly = _options.localOnly.value_or(true);
            co_await _service.completeOnboarding(folder, localOnly, _options.port.value_or(AppSettings::kDefaultPort));
        } else {
            // Already set up (even if the stored settings failed to start): apply what differs,
            // as the settings screen does.
            if (_options.root && *_options.root != _service.settings().allowedRoot.value_or(""))
                co_await _service.updateStoragePath(*_options.root);
            if (_options.port && *_options.port != _service.settings().port) co_await _service.updatePort(*_options.port);
            // Unlike the folder and the port, this is passed on without comparing it with the
            // current setting.
            if (_options.localOnly) co_await _service.setLocalOnly(*_options.localOnly);
        }
    } catch (const std::exception& e) {
        fail(errorText(e, currentLanguage()));
        co_return false;
    }
    // The calls above can return without throwing and still leave no running server, so success is
    // judged by the service's own state.
    if (!_service.hasNode() || !_service.serverRunning()) {
        fail(_service.errorMessage().value_or(translate("не удалось запустить хранилище")));
        co_return false;
    }
    co_return true;
}

Task<void> NodeRunner::_finish(int code) {
    // Set before the first suspension, so that later requests fall into the stopping case and do
    // nothing.
    _state = State::stopping;
    _console.stop();
    try {
        co_await _service.shutdownGracefully();
    } catch (const std::exception& e) {
        fail(errorText(e, currentLanguage()));
        _shutdownError = errorText(e);
        // A failed shutdown turns status 0 into 1, but the steps below still run so that waiters
        // wake and the loop ends.
        code = 1;
    }
    // Set before the cancel: waiters wake through the timer, and later callers see the flag and
    // skip the wait.
    _down = true;
    _nodeDown.cancel();  // a client's shutdown gets its answer now
    co_await _surfaces.close();
    if (code == 0) say(translate("Хранилище остановлено.") + "\n");
    boost::system::error_code ignored;
    _signals.cancel(ignored);
    _exitCode = code;
    // Makes io.run() return even if other operations are pending, so the exit code has to be
    // stored first.
    _io.stop();
}

}  // namespace vex::cli
