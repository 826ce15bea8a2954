/*
 * Serves the node's commands over a Unix socket, one JSON object per line in each direction. bind
 * takes a lock file beside the path, replaces a leftover socket and listens; startAccepting then
 * runs a loop that checks a peer's credentials and gives an admitted client its own Connection. A
 * Connection reads a line, runs it through NodeCommands and queues the answer in an outbox that a
 * single writer drains; after "watch" the same outbox carries service events. Server, accept loop
 * and connections share one state object, which lives on while a coroutine still needs it. That
 * state has no lock, so it all must run on the node loop.
 */
#include "control/control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "control/node_commands.h"
#include "control/node_event_json.h"
#include "services/storage_service.h"
#include "util/display_text.h"
#include "util/errors.h"

namespace vex {
namespace json = boost::json;
using local = asio::local::stream_protocol;
namespace {

class Connection;

// The id goes back as the client sent it, whatever its JSON type. Serializing escapes line breaks
// inside strings, so the "\n" added here is the only one.
std::string okLine(const json::value& id, json::value result) {
    return json::serialize(json::object{{"id", id}, {"ok", true}, {"result", std::move(result)}}) + "\n";
}

// error: the text form (kind and message); message: what a window shows a person.
std::string errorLine(const json::value& id, const std::string& text, bool refused,
                      const std::optional<std::string>& message = std::nullopt) {
    return json::serialize(json::object{
               {"id", id}, {"ok", false}, {"error", text}, {"refused", refused}, {"message", message.value_or(text)}}) +
           "\n";
}

// Where the socket may live: a folder that only its owner (we or root) can change.
void checkFolder(const std::filesystem::path& folder) {
    // lstat, not stat: a symbolic link in the folder's place is judged as a link and fails the
    // directory test below.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw StateError(translatable("папка управляющего сокета недоступна: %1 (%2)",
                                      {folder.string(), std::strerror(errno)}));
    if (!S_ISDIR(st.st_mode)) throw StateError(translatable("не папка: %1", {folder.string()}));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw StateError(translatable("папка управляющего сокета принадлежит другому пользователю: %1",
                                      {folder.string()}));
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // With the sticky bit, users can't remove or rename one another's files, so a writable folder
    // will do. 0755 and 1777 pass, 0775 and 0777 are refused.
    if (othersWrite && !(st.st_mode & S_ISVTX))
        throw StateError(translatable("в папку управляющего сокета могут писать другие пользователи: %1",
                                      {folder.string()}));
}

}  // namespace

// Held by shared_ptr in the server, the accept loop and the connections, so a coroutine that
// resumes after the server is destroyed still finds the limits, the map and closing. It does not
// keep io, service and commands alive.
struct ControlServer::Shared {
    Shared(asio::io_context& io, StorageService& service, NodeCommands& commands, ControlLimits limits)
        : io(io), service(service), commands(commands), limits(limits) {}
    asio::io_context& io;
    StorageService& service;
    NodeCommands& commands;
    ControlLimits limits;
    PeerPolicy policy;
    // Weak pointers, so the map keeps no connection alive. An entry lasts from start() to close(),
    // and the raw key lets a connection erase its own.
    std::map<Connection*, std::weak_ptr<Connection>> connections;
    bool closing = false;
};

namespace {

// One client. Its coroutines keep it alive through the shared_ptr that they or their completion
// handlers hold, and close() makes them end. _busy is set while a command waits or runs, _watching
// once events are streamed, _closed at the end.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(local::socket socket, std::shared_ptr<ControlServer::Shared> shared)
        : _socket(std::move(socket)), _shared(std::move(shared)), _idle(_shared->io) {}
    ~Connection() { _unsubscribe(); }

    bool busy() const { return _busy; }
    // Waiting for its client's next request: neither answering nor watching.
    bool idle() const { return !_busy && !_watching && !_closed; }
    std::chrono::steady_clock::time_point lastActivity() const { return _lastActivity; }

