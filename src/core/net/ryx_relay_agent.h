#pragma once
// The node's outbound connection to the relay: one TLS WebSocket to
// <relay origin>/relay/ryx/agent, opened with signed federation headers and
// a signed handshake. Every "invoke" that comes down is replayed against the
// node's own server on 127.0.0.1 and answered with a "response" message.
// Reconnects 5 seconds after any failure or close until stopped. Lives on
// the node loop; created through create() because timers and invokes in
// flight keep it alive until they notice it has stopped.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "util/async.h"

namespace vex {

class StorageKeys;

class RyxRelayAgent {
public:
    // Told, on the loop, each time the agent gains a connection (the handshake
    // is sent) or loses it (closed, failed, replaced or stopped). It must not
    // stop or destroy the agent from inside.
    using ConnectionListener = std::function<void(bool connected)>;

    // keys, and whatever onConnection refers to, must outlive the agent's
    // running period (the node owns them). Invoke and response bodies larger
    // than a few tens of KiB pass through files in spoolFolder (the storage
    // folder's .tmp; the system's temporary folder when empty), so that the
    // memory of a relayed transfer does not grow with its size.
    static std::shared_ptr<RyxRelayAgent> create(asio::any_io_executor executor, std::string relayUrl,
                                                 std::string nodeId, std::string storagePubkey, int localPort,
                                                 const StorageKeys& keys, ConnectionListener onConnection = {},
                                                 std::filesystem::path spoolFolder = {});
    virtual ~RyxRelayAgent() = default;

    // Completes when the first connection attempt has ended, connected or not.
    // Fails with StateError "invalid RYX relay agent configuration" or
    // "RYX relay URL must be an HTTPS/WSS origin"; a running agent ignores it.
    virtual Task<void> start() = 0;
    // Completes when the listener is cancelled and the connection closed.
    virtual Task<void> stop() = 0;

    // The storage server moved to another port: invokes that arrive from now
    // on are forwarded there (each opens its own local connection).
    virtual void setLocalPort(int localPort) = 0;

    virtual bool running() const = 0;
    // A handshake has been sent on the current connection.
    virtual bool connected() const = 0;
};

}  // namespace vex
