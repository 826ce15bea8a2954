// A storage node assembled as the node assembles itself (StorageApp), in a
// given folder, on an ephemeral port, in plaintext key mode, with LAN
// advertising recorded instead of announced and the relay left to the relay
// commands below. It prints {"port", "storage_pubkey"} as its first line,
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
//   relayhealth               {"problem":text|null,"last_heard":n|null,"memory":bytes} of the relay agent:
//                             why it is not connected (in Russian), when it last heard from the relay,
//                             the memory its transfers hold
//   relayport <port>          forward the relay's invokes to that local port instead (a stand-in server)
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

#include "../unit/support/fake_dns_sd.h"
#include "net/ryx_relay_agent.h"
#include "node/storage_app.h"
#include "pairing/pairing_manager.h"
#include "pairing/storage_keys.h"
#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "transport/ryx_server.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace json = boost::json;

namespace {

void say(const json::value& v) { std::cout << json::serialize(v) << std::endl; }

// Keeps what the node reports about phones and blobs, for the "events" command.
struct RecordedEvents {
    void operator()(const node_event::PairRequestCreated& e) { log.push_back({"requested", e.nodeId, e.name}); }
    void operator()(const node_event::DevicePaired& e) { log.push_back({"paired", e.userUuid, e.name}); }
    void operator()(const node_event::DeviceRevoked& e) { log.push_back({"revoked", e.userUuid}); }
    void operator()(const node_event::BlobStored& e) { log.push_back({"stored", e.userUuid, e.hash, e.size}); }
    void operator()(const node_event::BlobDeleted& e) { log.push_back({"deleted", e.userUuid, e.hash}); }
    void operator()(const auto&) {}  // the node's own state (server, relay, discovery)
    json::array log;
};

struct Node {
    RecordedEvents events;
    json::array relayEvents;
    std::unique_ptr<StorageApp> app;
    std::shared_ptr<RyxRelayAgent> relay;
    PairingManager& pairing() { return app->pairingForTesting(); }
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
    if (verb == "relayhealth") {
        if (!node.relay) co_return json::value{{"error", "no relay agent"}};
        const auto problem = node.relay->problem();
        const auto heard = node.relay->lastHeard();
        co_return json::value{{"problem", problem ? json::value(problem->russian()) : json::value(nullptr)},
                              {"last_heard", heard ? json::value(*heard) : json::value(nullptr)},
                              {"memory", node.relay->memoryInUse()}};
    }
    if (verb == "relayport") {
        if (!node.relay) co_return json::value{{"error", "no relay agent"}};
        node.relay->setLocalPort(std::stoi(url));
        co_return json::value{{"ok", true}};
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
    node.relay = RyxRelayAgent::create(executor, url, nodeId, node.app->keysForTesting().publicKeyString(),
                                       node.app->serverForTesting().port(), node.app->keysForTesting(), [&node](bool up) { node.relayEvents.push_back(up ? "up" : "down"); },
                                       node.app->blobStoreForTesting().tmpDir());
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
        auto c = node.pairing().issueCode();
        return {{"code", c.code}, {"qr_secret", c.qrSecret}, {"expires_at", c.expiresAt}};
    }
    if (verb == "pin") {
        const std::string salt = base64UrlEncode(crypto::randomBytes(24), true);
        node.pairing().configurePin(true, PairingManager::derivePinHash(salt, a), salt);
        return {{"ok", true}};
    }
    if (verb == "nopin") {
        node.pairing().configurePin(false);
        return {{"ok", true}};
    }
    if (verb == "open") {
        node.pairing().openPairing = a == "on";
        return {{"ok", true}};
    }
    if (verb == "pending") {
        json::array out;
        for (const auto& r : node.pairing().pendingRequests())
            out.push_back({{"request_id", r.requestId}, {"node_id", r.nodeId}, {"name", r.name},
                           {"expires_at", r.expiresAt}});
        return out;
    }
    if (verb == "approve" || verb == "deny") {
        verb == "approve" ? node.pairing().approve(a) : node.pairing().deny(a);
        return {{"ok", true}};
    }
    if (verb == "quota") {
        for (auto peer : node.app->dbForTesting().peers().list()) {
            if (peer.userUuid != a) continue;
            peer.quotaBytes = std::stoll(b);
            node.app->dbForTesting().peers().upsert(peer);
            return {{"ok", true}};
        }
        return {{"ok", false}};
    }
    if (verb == "flush") {
        node.app->dbForTesting().database().flushPending();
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
    StorageConfig config;
    config.root = std::move(folder);
    config.port = 0;
    node.app = co_await StorageApp::bootstrap(config, [&node](NodeEvent e) { std::visit(node.events, e); });
    // Signals are caught before the first line tells the caller we are up.
    asio::posix::stream_descriptor input(executor, ::dup(STDIN_FILENO));
    asio::signal_set signals(executor, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) input.close();
    });
    co_await node.app->start(false);
    say({{"port", node.app->serverForTesting().port()}, {"storage_pubkey", node.app->keysForTesting().publicKeyString()}});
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
            line == "relayhealth" || line.starts_with("relay ") || line.starts_with("relayport ")) {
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
                co_await node.app->stopListening();
            else
                co_await node.app->start(false);
            answer = {{"port", node.app->serverForTesting().port()}, {"listening", node.app->serverForTesting().listening()}};
        }
        say(answer);
    }
    signals.cancel();
    if (node.relay) co_await node.relay->stop();
    co_await node.app->shutdown();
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
    test::ScopedFakeDnsSd silentLan;  // a test node never announces itself on a real network
    asio::io_context io(1);  // one thread runs the loop, as in the node
    bool failed = true;
    spawnNode(io, argv[1], failed);
    io.run();
    return failed ? 1 : 0;
}
