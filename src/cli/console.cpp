/*
 * Reads commands from standard input and prints the service's events among the answers. start
 * subscribes to the service and spawns _readLoop, which cuts the input into lines; _execute
 * reports their errors and _dispatch runs them through NodeCommands. The last pairing code printed
 * is kept in _shownCode, which _followActiveCode compares with the service after events and when
 * _expiryTimer fires. stop sets _stopped, which resumed steps check, and ends the subscription,
 * the timer and the input.
 */
#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <cstdio>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>

#include "console_text.h"
#include "control/node_commands.h"
#include "services/storage_service.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/translation.h"

namespace vex::cli {
namespace {

// The newline counts too, so the longest accepted line has 4095 characters.
constexpr std::size_t kMaxLine = 4096;

// Any whitespace separates words and there is no quoting, so an argument cannot contain a space. A
// blank line gives no words.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Completion handler of _readLoop. The error is only printed: thrown from here, it would leave the
// io_context's run().
void rethrowLogged(const std::exception_ptr& e) {
    if (e) std::fprintf(stderr, "console failed: %s\n", errorText(e).c_str());
}

}  // namespace

Console::Console(asio::io_context& io, StorageService& service, NodeCommands& commands,
                 std::function<void()> onQuit)
    : _io(io), _service(service), _commands(commands), _onQuit(std::move(onQuit)), _expiryTimer(io) {}

// The subscription's callback holds this, so it must be gone before the object is.
Console::~Console() { stop(); }

void Console::start() {
    if (_started) return;
    _started = true;
    // Filled before subscribing, so that devices paired earlier are not announced as new.
    _rememberPeers();
    _subscription = _service.subscribe([this](const NodeEvent& event) {
        if (!_stopped) _onEvent(event);
    });

    // A duplicate, so that closing our descriptor leaves the process's fd 0 alone.
    const int fd = ::dup(STDIN_FILENO);
    // Without input the subscription stays, and events are still printed.
    if (fd < 0) return;
    try {
        // This can throw for a descriptor that cannot be watched, such as a regular file under
        // epoll. _input has not taken fd over then, so the handler closes it.
        _input.emplace(_io, fd);
    } catch (const std::exception& e) {
        ::close(fd);
        std::fprintf(stderr, "console input unavailable: %s\n", errorText(e).c_str());
        return;
    }
    asio::co_spawn(_io, _readLoop(), rethrowLogged);
}

void Console::stop() {
    if (_stopped) return;
    // Set before the cancellations, so that the handlers they wake see it. It also makes a second
    // call, as from the destructor after quit, do nothing.
    _stopped = true;
    if (_subscription) _service.unsubscribe(_subscription);
    _subscription = 0;
    _expiryTimer.cancel();
    if (_input) {
        boost::system::error_code ignored;
        _input->cancel(ignored);
        _input->close(ignored);
    }
}

// Goes through _execute, so a refusal is printed as for a typed line instead of reaching the
// caller.
Task<void> Console::pair() { co_await _execute("pair"); }

void Console::_onEvent(const NodeEvent& event) {
    try {
        if (const auto* e = std::get_if<node_event::PairRequestCreated>(&event)) {
            PendingPairRequest request;
            request.requestId = e->requestId;
            request.nodeId = e->nodeId;
            request.name = e->name;
            say(pendingRequestText(request));
        } else if (const auto* e = std::get_if<node_event::DevicePaired>(&event)) {
            // insert reports whether the ID is new, so a device already known is not announced
            // again.
            if (_knownPeers.insert(e->userUuid).second)
                say(fillIn(translate("Устройство подключено: %1 (ID: %2)"),
                           {e->name.empty() ? e->userUuid : deviceName(e->name), e->userUuid}) +
                    "\n");
        } else if (const auto* e = std::get_if<node_event::DeviceRevoked>(&event)) {
            // Forgotten, so that a later pairing is announced again.
            _knownPeers.erase(e->userUuid);
        } else if (std::holds_alternative<node_event::ServerStarted>(event)) {
            // A node built anew (another folder) brings its own devices.
            _rememberPeers();
        }
        _followActiveCode();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "console event failed: %s\n", errorText(e).c_str());
    }
}

void Console::_rememberPeers() {
    _knownPeers.clear();
    for (const auto& p : _service.listPeers()) _knownPeers.insert(p.userUuid);
}

// The printed code was dropped (the server stopped) or replaced: follow the service.
void Console::_followActiveCode() {
    // Until pair has printed a code here there is nothing to follow. Later, a code with the same
    // text leaves the timer alone, and a replacement is taken over without being printed, its own
    // expiry armed.
    if (!_shownCode) return;
    const auto& active = _service.activePairCode();
    if (active && active->code == _shownCode->code) return;
    _shownCode = active;
    if (_shownCode)
        _armExpiry();
    else
        _expiryTimer.cancel();
}

