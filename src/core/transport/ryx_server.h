#pragma once
// The node's HTTP/1.1 API server (no TLS) on every interface, IPv4 and IPv6
// (listen_socket.h). One coroutine per connection on the node loop
// (ryx_server.cpp: accept loop and connection I/O; connection_admission.h,
// request_body_reader.h, download_writer.h and error_status.h for the parts);
// what a request means is decided by the route table (ryx_routes.cpp) and the
// handlers behind RyxHandlers. Connection limits and timeouts are in
// connection_limits.h, body limits in ryx_handlers.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/server_traffic.h"
#include "util/async.h"
#include "util/product.h"

namespace vex {

class MetaDb;
class BlobStore;
class PairingManager;
class SignatureVerifier;
class RyxServerEvents;
class RyxHandlers;
struct BoundServer;

class RyxServer {
public:
    struct Config {
        std::string host = "0.0.0.0";                // all IPv4 interfaces
        std::uint16_t port = product::kDefaultPort;  // 0 asks for an ephemeral port
        std::string version = product::kVersion;     // reported by the health route
    };

    // db, blobStore, pairing and events (when given) must outlive the server.
    RyxServer(Config config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
              std::unique_ptr<SignatureVerifier> verifier, RyxServerEvents* events = nullptr);
    ~RyxServer();
    RyxServer(const RyxServer&) = delete;
    RyxServer& operator=(const RyxServer&) = delete;

    // Binds config.host:config.port ("0.0.0.0" as dual-stack "::") on the
    // calling coroutine's executor and starts accepting. A bind failure throws
    // boost::system::system_error and leaves the server stopped; starting a
    // listening server throws StateError.
    Task<void> start();
    // Closes the listener and drops open connections at once, and completes
    // when their coroutines have ended; no-op when stopped. Must have completed
    // before the server is destroyed.
    Task<void> stop();
    // Listens on port from now on. While stopped, only the port of the next
    // start changes. While listening, the new port is bound first (a failure
    // throws boost::system::system_error and changes nothing); then the old
    // listener closes, its idle connections close, and the requests under way
    // on it finish (their answers end their connections).
    Task<void> moveTo(std::uint16_t port);
    // Requests answered and body bytes since the server was made, over every start.
    const ServerTraffic& traffic() const { return _traffic; }
    // The bound port while listening, else the configured one.
    std::uint16_t port() const;
    bool listening() const;

private:
    std::vector<BoundServer*> _allBound() const;

    Config _config;
    std::unique_ptr<RyxHandlers> _handlers;
    ServerTraffic _traffic;
    std::unique_ptr<BoundServer> _bound;  // present while listening
    // Listeners left by moveTo whose requests under way have not all ended yet.
    std::vector<std::unique_ptr<BoundServer>> _draining;
};

}  // namespace vex