    // Makes room for a newcomer: tells the client why (if it reads) and closes.
    void evict() {
        const std::string line = errorLine(nullptr,
                                           translate("соединение закрыто: к узлу подключился новый клиент, а это "
                                                     "соединение простаивало",
                                                     _language),
                                           true);
        boost::system::error_code ignored;
        // Written past the outbox and without blocking, so a client that doesn't read can't hold
        // up the accept loop; what the socket won't take at once is lost.
        _socket.non_blocking(true, ignored);
        _socket.write_some(asio::buffer(line), ignored);
        close();
    }

    void start() {
        _shared->connections.emplace(this, weak_from_this());
        auto self = shared_from_this();
        // The handler's self keeps the object alive while the read loop runs, since the coroutine
        // itself has only a plain this.
        asio::co_spawn(_shared->io, _readLoop(), [self](std::exception_ptr e) {
            if (e) std::fprintf(stderr, "control connection failed: %s\n", errorText(e).c_str());
            self->close();
        });
        // Comes before the watchdog, whose first deadline would otherwise be counted from the
        // clock's epoch.
        _touch();
        asio::co_spawn(_shared->io, _watchdog(), asio::detached);
    }

    // Only the first call acts. Closing the socket ends pending reads and writes with an error and
    // cancelling _idle wakes the watchdog, so the coroutines see _closed and finish. Lines still
    // waiting in the outbox are not sent.
    void close() {
        if (_closed) return;
        _closed = true;
        _unsubscribe();
        boost::system::error_code ignored;
        _socket.shutdown(local::socket::shutdown_both, ignored);
        _socket.close(ignored);
        _idle.cancel();
        _shared->connections.erase(this);
    }

    // Closes once what is queued has been written.
    void closeWhenFlushed() {
        _closeAfterFlush = true;
        if (!_writing && _outbox.empty()) close();
    }

private:
    // Requests on a connection are handled in turn, as the next line is read only after _handle
    // has ended. One read may bring in several lines; buffer keeps the rest for the next round.
    Task<void> _readLoop() {
        std::string buffer;
        const std::size_t max = _shared->limits.maxLine + 1;  // the line and its "\n"
        while (!_closed) {
            // The buffer's limit enforces maxLine. With the default 65536 it holds 65537 bytes, so
            // a line of 65536 bytes and its "\n" just fits; one byte more fills it without a "\n"
            // and the read ends with not_found.
            auto [ec, n] = co_await asio::async_read_until(_socket, asio::dynamic_buffer(buffer, max), '\n',
                                                           asio::as_tuple(asio::use_awaitable));
            if (_closed) break;
            // Unlike a malformed line, this ends the connection: without its "\n" there is no
            // telling where the next request begins.
            if (ec == asio::error::not_found) {
                _send(errorLine(nullptr,
                                "FormatError: " + fillIn(translate("строка длиннее %1 байт", _language),
                                                         {std::to_string(_shared->limits.maxLine)}),
                                true));
                co_await _lingerAndClose();
                break;
            }
            if (ec) break;  // the client is gone
            std::string line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
            _touch();
            if (_watching) continue;  // a watcher's connection only streams events
            co_await _handle(line);
        }
    }

    // Closing with unread input makes the kernel reset the connection, and the
    // client would lose the answer just sent. So our half closes once the
    // answer is written, and what the client still sends is read and dropped
    // (at most 1 MiB, and no longer than the idle limit) until it closes its half.
    Task<void> _lingerAndClose() {
        _halfCloseAfterFlush = true;
        if (!_writing && _outbox.empty()) _shutdownSend();
        std::array<char, 16384> scratch;
        std::size_t dropped = 0;
        // Nothing here calls _touch(), so the bytes dropped don't put off the watchdog's deadline.
        while (!_closed && dropped < (1u << 20)) {
            auto [ec, n] = co_await _socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            dropped += n;
        }
        close();
    }

