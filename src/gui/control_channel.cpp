/*
 * Turns calls into numbered request lines and pairs the lines that come back with them. call
 * queues each callback in _waiting and writes the line, _read cuts the incoming bytes at newlines,
 * and _handleLine gives each answer to the front of the queue. Every ending sets _closed, which is
 * never reset, and hands the callbacks still queued a failure. One timer serves both deadlines,
 * and _armDeadline picks which applies from _buffer and _waiting.
 */
#include "control_channel.h"

#include <boost/json.hpp>

#include "control/control_client.h"

namespace vex::gui {
namespace json = boost::json;

ControlChannel::ControlChannel(QObject* parent)
    : QObject(parent), _socket(new QLocalSocket(this)), _deadline(new QTimer(this)) {
    _deadline->setSingleShot(true);
    connect(_deadline, &QTimer::timeout, this, &ControlChannel::_deadlinePassed);
    connect(_socket, &QLocalSocket::connected, this, [this] {
        _wasConnected = true;
        // Flushed before connected is emitted, so a request sent from a slot of that signal cannot
        // overtake the earlier ones.
        if (!_outbox.empty()) _socket->write(_outbox.data(), qint64(_outbox.size()));
        _outbox.clear();
        emit connected();
    });
    connect(_socket, &QLocalSocket::readyRead, this, &ControlChannel::_read);
    connect(_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        // Once connected, an error is left to the disconnected handler, which first reads what has
        // arrived.
        if (_wasConnected || _closed) return;
        _closed = true;
        _connectError = error;
        auto waiting = std::move(_waiting);
        _waiting.clear();
        for (auto& [id, done] : waiting) done(ControlAnswer{false, nullptr, tr("нет соединения с узлом")});
        emit failed(error);
    });
    connect(_socket, &QLocalSocket::disconnected, this, [this] {
        _read();  // what came before the end still counts
        close(tr("узел закрыл соединение, не ответив"));
    });
}

void ControlChannel::connectTo(const QString& path) { _socket->connectToServer(path); }

void ControlChannel::call(const std::string& command, const std::vector<std::string>& args, Done done) {
    if (_closed) {
        done(ControlAnswer{false, nullptr, tr("нет соединения с узлом")});
        return;
    }
    const std::int64_t id = _nextId++;
    // The node answers in the window's language, whatever its own.
    const std::string line = controlRequestLine(id, command, args, currentLanguage());
    _waiting.emplace_back(id, std::move(done));
    // Until the connection is made, lines wait here (a socket not yet open takes no writes).
    if (_socket->state() == QLocalSocket::ConnectedState)
        _socket->write(line.data(), qint64(line.size()));
    else
        _outbox += line;
    _armDeadline();
}

// A half-received line takes precedence and restarts the stall time with each piece. Otherwise a
// running timer is left alone, so sending more requests does not extend the wait for the oldest.
void ControlChannel::_armDeadline() {
    if (_closed) return _deadline->stop();
    if (!_buffer.empty()) return _deadline->start(_stallDeadlineMs);
    if (!_waiting.empty()) {
        if (!_deadline->isActive()) _deadline->start(_answerDeadlineMs);
        return;
    }
    _deadline->stop();  // only events may come, whenever they come
}

void ControlChannel::_deadlinePassed() {
    const bool midLine = !_buffer.empty();
    const int ms = midLine ? _stallDeadlineMs : _answerDeadlineMs;
    // Rounds up to whole seconds: 10000 ms gives 10, 1500 ms gives 2.
    const QString seconds = QString::number((ms + 999) / 1000);
    close(midLine ? tr("ответ узла оборвался: он молчит посреди строки уже %1 с").arg(seconds)
                  : tr("узел не ответил за %1 с").arg(seconds));
}

void ControlChannel::close(const QString& reason) {
    if (_closed && _waiting.empty()) return;
    const bool first = !_closed;
    _closed = true;
    _deadline->stop();
    // Taken before the abort, whose own disconnect would answer them with another reason.
    auto waiting = std::move(_waiting);
    _waiting.clear();
    // The disconnected handler may run inside this call; it finds _closed set and _waiting empty,
    // so it reads nothing and its close returns at once.
    _socket->abort();
    for (auto& [id, done] : waiting) done(ControlAnswer{false, nullptr, reason});
    if (first && _wasConnected) emit closed(reason);
}

void ControlChannel::_read() {
    while (!_closed && _socket->bytesAvailable() > 0) {
        const QByteArray chunk = _socket->readAll();
        _buffer.append(chunk.constData(), std::size_t(chunk.size()));
        std::size_t end;
        // _closed is tested again for each line because handling one, or the callback it runs, may
        // close the channel; the lines after it are then dropped.
        while (!_closed && (end = _buffer.find('\n')) != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            _handleLine(line);
        }
        // Only the unfinished tail is left here, so many short lines in one chunk do not add up to
        // the limit.
        if (qint64(_buffer.size()) > kMaxLine) close(tr("слишком длинный ответ узла"));
    }
    if (_deadline->isActive() && _buffer.empty()) _deadline->stop();  // an answer came: the next one gets its full time
    _armDeadline();
}

void ControlChannel::_handleLine(const std::string& line) {
    boost::system::error_code ec;
    json::value value = json::parse(line, ec);
    const json::object* o = ec ? nullptr : value.if_object();
    if (!o) return close(tr("узел ответил непонятно"));
    // Events are sorted out before the queue is touched, so one arriving between a request and its
    // answer uses up no callback.
    if (o->contains("event")) {
        emit eventReceived(*o);
        return;
    }
    const json::value* ok = o->if_contains("ok");
    if (!ok || !ok->is_bool() || _waiting.empty()) return close(tr("узел ответил непонятно"));
    _answered = true;
    // Taken off the queue before it runs: a callback that sends a request or closes the channel
    // must not meet its own entry again.
    auto [id, done] = std::move(_waiting.front());
    _waiting.pop_front();
    // An answer naming no request (a refused newcomer, an over-long line) ends it too.
    const json::value* answerId = o->if_contains("id");
    if ((!answerId || answerId->is_null()) && !ok->as_bool()) {
        // The node's refusal of the connection (too many clients): its reason is the answer.
        const json::value* m = o->if_contains("message");
        const QString reason = m && m->is_string() ? QString::fromStdString(std::string(m->as_string()))
                                                   : tr("узел отказал в подключении");
        done(ControlAnswer{false, nullptr, reason});
        return close(reason);
    }
    // Answers must come in sending order. With 3 and 4 waiting, an answer to 4 fails request 3
    // here, and close then fails 4 with the same text.
    if (!answerId || !answerId->is_int64() || answerId->as_int64() != id) {
        done(ControlAnswer{false, nullptr, tr("узел ответил на другой запрос")});
        return close(tr("узел ответил на другой запрос"));
    }
    ControlAnswer answer;
    answer.ok = ok->as_bool();
    if (answer.ok) {
        if (const json::value* r = o->if_contains("result")) answer.result = *r;
    } else {
        const json::value* m = o->if_contains("message");
        if (!m || !m->is_string()) m = o->if_contains("error");
        answer.message = m && m->is_string() ? QString::fromStdString(std::string(m->as_string()))
                                             : tr("ошибка без описания");
    }
    done(answer);
}

}  // namespace vex::gui