void Console::_armExpiry() {
    if (!_shownCode) return;
    // Whole seconds of the wall clock, as the code's expiry is counted; the
    // wait never ends before that second has begun.
    const std::int64_t wait = std::max<std::int64_t>(_shownCode->expiresAt - nowSeconds(), 0);
    // With expiry at second 1000 and the clock at 970.6, the wait is 30 s and ends at 1000.6.
    // Setting a new time cancels an earlier wait, whose handler then gets an error and does
    // nothing.
    _expiryTimer.expires_after(std::chrono::seconds(wait));
    _expiryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !_stopped) _onExpiry();
    });
}

void Console::_onExpiry() {
    try {
        _followActiveCode();
        // The code was dropped meanwhile, so there is no expiry to announce.
        if (!_shownCode) return;
        // The wall clock may have been set back during the wait; the remainder is then waited for.
        if (nowSeconds() < _shownCode->expiresAt) return _armExpiry();
        _service.clearExpiredPairCode();
        // The service still holds a code. If the shown one is past its time the new wait is 0 s,
        // and the next round lets _followActiveCode pick up a replacement.
        if (_service.activePairCode()) return _armExpiry();
        say(translate("Код подключения истёк. Новый код: pair") + "\n");
        _shownCode.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "console event failed: %s\n", errorText(e).c_str());
    }
}

Task<void> Console::_readLoop() {
    std::string buffer;
    while (!_stopped) {
        auto [ec, n] = co_await asio::async_read_until(*_input, asio::dynamic_buffer(buffer, kMaxLine), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        // Tested before ec: stop makes the read end with an error, which would otherwise be
        // reported as closed input.
        if (_stopped) break;
        if (ec == asio::error::not_found) {
            say(translate("Ошибка: слишком длинная строка") + "\n");
            // A full buffer must be emptied, or the next read would fail the same way at once.
            buffer.clear();
            continue;
        }
        if (ec) {
            // End of input (or an unreadable one): run a last unterminated line, then stop reading only.
            if (ec == asio::error::eof && !buffer.empty()) co_await _execute(std::exchange(buffer, {}));
            else if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                std::fprintf(stderr, "console input failed: %s\n", ec.message().c_str());
            // The last line may have been quit.
            if (_stopped) break;
            std::fprintf(stderr, "console input closed; the node keeps running\n");
            if (::isatty(STDIN_FILENO)) say(translate("Ввод закрыт: команды больше не читаются. Остановить хранилище — "
                                                      "Ctrl-C.") + "\n");
            break;
        }
        // n counts up to and including the newline. With "help\nquit\n" in the buffer n is 5, the
        // line is "help", and "quit\n" stays for the next round, which needs no further input.
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        // Awaited, so commands run one at a time in the order typed.
        co_await _execute(std::move(line));
    }
}

Task<void> Console::_execute(std::string line) {
    const auto words = splitWords(line);
    if (words.empty()) co_return;
    try {
        co_await _dispatch(words);
    } catch (const CommandRefused& e) {
        // A refusal is printed as its own sentence, without the error prefix. Either handler lets
        // the loop go on to the next line.
        say(e.sentence.in(currentLanguage()) + "\n");
    } catch (const std::exception& e) {
        say(fillIn(translate("Ошибка: %1"), {errorText(e, currentLanguage())}) + "\n");
    }
}

Task<void> Console::_dispatch(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    if (cmd == "help" && args.empty()) co_return say(helpText());
    // With extra arguments, help and quit are not handled here and go to _commands like other
    // words.
    if (cmd == "quit" && args.empty()) {
        say(translate("Останавливаю хранилище…") + "\n");
        // Stopped before _onQuit, so that events of the shutdown are not printed and _readLoop
        // ends when this returns.
        stop();
        if (_onQuit) _onQuit();
        co_return;
    }
    const boost::json::value result = co_await _commands.run(cmd, args);
    // The console may have been stopped while the command ran; its result is then dropped.
    if (_stopped) co_return;
    if (cmd == "pair") {
        const auto& o = result.as_object();
        // _followActiveCode compares the code and _armExpiry uses the expiry; the field between
        // them is left empty.
        _shownCode = PairCode{std::string(o.at("code").as_string()), {}, o.at("expires_at").to_number<std::int64_t>()};
        _armExpiry();
    } else if (cmd == "revoke") {
        // DeviceRevoked erases it as well; erasing an absent ID does nothing.
        _knownPeers.erase(args[0]);
    }
    say(commandText(cmd, args, result));
}

}  // namespace vex::cli