    void _shutdownSend() {
        boost::system::error_code ignored;
        _socket.shutdown(local::socket::shutdown_send, ignored);
    }

    Task<void> _handle(const std::string& line) {
        boost::system::error_code ec;
        json::value request = json::parse(line, ec);
        const json::object* o = ec ? nullptr : request.if_object();
        if (!o) {
            _send(errorLine(nullptr, "FormatError: " + translate("строка не является объектом JSON", _language), true));
            co_return;
        }
        json::value id = nullptr;
        if (auto* v = o->if_contains("id")) id = *v;
        // The asker's language, for every text of the answer and of later
        // refusals on this connection; a client that sends none gets the node's.
        if (auto* v = o->if_contains("language"); v && v->is_string())
            _language = v->get_string() == "en" ? Language::English : Language::Russian;
        const json::string* cmd = nullptr;
        if (auto* v = o->if_contains("cmd")) cmd = v->if_string();
        std::vector<std::string> args;
        bool argsOk = true;
        // A missing args means an empty list. One item of another type spoils the request:
        // ["on",1] is refused, not run as ["on"].
        if (auto* v = o->if_contains("args")) {
            if (auto* a = v->if_array()) {
                for (const auto& item : *a) {
                    if (!item.is_string()) argsOk = false;
                    else args.emplace_back(item.as_string());
                }
            } else {
                argsOk = false;
            }
        }
        if (!cmd || !argsOk) {
            _send(errorLine(id, "FormatError: " + translate("нужны \"cmd\" (строка) и \"args\" (массив строк)",
                                                            _language),
                            true));
            co_return;
        }
        const std::string name(*cmd);
        if (name == "watch") {
            if (auto problem = NodeCommands::usageProblem(name, args); problem && !problem->empty()) {
                _send(errorLine(id, fillIn(translate("Использование: %1", _language), {*problem}), true));
                co_return;
            }
            // Queued before subscribing, so the answer goes out ahead of the first event.
            _send(okLine(id, json::object{{"watching", true}}));
            _watching = true;
            // The watchdog wakes, sees _watching already set and ends, which frees a watcher from
            // the idle limit.
            _idle.cancel();
            std::weak_ptr<Connection> weak = weak_from_this();
            _subscription = _shared->service.subscribe([weak](const NodeEvent& event) {
                if (auto self = weak.lock()) self->_onEvent(event);
            });
            co_return;
        }

        // Shields the connection while its command waits for a turn or runs: idle() is false, so a
        // newcomer can't evict it, and ControlServer::close() leaves it to send its answer.
        _busy = true;
        std::string answer;
        try {
            json::value result = co_await _shared->commands.run(name, args, _language);
            answer = okLine(id, std::move(result));
        } catch (const CommandRefused& e) {
            answer = errorLine(id, e.sentence.in(_language), true);
        } catch (const std::exception& e) {
            answer = errorLine(id, errorText(e, _language), false, failureText(e, _language));
        }
        _busy = false;
        _touch();
        // The connection may have closed while the command ran. That doesn't stop the command;
        // only its answer is dropped.
        if (_closed) co_return;
        _send(std::move(answer));
        // ControlServer::close() passed over this connection because it was busy, so it must close
        // itself.
        if (_shared->closing) closeWhenFlushed();
    }

    void _onEvent(const NodeEvent& event) {
        if (_closed) return;
        // The line being written counts too. With the default 4096, an event that finds 4096 lines
        // waiting is not queued, which bounds the memory a client that stops reading can take up.
        if (_outbox.size() >= _shared->limits.maxQueuedEvents) {
            std::fprintf(stderr, "control: a watcher fell behind and was dropped\n");
            close();
            return;
        }
        _send(json::serialize(nodeEventJson(event)) + "\n");
    }

