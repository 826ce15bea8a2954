// A storage node reduced to what the protocol server needs (database, blob
// store, pairing manager, server) in a given folder, on an ephemeral port, in
// plaintext key mode. It prints {"port", "storage_pubkey"} as its first line,
// then answers one JSON line per command read from stdin:
//   code                      issue a pairing code
//   pin <digits> | nopin      switch PIN pairing on (with that PIN) or off
//   open on|off               open pairing
//   pending                   waiting pairing requests
//   approve <id> | deny <id>  decide a waiting request
//   quota <user> <bytes>      set a paired device's quota
//   flush                     write the database's queued read bookkeeping now
//                             (before a test reads the file behind the node's back)
//   stop | start              stop or restart the server (answers the port)
//   relay <url> <node id>     start a relay agent towards the server's port
//                             (stopping any earlier one); {"ok":true} or {"error"}
//   relaystop                 stop the relay agent
//   relayrestart              stop, then start the same relay agent again
//   relaystatus               {"running","connected"} of the relay agent
//   relayevents               ["up"|"down", …]: what the agent reported since the last relay command
//   events                    the server's reports since the last call, oldest first, as arrays
//                             ["paired", user, name], ["requested", node id, name], ["revoked", user],
//                             ["stored", user, hash, size], ["deleted", user, hash]
// It shuts down cleanly on stdin EOF, SIGTERM or SIGINT.

// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "net/ryx_relay_agent.h"
#include "pairing/pairing_manager.h"
#include "pairing/storage_keys.h"
#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "transport/ryx_server.h"
#include "transport/ryx_server_events.h"
#include "transport/signature_verifier.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace json = boost::json;

namespace {

void say(const json::value& v) { std::cout << json::serialize(v) << std::endl; }

// Keeps what the server reports, for the "events" command.
class RecordedEvents final : public RyxServerEvents {
public:
    void pairRequestCreated(const PendingPairRequest& r) override { log.push_back({"requested", r.nodeId, r.name}); }
    void devicePaired(const std::string& user, const std::string& name) override {
        log.push_back({"paired", user, name});
    }
    void deviceRevoked(const std::string& user) override { log.push_back({"revoked", user}); }
    void blobStored(const std::string& user, const std::string& hash, std::int64_t size) override {
        log.push_back({"stored", user, hash, size});
    }
    void blobDeleted(const std::string& user, const std::string& hash) override {
        log.push_back({"deleted", user, hash});
    }
    json::array log;
};

struct Node {
    RecordedEvents events;
    json::array relayEvents;
    std::unique_ptr<MetaDb> db;
    std::unique_ptr<StorageKeys> keys;
    std::unique_ptr<BlobStore> blobStore;
    std::unique_ptr<PairingManager> pairing;
    std::unique_ptr<RyxServer> server;
    std::shared_ptr<RyxRelayAgent> relay;
};

// The relay commands wait for the agent, so they run here rather than in command().
Task<json::value> relayCommand(Node& node, const std::string& line) {
    std::istringstream in(line);
    std::string verb, url, nodeId;
    in >> verb >> url >> nodeId;
    if (verb == "relayevents") co_return json::value(node.relayEvents);
    if (verb == "relaystatus") {
        if (!node.relay) co_return json::value{{"running", false}, {"connected", false}};
        co_return json::value{{"running", node.relay->running()}, {"connected", node.relay->connected()}};
    }
    if (verb == "relayrestart") {
        if (!node.relay) co_return json::value{{"error", "no relay agent"}};
        co_await node.relay->stop();
        co_await node.relay->start();
        co_return json::value{{"ok", true}};
    }
    if (node.relay) {
        auto old = std::exchange(node.relay, nullptr);
        co_await old->stop();
    }
    if (verb == "relaystop") co_return json::value{{"ok", true}};
    auto executor = co_await asio::this_coro::executor;
    node.relayEvents.clear();
    node.relay = RyxRelayAgent::create(executor, url, nodeId, node.keys->publicKeyString(), node.server->port(),
                                       *node.keys, [&node](bool up) { node.relayEvents.push_back(up ? "up" : "down"); });
    std::exception_ptr failure;
    try {
        co_await node.relay->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return json::value{{"error", errorText(failure)}};
    co_return json::value{{"ok", true}};
}

json::value command(Node& node, const std::string& line, bool& restart) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "events") return std::exchange(node.events.log, {});
    if (verb == "code") {
        auto c = node.pairing->issueCode();
        return {{"code", c.code}, {"qr_secret", c.qrSecret}, {"expires_at", c.expiresAt}};
    }
    if (verb == "pin") {
        const std::string salt = base64UrlEncode(crypto::randomBytes(24), true);
        node.pairing->configurePin(true, PairingManager::derivePinHash(salt, a), salt);
        return {{"ok", true}};
    }
    if (verb == "nopin") {
        node.pairing->configurePin(false);
        return {{"ok", true}};
    }
    if (verb == "open") {
        node.pairing->openPairing = a == "on";
        return {{"ok", true}};
    }
    if (verb == "pending") {
        json::array out;
        for (const auto& r : node.pairing->pendingRequests())
            out.push_back({{"request_id", r.requestId}, {"node_id", r.nodeId}, {"name", r.name},
                           {"expires_at", r.expiresAt}});
        return out;
    }
    if (verb == "approve" || verb == "deny") {
        verb == "approve" ? node.pairing->approve(a) : node.pairing->deny(a);
        return {{"ok", true}};
    }
    if (verb == "quota") {
        for (auto peer : node.db->peers().list()) {
            if (peer.userUuid != a) continue;
            peer.quotaBytes = std::stoll(b);
            node.db->peers().upsert(peer);
            return {{"ok", true}};
        }
        return {{"ok", false}};
    }
    if (verb == "flush") {
        node.db->database().flushPending();
        return {{"ok", true}};
    }
    if (verb == "stop" || verb == "start") {
        restart = true;
        return nullptr;
    }
    return {{"error", "unknown command"}};
}

