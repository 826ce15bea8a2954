#pragma once
// One connection to a running node's control socket, on the GUI thread: JSON
// lines out, answers matched to their requests, event lines after "watch".
// Everything arrives as queued signals or callbacks from Qt's event loop;
// nothing here blocks.
//
// Failures: a connection that cannot be made reports failed with the
// socket's error; a connection that ends, or a line that is not a JSON
// object, closes the channel, and every request still waiting gets an answer
// with ok false and the reason. closed follows once, after those answers.
// A refusal that names no request (too many clients) answers the request
// waiting with the node's reason, then closes.
//
// Deadlines: while a request waits, its answer must begin within
// answerDeadlineMs; a line that has begun must go on within stallDeadlineMs.
// Past either the channel closes with the reason in words.
#include <QLocalSocket>
#include <QObject>
#include <QTimer>
#include <QString>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vex::gui {

struct ControlAnswer {
    bool ok = false;
    boost::json::value result;  // the command's result when ok
    QString message;            // the failure as a person reads it, when not ok
};

class ControlChannel : public QObject {
    Q_OBJECT
public:
    // Lines longer than this from the node are a protocol failure.
    static constexpr qint64 kMaxLine = 16 * 1024 * 1024;

    explicit ControlChannel(QObject* parent = nullptr);

    void connectTo(const QString& path);
    // Once closed (by either side, or never connected), a channel stays closed.
    bool isClosed() const { return _closed; }
    // Why the connection could not be made (UnknownSocketError while it could).
    QLocalSocket::LocalSocketError connectError() const { return _connectError; }
    // Whether the node has answered anything on this connection.
    bool answered() const { return _answered; }
    // Sends one request; done gets its answer (or the channel's end). Requests
    // are answered in the order they were sent.
    using Done = std::function<void(const ControlAnswer&)>;
    void call(const std::string& command, const std::vector<std::string>& args, Done done);
    // Ends the connection; waiting requests are answered as failed.
    void close(const QString& reason);
    void setDeadlines(int answerMs, int stallMs) {
        _answerDeadlineMs = answerMs;
        _stallDeadlineMs = stallMs;
    }

signals:
    void connected();
    void failed(QLocalSocket::LocalSocketError error);
    // An event line (after "watch").
    void eventReceived(const boost::json::object& event);
    void closed(const QString& reason);

private:
    void _armDeadline();
    void _deadlinePassed();
    void _read();
    void _handleLine(const std::string& line);

    QLocalSocket* _socket;
    QTimer* _deadline;
    int _answerDeadlineMs = 120'000;  // a node that works answers well before
    int _stallDeadlineMs = 10'000;    // a line is written in one go
    std::string _buffer;
    std::string _outbox;  // lines sent before the connection was made
    std::deque<std::pair<std::int64_t, Done>> _waiting;
    std::int64_t _nextId = 1;
    QLocalSocket::LocalSocketError _connectError = QLocalSocket::UnknownSocketError;
    bool _answered = false;
    bool _closed = false;
    bool _wasConnected = false;
};

}  // namespace vex::gui