    // Lines go out in the order queued. Only one writer may run, since two async_write calls on a
    // socket could mix their bytes; a line added while _writing is set is picked up by the loop
    // already at work.
    void _send(std::string line) {
        if (_closed) return;
        _outbox.push_back(std::move(line));
        if (_writing) return;
        _writing = true;
        auto self = shared_from_this();
        asio::co_spawn(_shared->io, _writeLoop(), [self](std::exception_ptr) {
            self->_writing = false;
            if (self->_halfCloseAfterFlush && self->_outbox.empty()) self->_shutdownSend();
            if (self->_closeAfterFlush && self->_outbox.empty()) self->close();
        });
    }

    Task<void> _writeLoop() {
        while (!_outbox.empty() && !_closed) {
            // async_write refers to the string without copying it, so the line stays at the front
            // until written. push_back on a deque moves no existing element, so _send may add
            // lines meanwhile.
            auto [ec, n] = co_await asio::async_write(_socket, asio::buffer(_outbox.front()),
                                                      asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                close();
                co_return;
            }
            _outbox.pop_front();
        }
        // No co_await lies between the loop's last look at the outbox and this, so no line can
        // slip in and be left without a writer.
        _writing = false;
        if (_halfCloseAfterFlush && _outbox.empty()) _shutdownSend();
        if (_closeAfterFlush && _outbox.empty()) close();
    }

    void _touch() { _lastActivity = std::chrono::steady_clock::now(); }

    Task<void> _watchdog() {
        auto self = shared_from_this();
        while (!_closed && !_watching) {
            // Activity doesn't re-arm the timer; the deadline is worked out again on waking. With
            // a 2 minute limit and activity at 0:00 and 1:30, the timer wakes at 2:00, finds the
            // deadline is now 3:30 and waits on.
            _idle.expires_at(_lastActivity + _shared->limits.idleTimeout);
            auto [ec] = co_await _idle.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            if (_closed || _watching) break;
            if (!_busy && std::chrono::steady_clock::now() >= _lastActivity + _shared->limits.idleTimeout) {
                close();
                break;
            }
        }
    }

    // 0 stands for no subscription; clearing it lets close() and the destructor both come here.
    void _unsubscribe() {
        if (_subscription) _shared->service.unsubscribe(_subscription);
        _subscription = 0;
    }

    local::socket _socket;
    std::shared_ptr<ControlServer::Shared> _shared;
    asio::steady_timer _idle;
    std::chrono::steady_clock::time_point _lastActivity{};
    std::deque<std::string> _outbox;
    bool _writing = false;
    bool _closeAfterFlush = false;
    bool _halfCloseAfterFlush = false;
    bool _closed = false;
    bool _busy = false;
    bool _watching = false;
    int _subscription = 0;
    Language _language = currentLanguage();  // the client's, once a request has named it
};

}  // namespace

ControlServer::ControlServer(asio::io_context& io, StorageService& service, NodeCommands& commands,
                             ControlLimits limits)
    : _io(io), _shared(std::make_shared<Shared>(io, service, commands, limits)) {
    _shared->policy.ownUid = ::geteuid();
}

// Doesn't wait as close() does: answers still queued are lost. The accept loop may resume after
// this and then reads only its own copy of the shared state.
ControlServer::~ControlServer() {
    _shared->closing = true;
    if (_acceptor) {
        boost::system::error_code ignored;
        _acceptor->close(ignored);
    }
    auto connections = _shared->connections;
    for (auto& [raw, weak] : connections)
        if (auto c = weak.lock()) c->close();
    // Done before the lock is let go, so no other node takes the path meanwhile. close() keeps the
    // lock, so another node can bind here only once this object is gone.
    _removeSocketFile();
    if (_lockFd >= 0) ::close(_lockFd);
}