Task<void> run(std::string folder, bool& failed) {
    auto executor = co_await asio::this_coro::executor;
    Node node;
    node.db = co_await MetaDb::open(folder);
    node.keys = co_await StorageKeys::loadOrCreate(folder);
    node.blobStore = std::make_unique<BlobStore>(folder);
    node.pairing = std::make_unique<PairingManager>(*node.db, node.keys->publicKeyString());
    RyxServer::Config config;
    config.port = 0;
    node.server = std::make_unique<RyxServer>(config, *node.db, *node.blobStore, *node.pairing,
                                              std::make_unique<SignatureVerifier>(300), &node.events);
    // Signals are caught before the first line tells the caller we are up.
    asio::posix::stream_descriptor input(executor, ::dup(STDIN_FILENO));
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) input.close();
    });
    co_await node.server->start();
    say({{"port", node.server->port()}, {"storage_pubkey", node.keys->publicKeyString()}});
    asio::streambuf buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await asio::async_read_until(input, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // EOF, or closed by a signal
        std::istream lines(&buffer);
        std::string line;
        std::getline(lines, line);
        bool restart = false;
        json::value answer;
        if (line == "relaystop" || line == "relaystatus" || line == "relayrestart" || line == "relayevents" ||
            line.starts_with("relay ")) {
            say(co_await relayCommand(node, line));
            continue;
        }
        try {
            answer = command(node, line, restart);
        } catch (const std::exception& e) {
            answer = {{"error", errorText(e)}};
        }
        if (restart) {
            if (line.starts_with("stop"))
                co_await node.server->stop();
            else
                co_await node.server->start();
            answer = {{"port", node.server->port()}, {"listening", node.server->listening()}};
        }
        say(answer);
    }
    signals.cancel();
    if (node.relay) co_await node.relay->stop();
    co_await node.server->stop();
    co_await node.db->database().close();
    failed = false;
}

void spawnNode(asio::io_context& io, std::string folder, bool& failed) {
    asio::co_spawn(io, run(std::move(folder), failed), [](std::exception_ptr e) {
        if (e) std::cerr << "harness failed: " << errorText(e) << std::endl;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ryx_server_harness <storage folder>" << std::endl;
        return 2;
    }
    ::setenv(SecureKeyStore::testHarnessVariable, "true", 1);
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context io(1);  // one thread runs the loop, as in the node
    bool failed = true;
    spawnNode(io, argv[1], failed);
    io.run();
    return failed ? 1 : 0;
}
