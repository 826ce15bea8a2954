#pragma once
// The node's HTTP/1.1 API server (no TLS) on every interface, IPv4 and IPv6
// (listen_socket.h). One coroutine per connection on the node loop; see the
// .cpp for the route table.
#include <cstdint>
#include <memory>

#include "node/storage_config.h"
#include "util/async.h"

namespace vex {

class MetaDb;
class BlobStore;
class PairingManager;
class SignatureVerifier;

class RyxServer {
public:
    RyxServer(StorageConfig config, MetaDb& db, BlobStore& blobStore, PairingManager& pairing,
              std::unique_ptr<SignatureVerifier> verifier);
    ~RyxServer();
    RyxServer(const RyxServer&) = delete;
    RyxServer& operator=(const RyxServer&) = delete;

    // Binds config.host:config.port ("0.0.0.0" as dual-stack "::") on the
    // calling coroutine's executor and starts accepting. A bind failure
    // throws boost::system::system_error.
    Task<void> start();
    // Closes the listener and drops open connections at once, and completes
    // when their coroutines have ended; no-op when stopped. Must have completed
    // before the server is destroyed.
    Task<void> stop();
    // The bound port while listening, else the configured one.
    std::uint16_t port() const;
    bool listening() const;

private:
    friend class RyxConnection;  // the per-connection frame
    friend struct BoundServer;   // the listener
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vex