// Works on local variables and sets the members at the end, so a throw leaves the server unbound.
// The lock must come before the leftover socket is removed, or a live node could lose its own.
void ControlServer::bind(const std::string& path, std::optional<gid_t> managingGroup) {
    namespace fs = std::filesystem;
    const fs::path socketPath(path);
    const fs::path folder = socketPath.parent_path();
    if (!socketPath.is_absolute() || socketPath.filename().empty())
        throw StateError(translatable("путь управляющего сокета должен быть абсолютным: %1", {path}));
    // The terminating zero must fit as well: on Linux sun_path has 108 bytes, so the longest path
    // is 107.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        throw StateError(translatable("путь управляющего сокета слишком длинный: %1", {path}));
    checkFallbackFolder(path);
    if (!fs::exists(folder)) {
        fs::create_directories(folder.parent_path());
        // Made 0700 at once: in a shared /tmp nobody may slip in before the mode is set.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw StateError(translatable("папка управляющего сокета недоступна: %1 (%2)",
                                          {folder.string(), std::strerror(errno)}));
        // mkdir's EEXIST was let through, so someone else may have made the folder in the
        // meantime; it is checked like one found there.
        checkFallbackFolder(path);
    }
    checkFolder(folder);

    // The lock says whether a node is alive on this path; a socket file
    // without a locked lock file was left by a node that is gone.
    const std::string lockPath = path + ".lock";
    // The file stays on disk; what counts is the flock, which the kernel drops when the node ends,
    // even by a crash. O_CLOEXEC keeps an executed program from inheriting the lock, and
    // O_NOFOLLOW refuses a link in the file's place.
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0)
        throw StateError(translatable("не удалось открыть %1: %2", {lockPath, std::strerror(errno)}));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockFd);
        if (err == EWOULDBLOCK)
            throw StateError(translatable("управляющий сокет %1 занят: на нём уже работает другой узел. Управляйте им "
                                          "командами vex-storage-node COMMAND или остановите его: vex-storage-node "
                                          "shutdown", {path}));
        throw StateError(translatable("не удалось заблокировать %1: %2", {lockPath, std::strerror(err)}));
    }

    struct stat st {};
    // With the lock held, a socket found here is a leftover and must go, since bind fails on an
    // existing path. A file of another kind is left alone.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ::close(lockFd);
            throw StateError(translatable("на месте управляющего сокета лежит другой файл: %1", {path}));
        }
        ::unlink(path.c_str());
    }

    local::acceptor acceptor(_io);
    acceptor.open(local());
    // Created 0600 at once, never briefly open to others.
    const mode_t oldMask = ::umask(0177);
    boost::system::error_code ec;
    acceptor.bind(local::endpoint(path), ec);
    ::umask(oldMask);
    if (ec) {
        ::close(lockFd);
        throw StateError(translatable("не удалось создать управляющий сокет %1: %2", {path, ec.message()}));
    }
    if (managingGroup) {
        // A service running with the group (the system unit) needs no chown,
        // which its system call filter would refuse.
        struct stat created {};
        const bool hasGroup = ::lstat(path.c_str(), &created) == 0 && created.st_gid == *managingGroup;
        // chown runs only when the group differs, and uid -1 leaves the owner as it is. The group
        // is set before 0660, so the wider mode never applies to another group.
        if ((!hasGroup && ::chown(path.c_str(), static_cast<uid_t>(-1), *managingGroup) != 0) ||
            ::chmod(path.c_str(), 0660) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            ::close(lockFd);
            throw StateError(translatable("не удалось открыть управляющий сокет группе: %1", {std::strerror(err)}));
        }
    }
    // Until this call a connect is refused, so nobody gets in before group and mode are settled.
    // Clients then queue in the kernel until startAccepting.
    acceptor.listen(asio::socket_base::max_listen_connections);
    ::lstat(path.c_str(), &st);
    _dev = st.st_dev;
    _ino = st.st_ino;
    _acceptor.emplace(std::move(acceptor));
    _path = path;
    _lockFd = lockFd;
    _shared->policy.managingGroup = managingGroup;
}

