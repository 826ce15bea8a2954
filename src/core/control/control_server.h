#pragma once
// The node's control socket: a Unix stream socket on the node loop through
// which a local client runs the node's commands (NodeCommands) while the node
// runs. One JSON object per line each way:
//   request  {"id":N,"cmd":"status","args":["..."],"language":"en"}  (args, language optional)
//   answer   {"id":N,"ok":true,"result":...}
//            {"id":N,"ok":false,"error":"<text form>","refused":true|false,"message":"..."}
// "message" is the failure as a window shows it to a person (failureText).
// "language" ("ru" or "en") is the asker's: the texts of the answer (error,
// message, the words in a result) are in it from then on for that
// connection; without one they are in the node's own language.
// "refused" is true for a refusal in the ordinary course (CommandRefused: its
// sentence is shown as it is) and false for a failure of the node. "watch"
// turns the connection into a stream of event lines (nodeEventJson) after
// its answer; the connection then reads nothing but its end.
//
// Access: a peer is served only if peerAllowed (SO_PEERCRED); anyone else is
// closed without a byte. The socket is created 0600 (0660 with a managing
// group, whose group it gets) in a folder that only its owner may change.
//
// Limits (ControlLimits): a line longer than maxLine gets an error answer and
// the connection is closed once the client has stopped sending; a malformed line gets an error answer and the
// connection serves on; beyond maxClients the connection idle longest
// (neither running a command nor watching) is closed to make room, and only
// when there is none does the newcomer get an error line and is closed; a
// connection silent for idleTimeout (watchers excepted) is closed;
// a watcher that falls maxQueuedEvents behind is dropped.
//
// Threading: every call on the node loop.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "control/control_access.h"
#include "util/async.h"

namespace vex {

class NodeCommands;
class StorageService;

struct ControlLimits {
    std::size_t maxLine = 64 * 1024;
    std::size_t maxClients = 16;
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(2);
    std::size_t maxQueuedEvents = 4096;
};

class ControlServer {
public:
    // service and commands must outlive the server.
    ControlServer(asio::io_context& io, StorageService& service, NodeCommands& commands, ControlLimits limits = {});
    // Closes every connection and removes the socket file if it is still ours.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket at path and listens; nothing is accepted before
    // startAccepting. The folder is created (0700) when missing. A socket file
    // left by a node that is gone is replaced; while another node holds the
    // path (its lock file path + ".lock" is locked) this throws StateError
    // with a Russian sentence, and so it does for a folder another user could
    // change, or a path that is not a socket. managingGroup: the group whose
    // members are served as well (the system service).
    void bind(const std::string& path, std::optional<gid_t> managingGroup = std::nullopt);
    void startAccepting();
    // The path bound, or "" before bind.
    const std::string& path() const { return _path; }

    // Stops accepting and removes the socket file. A connection whose
    // command is still running (shutdown waits for the node) gets its answer
    // first, for at most a few seconds; every other connection is closed.
    Task<void> close();

    struct Shared;

private:
    Task<void> _acceptLoop();
    void _removeSocketFile();

    asio::io_context& _io;
    std::shared_ptr<Shared> _shared;
    std::optional<asio::local::stream_protocol::acceptor> _acceptor;
    std::string _path;
    dev_t _dev = 0;  // the socket file we created, so close never removes another's
    ino_t _ino = 0;
    int _lockFd = -1;
    bool _accepting = false;
};

}  // namespace vex
