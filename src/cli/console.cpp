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
#include "services/storage_service.h"
#include "util/clock.h"
#include "util/errors.h"

namespace vex::cli {
namespace {

constexpr std::size_t kMaxLine = 4096;

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

void rethrowLogged(const std::exception_ptr& e) {
    if (e) std::fprintf(stderr, "console failed: %s\n", errorText(e).c_str());
}

}  // namespace

Console::Console(asio::io_context& io, StorageService& service, std::function<void()> onQuit)
    : _io(io), _service(service), _onQuit(std::move(onQuit)), _expiryTimer(io) {}

Console::~Console() { stop(); }

void Console::start() {
    if (_started) return;
    _started = true;
    _rememberPeers();
    _subscription = _service.subscribe([this](const NodeEvent& event) {
        if (!_stopped) _onEvent(event);
    });

    // A duplicate, so that closing our descriptor leaves the process's fd 0 alone.
    const int fd = ::dup(STDIN_FILENO);
    if (fd < 0) return;
    try {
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

void Console::pair() {
    if (!_service.hasNode() || !_service.serverRunning()) {
        say("Сервер остановлен. Запустите его командой start.\n");
        return;
    }
    const PairCode code = _service.issuePairingCode();
    _shownCode = code;
    _armExpiry();
    say(pairCodeText(_service, code, StorageService::localAddresses()));
}

void Console::_onEvent(const NodeEvent& event) {
    try {
        if (const auto* e = std::get_if<node_event::PairRequestCreated>(&event)) {
            PendingPairRequest request;
            request.requestId = e->requestId;
            request.nodeId = e->nodeId;
            request.name = e->name;
            say(pendingRequestText(request));
        } else if (const auto* e = std::get_if<node_event::DevicePaired>(&event)) {
            if (_knownPeers.insert(e->userUuid).second)
                say("Устройство подключено: " + (e->name.empty() ? e->userUuid : printable(e->name)) +
                    " (ID: " + e->userUuid + ")\n");
        } else if (const auto* e = std::get_if<node_event::DeviceRevoked>(&event)) {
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
    _expiryTimer.expires_after(std::chrono::seconds(wait));
    _expiryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !_stopped) _onExpiry();
    });
}

void Console::_onExpiry() {
    try {
        _followActiveCode();
        if (!_shownCode) return;
        if (nowSeconds() < _shownCode->expiresAt) return _armExpiry();
        _service.clearExpiredPairCode();
        if (_service.activePairCode()) return _armExpiry();
        say("Код подключения истёк. Новый код: pair\n");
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
        if (_stopped) break;
        if (ec == asio::error::not_found) {
            say("Ошибка: слишком длинная строка\n");
            buffer.clear();
            continue;
        }
        if (ec) {
            // End of input (or an unreadable one): run a last unterminated line, then stop reading only.
            if (ec == asio::error::eof && !buffer.empty()) co_await _execute(std::exchange(buffer, {}));
            else if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                std::fprintf(stderr, "console input failed: %s\n", ec.message().c_str());
            if (_stopped) break;
            std::fprintf(stderr, "console input closed; the node keeps running\n");
            if (::isatty(STDIN_FILENO)) say("Ввод закрыт: команды больше не читаются. Остановить хранилище — Ctrl-C.\n");
            break;
        }
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        co_await _execute(std::move(line));
    }
}

Task<void> Console::_execute(std::string line) {
    const auto words = splitWords(line);
    if (words.empty()) co_return;
    try {
        co_await _dispatch(words);
    } catch (const std::exception& e) {
        say("Ошибка: " + errorText(e) + "\n");
    }
}

Task<void> Console::_dispatch(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    const std::size_t argc = words.size() - 1;
    auto usage = [](const char* text) { say(std::string("Использование: ") + text + "\n"); };

    if (cmd == "help" && argc == 0) {
        say(helpText());
    } else if (cmd == "status" && argc == 0) {
        say(statusText(_service.snapshot(), StorageService::localAddresses()));
    } else if (cmd == "pair" && argc == 0) {
        pair();
    } else if (cmd == "requests" && argc == 0) {
        say(requestsText(_service.snapshot()));
    } else if (cmd == "approve" || cmd == "deny") {
        if (argc != 1) co_return usage(cmd == "approve" ? "approve ID" : "deny ID");
        const auto pending = _service.pendingPairRequests();
        const bool known = std::any_of(pending.begin(), pending.end(),
                                       [&](const PendingPairRequest& r) { return r.requestId == words[1]; });
        if (!known) co_return say("Запрос не найден: " + words[1] + "\n");
        if (cmd == "approve") {
            _service.approvePairRequest(words[1]);
            say("Запрос " + words[1] + " разрешён: телефон завершит подключение при следующей попытке.\n");
        } else {
            _service.denyPairRequest(words[1]);
            say("Запрос " + words[1] + " отклонён.\n");
        }
    } else if (cmd == "peers" && argc == 0) {
        say(peersText(_service.snapshot()));
    } else if (cmd == "revoke") {
        if (argc < 1 || argc > 2 || (argc == 2 && words[2] != "wipe")) co_return usage("revoke ID [wipe]");
        const bool wipe = argc == 2;
        const auto peers = _service.listPeers();
        const bool known =
            std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.userUuid == words[1]; });
        if (!known) co_return say("Устройство не найдено: " + words[1] + "\n");
        co_await _service.revokePeer(words[1], wipe);
        _knownPeers.erase(words[1]);
        say("Устройство " + words[1] + " отключено" + (wipe ? ", его данные удалены.\n" : ".\n"));
    } else if (cmd == "pin") {
        if (argc != 1) co_return usage("pin DIGITS | pin off");
        if (words[1] == "off") {
            co_await _service.disablePairingPin();
            say("PIN выключен.\n");
        } else {
            co_await _service.setPairingPin(words[1]);
            say("PIN установлен: телефон с этим PIN подключится без подтверждения.\n");
        }
    } else if (cmd == "open-pairing") {
        if (argc != 1 || (words[1] != "on" && words[1] != "off")) co_return usage("open-pairing on|off");
        const bool on = words[1] == "on";
        co_await _service.setOpenPairing(on);
        say(on ? "Открытое подключение включено: любой действующий код подключает устройство.\n"
               : "Открытое подключение выключено.\n");
    } else if (cmd == "audit" && argc == 0) {
        say(auditText(_service));
    } else if (cmd == "blobs" && argc == 0) {
        say(blobsText(_service));
    } else if (cmd == "stop" && argc == 0) {
        if (!_service.serverRunning()) co_return say("Сервер уже остановлен.\n");
        co_await _service.toggleServer();
        say("Сервер остановлен.\n");
    } else if (cmd == "start" && argc == 0) {
        if (_service.serverRunning()) co_return say("Сервер уже запущен.\n");
        if (!_service.hasNode()) co_return say("Ошибка: хранилище не собрано\n");
        co_await _service.toggleServer();
        say(statusText(_service.snapshot(), StorageService::localAddresses()));
    } else if (cmd == "quit" && argc == 0) {
        say("Останавливаю хранилище…\n");
        stop();
        if (_onQuit) _onQuit();
    } else {
        say("Неизвестная команда: " + words[0] + ". Список команд: help\n");
    }
}

}  // namespace vex::cli