void ControlServer::startAccepting() {
    // A second call would start a second loop on the same acceptor.
    if (!_acceptor || _accepting) return;
    _accepting = true;
    asio::co_spawn(_io, _acceptLoop(), [](std::exception_ptr e) {
        if (e) std::fprintf(stderr, "control socket failed: %s\n", errorText(e).c_str());
    });
}

Task<void> ControlServer::_acceptLoop() {
    // The loop may resume after the server is destroyed, so closing is read through this copy and
    // tested before any member is touched.
    auto shared = _shared;
    while (!shared->closing && _acceptor && _acceptor->is_open()) {
        auto [ec, socket] = co_await _acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (shared->closing) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Out of descriptors and the like: wait a little rather than spin.
            std::fprintf(stderr, "control socket accept failed: %s\n", ec.message().c_str());
            asio::steady_timer pause(shared->io, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Settled before a byte is read or sent. On a refusal, continue destroys the socket, which
        // closes it.
        PeerCredentials peer;
        try {
            peer = peerCredentials(socket.native_handle());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "control: peer credentials unavailable: %s\n", errorText(e).c_str());
            continue;  // the socket closes unanswered
        }
        if (!peerAllowed(peer, shared->policy)) {
            std::fprintf(stderr, "control: refused a client with uid %u\n", static_cast<unsigned>(peer.uid));
            continue;
        }
        // With the default 16 and 16 connections, evicting one leaves 15 and the second test lets
        // the newcomer in; with none idle the count stays 16 and the newcomer is turned away.
        // evict() erases from the map, so it is called after the loop.
        if (shared->connections.size() >= shared->limits.maxClients) {
            // Idle clients must not lock the user out: the one idle longest gives way.
            std::shared_ptr<Connection> oldest;
            for (auto& [raw, weak] : shared->connections) {
                auto c = weak.lock();
                if (c && c->idle() && (!oldest || c->lastActivity() < oldest->lastActivity())) oldest = c;
            }
            if (oldest) oldest->evict();
        }
        if (shared->connections.size() >= shared->limits.maxClients) {
            // Every one is busy or watching. Told why, without waiting on a client that may never read.
            const std::string line = errorLine(nullptr,
                                               translate("слишком много подключений к узлу: все заняты командами или "
                                                         "наблюдением (watch)"),
                                               true);
            boost::system::error_code ignored;
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(line), ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), shared);
        connection->start();
    }
}

// Connections without a command close once their queue is written, busy ones after their answer,
// and what is left after the wait is closed by force, such as a watcher that doesn't read.
Task<void> ControlServer::close() {
    _shared->closing = true;
    if (_acceptor) {
        boost::system::error_code ignored;
        _acceptor->close(ignored);
    }
    _removeSocketFile();
    // A copy, because closing a connection erases it from the map.
    auto connections = _shared->connections;
    for (auto& [raw, weak] : connections) {
        auto c = weak.lock();
        if (!c) continue;
        if (c->busy())
            continue;  // closes itself once its answer is written
        c->closeWhenFlushed();
    }
    // The answers still owed (a shutdown's) get a few seconds.
    asio::steady_timer pause(_io);
    // 200 rounds of 10 ms make about 2 seconds, cut short when the last connection has gone.
    for (int i = 0; i < 200 && !_shared->connections.empty(); ++i) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    connections = _shared->connections;
    for (auto& [raw, weak] : connections)
        if (auto c = weak.lock()) c->close();
}

void ControlServer::_removeSocketFile() {
    if (_path.empty()) return;
    struct stat st {};
    // Another file may stand at the path by now; only the one whose device and inode bind() noted
    // is removed.
    if (::lstat(_path.c_str(), &st) == 0 && st.st_dev == _dev && st.st_ino == _ino) ::unlink(_path.c_str());
    // Makes a later call do nothing; path() is empty from here on.
    _path.clear();
}

}  // namespace vex
