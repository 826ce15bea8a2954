#pragma once
// A client of a running node's control socket (see control_server.h for the
// protocol): the client commands of vex-storage-node use it, and a front end
// that attaches to a node running elsewhere can too. Calls go one at a time
// (the answer of one before the next is sent).
//
// Threading: the client lives on the loop whose executor it was given; call
// it from coroutines on that loop only.
//
// Failures: every operation throws ControlClientError; its kind says what
// happened (no node at the path, access refused, the node's own refusal or
// failure, a connection closed without an answer, no answer in time).
//
// Deadlines: an answer's first byte must come within Deadlines::answer, and
// once a line has begun each later piece within Deadlines::stall; an event of
// watch may take as long as it takes to begin, then the same stall applies.
// A refusal the node sends before it closes (too many clients) is read and
// reported even when sending the request failed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/async.h"
#include "util/language.h"

namespace vex {

class ControlClientError : public std::runtime_error {
public:
    enum class Kind {
        noNode,    // nothing listens at the path (no file, or a socket nobody holds)
        denied,    // the socket's permissions keep this user out
        closed,    // the node closed the connection without an answer (refused peer, node gone)
        refused,   // the node refused the command; what() is the sentence to show as it is
        failed,    // the command failed in the node; what() is the failure's text form
        protocol,  // the node's answer is not what this client understands
        timedOut,  // no answer within a deadline; what() says which
    };
    ControlClientError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind(kind) {}
    Kind kind;
};

// The line a client sends for one command: its id, name and arguments, and
// the language the node is to answer in (the asker's, not the node's).
std::string controlRequestLine(std::int64_t id, const std::string& command, const std::vector<std::string>& args,
                               Language language);

class ControlClient {
public:
    // Connects to the first of the paths at which a node answers; when none
    // does, throws noNode whose words list every path tried, with the reason
    // a path was passed over (denied as soon as a path refuses this user).
    // A path in the fallback folder is tried only while that folder is private.
    static Task<std::unique_ptr<ControlClient>> connect(asio::any_io_executor executor,
                                                        std::vector<std::string> paths);

    // Sends one command and returns its "result". The node's refusal throws
    // refused, its failure failed.
    Task<boost::json::value> call(const std::string& command, const std::vector<std::string>& args = {});

    // After call("watch"): the next event object, or absent once the node
    // has closed the connection (it stopped).
    Task<std::optional<boost::json::object>> nextEvent();

    struct Deadlines {
        std::chrono::milliseconds answer{std::chrono::minutes(2)};  // a node that works answers well before
        std::chrono::milliseconds stall{std::chrono::seconds(10)};   // a line is written in one go
    };
    void setDeadlines(Deadlines deadlines) { _deadlines = deadlines; }

    // The socket this client is connected to.
    const std::string& path() const { return _path; }

    // Ends the connection; pending operations complete with closed.
    void close();

    // An answer line may be long (the audit log, the blob list).
    static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

    ControlClient(asio::local::stream_protocol::socket socket, std::string path);

private:
    // One line as an object; firstByte bounds the wait for its beginning (none: no bound).
    Task<boost::json::object> _readObject(std::optional<std::chrono::milliseconds> firstByte);
    Task<std::size_t> _readSome(std::optional<std::chrono::milliseconds> limit, bool midLine);
    static boost::json::value _resultOf(const boost::json::object& answer, std::int64_t id);

    asio::local::stream_protocol::socket _socket;
    std::string _path;
    std::string _buffer;
    std::int64_t _nextId = 1;
    Deadlines _deadlines;
};

}  // namespace vex
