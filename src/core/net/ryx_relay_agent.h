#pragma once
// The node's outbound connection to the relay: one TLS WebSocket to
// <relay origin>/relay/ryx/agent, opened with signed federation headers and
// a signed handshake. Every "invoke" that comes down is replayed against the
// node's own server on 127.0.0.1 and answered with a "response" message.
// Reconnects 5 seconds after any failure or close until stopped. A relay
// that falls silent is pinged and, still silent, given up as dead; a relayed
// transfer that stops moving is abandoned (relay_timeouts.h has the
// figures, relay_liveness.h the rule). Lives on the node loop; created through create() because timers and invokes in
// flight keep it alive until they notice it has stopped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "net/relay_timeouts.h"
#include "util/async.h"
#include "util/translation.h"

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
                                                 std::filesystem::path spoolFolder = {},
                                                 RelayTimeouts timeouts = RelayTimeouts::fromEnvironment());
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
    // When the relay was last heard from (Unix seconds): the upgrade's answer
    // or any bytes since, a pong included, on any connection of this agent.
    // Absent until the first connection.
    virtual std::optional<std::int64_t> lastHeard() const = 0;
    // Why the agent has no connection now, for a person: "реле не отвечает"
    // (silent past the limit), the failed attempt's or the broken
    // connection's reason, or "реле закрыло соединение". Set before the
    // listener hears of the loss; absent while connected, before the first
    // attempt has ended and after stop.
    virtual std::optional<Text> problem() const = 0;
    // Bytes of the memory budget that relayed transfers hold now (none once
    // every transfer has ended or been abandoned).
    virtual std::size_t memoryInUse() const = 0;
};

}  // namespace vex
