/*
 * Takes StorageApp through bootstrap, start, stopListening and shutdown and checks what can be
 * seen from outside at each stage: the loopback port, the collection schedule, the LAN
 * announcement, the relay and registry objects, and the files left on disk. The fixture owns one
 * io_context that the test pumps by hand, so coroutines spawned on it advance only while
 * test::run, poll or run_one is executing. Environment variables are unset and the keychain and
 * DNS-SD are replaced for each test, which keeps the host's own settings out of the results. Two
 * cases hold a blob's address lock by hand to freeze a wipe halfway and look at the state in
 * between.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "net/ryx_discovery_register.h"
#include "net/ryx_relay_agent.h"
#include "node/storage_app.h"
#include "pairing/storage_keys.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/fake_dns_sd.h"
#include "support/test_support.h"
#include "transport/ryx_server.h"

using namespace vex;
using vex::test::ScopedEnv;
using vex::test::TempDir;

namespace {

// A blocking connect that needs no turn of the io_context: the kernel completes the handshake from
// the listen backlog. True therefore means that a listening socket exists on the port, not that
// the server has accepted or answered anything.
bool acceptsConnections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class StorageAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache is reset after the keychain is swapped, because keys cached by an earlier test
        // would otherwise outlive the keychain they came from.
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
    }
    // Port 0 lets the system pick a free port, so tests read the real number from the server after
    // start. The root is the fixture's folder, which means that two apps built from this in one
    // test see the same data.
    StorageConfig configFor(uint16_t port = 0) {
        StorageConfig c;
        c.root = dir.str();
        c.port = port;
        return c;
    }
    asio::io_context io;
    TempDir dir;
    // A null value unsets the variable for the life of the fixture. Tests that need a value put
    // another ScopedEnv on top in an inner scope.
    ScopedEnv noHarness{"VEX_STORAGE_TEST", nullptr};
    ScopedEnv noGcOnStart{"RYX_GC_ON_START", nullptr};
    ScopedEnv noInterval{"RYX_GC_INTERVAL_HOURS", nullptr};
    ScopedEnv noNodeId{"RYX_STORAGE_NODE_ID", nullptr};
    ScopedEnv noRelayUrl{"RYX_RELAY_URL", nullptr};
    ScopedEnv noDiscoveryUrl{"RYX_DISCOVERY_URL", nullptr};
    ScopedEnv noToken{"RYX_DISCOVERY_NODE_TOKEN", nullptr};
    test::ScopedFakeDnsSd lan;
};

}  // namespace

TEST_F(StorageAppTest, StartsStopsAndStartsAgainOnTheSamePort) {
    auto app = test::run(io, StorageApp::bootstrap(configFor()));
    EXPECT_FALSE(app->serverForTesting().listening());
    test::run(io, app->start(false));
    const int port = app->serverForTesting().port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(acceptsConnections(port));
    // The interval variable is unset here, so the default of 24 hours applies and start leaves a
    // schedule behind.
    EXPECT_TRUE(app->gcScheduled());

    test::run(io, app->stopListening());
    EXPECT_FALSE(app->gcScheduled());
    EXPECT_FALSE(app->serverForTesting().listening());
    EXPECT_EQ(app->serverForTesting().port(), 0);  // the configured port again

    // Paused nodes are started again on a fixed port.
    StorageConfig fixed = configFor(static_cast<uint16_t>(port));
    // Both apps use the same folder and the second wants the port number the first one had, so the
    // first is shut down before the second is built.
    test::run(io, app->shutdown());
    auto again = test::run(io, StorageApp::bootstrap(fixed));
    test::run(io, again->start(false));
    // Stopping and starting one app again on a fixed number shows that the listener gives the port
    // up completely and can bind it a second time.
    test::run(io, again->stopListening());
    test::run(io, again->start(false));
    EXPECT_EQ(again->serverForTesting().port(), port);
    EXPECT_TRUE(acceptsConnections(port));
    test::run(io, again->shutdown());
}

TEST_F(StorageAppTest, BindFailureLeavesNoSchedule) {
    auto first = test::run(io, StorageApp::bootstrap(configFor()));
    test::run(io, first->start(false));
    // A folder of its own for the second app, so that the port is the one thing the two compete
    // for.
    TempDir other;
    StorageConfig c;
    c.root = other.str();
    c.port = first->serverForTesting().port();
    auto second = test::run(io, StorageApp::bootstrap(c));
    // The bind error has to reach the caller of start. The checks after it show that the failed
    // start left neither a timer nor a listener, and shutdown still has to complete on such an
    // app.
    EXPECT_THROW(test::run(io, second->start(false)), boost::system::system_error);
    EXPECT_FALSE(second->gcScheduled());
    EXPECT_FALSE(second->serverForTesting().listening());
    test::run(io, second->shutdown());
    test::run(io, first->shutdown());
}

TEST_F(StorageAppTest, ShutdownLeavesOnlyTheEncryptedDatabase) {
    auto app = test::run(io, StorageApp::bootstrap(configFor()));
    test::run(io, app->start(false));
    // One audit row as a marker: finding exactly one after the reopen shows that the contents went
    // through the encrypted file and back.
    app->dbForTesting().audit().append(1, "PUT", std::string("u"), std::nullopt, 0, "ok");
    test::run(io, app->stopListening());
    test::run(io, app->shutdown());
    test::run(io, app->shutdown());  // a second shutdown is harmless
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "meta.db.enc"));
    // The -wal and -shm names are SQLite's side files. Recent pages can sit in the write-ahead
    // log, so its absence matters as much as that of meta.db itself.
    for (auto name : {"meta.db", "meta.db-wal", "meta.db-shm"})
        EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;

    // The same identity and data come back.
    auto reopened = test::run(io, StorageApp::bootstrap(configFor()));
    EXPECT_EQ(reopened->dbForTesting().audit().list().size(), 1u);
    test::run(io, reopened->shutdown());
}

TEST(StorageAppSchedule, ReadsTheIntervalFromTheEnvironment) {
    struct Case {
        const char* value;
        std::int64_t hours;
    };
    // The text must be a number as a whole: "12ab" gives the default 24, not 12. Zero and negative
    // numbers are valid values that pass through unchanged, and the schedule test below shows that
    // they turn the timer off.
    const Case cases[] = {{nullptr, 24}, {"", 24}, {"abc", 24}, {"12ab", 24}, {"6", 6}, {"0", 0}, {"-3", -3}};
    for (const auto& c : cases) {
        ScopedEnv env("RYX_GC_INTERVAL_HOURS", c.value);
        EXPECT_EQ(StorageApp::gcIntervalHours(), c.hours) << (c.value ? c.value : "(unset)");
    }
    // Unreadable text falls back to 0 for the age in days, unlike the interval, which falls back
    // to 24.
    ScopedEnv ttl("RYX_GC_TTL_DAYS", "x");
    EXPECT_EQ(StorageApp::gcTtlDays(), 0);
}

TEST_F(StorageAppTest, NoScheduleWithZeroOrNegativeInterval) {
    for (const char* v : {"0", "-1"}) {
        ScopedEnv env("RYX_GC_INTERVAL_HOURS", v);
        auto app = test::run(io, StorageApp::bootstrap(configFor()));
        test::run(io, app->start(false));
        EXPECT_FALSE(app->gcScheduled()) << v;
        test::run(io, app->shutdown());
    }
}

TEST_F(StorageAppTest, CollectsAtEveryStartOnlyWithTheExactValueOne) {
    const std::string hash(64, 'a');
    // Both passes open the same folder, so the row that "true" leaves behind is already in the
    // database when "1" begins.
    for (const char* v : {"true", "1"}) {
        ScopedEnv env("RYX_GC_ON_START", v);
        auto app = test::run(io, StorageApp::bootstrap(configFor()));
        app->dbForTesting().blobs().insert("u1", hash, 10, 100);
        app->dbForTesting().blobs().decrementRef("u1", hash);  // pending deletion
        test::run(io, app->start(false));
        // Let the run that start began (without waiting for it) finish.
        asio::steady_timer t(io, std::chrono::milliseconds(200));
        // The lambda's captures live in the closure, not in the coroutine frame. This works
        // because the temporary closure lasts until the end of the full expression, and test::run
        // has finished the coroutine by then.
        test::run(io, [&]() -> Task<void> { co_await t.async_wait(asio::use_awaitable); }());
        // For "1" the right side is false, so the row must be gone; for "true" it is true, so the
        // row must still be there.
        EXPECT_EQ(app->dbForTesting().blobs().stat("u1", hash).has_value(), std::string(v) != "1") << v;
        test::run(io, app->shutdown());
    }
}

TEST_F(StorageAppTest, AnnouncesTheBoundPortAndKeyOnTheLan) {
    auto app = test::run(io, StorageApp::bootstrap(configFor()));
    test::run(io, app->start(false));
    EXPECT_TRUE(app->mdnsActive());
    ASSERT_EQ(lan.log->descriptions.size(), 1u);
    const auto& d = lan.log->descriptions[0];
    EXPECT_EQ(d.instanceName, "storage-app");
    EXPECT_EQ(d.type, "_vex-ryx._tcp");
    EXPECT_EQ(d.port, app->serverForTesting().port());
    using Txt = std::vector<std::pair<std::string, std::string>>;
    // The key text has 52 characters, "ed25519:" and 44 of base64. The announced pk is the first
    // 48, which is the prefix and 40 base64 characters or 30 key bytes, so a listener can
    // recognise the key but not rebuild it.
    EXPECT_EQ(d.txt, (Txt{{"fp", app->keysForTesting().fingerprint()}, {"pk", app->keysForTesting().publicKeyString().substr(0, 48)}}));

    // The flags are already off when the components are stopped.
    std::vector<bool> flagsAtStop;
    // The hook samples the flag from inside the fake's stop call. A single false in the list
    // proves both that stop was called once and that the flag was cleared before it.
    lan.log->onCall = [&](const std::string& call) {
        if (call == "stop") flagsAtStop.push_back(app->mdnsActive());
    };
    test::run(io, app->stopListening());
    EXPECT_EQ(flagsAtStop, std::vector<bool>{false});
    EXPECT_FALSE(app->mdnsActive());
    // The hook refers to locals of this test, while the log belongs to the fixture and lives
    // longer, so it is removed before they go out of scope.
    lan.log->onCall = nullptr;
    test::run(io, app->shutdown());
}

TEST_F(StorageAppTest, ReachabilityFollowsTheRelaySettings) {
    const std::string relay = "https://127.0.0.1:" + std::to_string(test::freePort());
    const std::string registry = "https://127.0.0.1:" + std::to_string(test::freePort());
    const std::string token(40, 't');
    struct Case {
        const char* name;
        bool allowRelay;
        const char* nodeId;
        std::string relayUrl, discoveryUrl, token;
        bool refuseLan;
        bool relayCreated, relayActive, discoveryCreated;
    };
    // The last three columns are the expected results. A relay object appears where relaying is
    // allowed and a node id is set; an http address still creates it but leaves it inactive.
    // Discovery further needs a token and an accepted LAN announcement, which is why the last row
    // has an active relay and no discovery object.
    const Case cases[] = {
        {"no node id", true, nullptr, relay, registry, token, false, false, false, false},
        {"local network only", false, "node-1", relay, registry, token, false, false, false, false},
        {"relay without token", true, "node-1", relay, registry, "", false, true, true, false},
        // An unreachable relay still counts as started; the registry is unreachable too.
        {"everything, nothing answers", true, "node-1", relay, registry, token, false, true, true, true},
        {"http relay", true, "node-1", "http://127.0.0.1:1", registry, token, false, true, false, true},
        {"refused LAN announcement", true, "node-1", relay, registry, "", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv nodeId("RYX_STORAGE_NODE_ID", c.nodeId);
        ScopedEnv relayUrl("RYX_RELAY_URL", c.relayUrl.c_str());
        ScopedEnv discoveryUrl("RYX_DISCOVERY_URL", c.discoveryUrl.c_str());
        ScopedEnv nodeToken("RYX_DISCOVERY_NODE_TOKEN", c.token.c_str());
        // Assigned on each pass, so a refusal set for one case does not carry over to another.
        lan.log->refuse = c.refuseLan;
        TempDir root;
        StorageConfig config;
        config.root = root.str();
        auto app = test::run(io, StorageApp::bootstrap(config));
        test::run(io, app->start(c.allowRelay));
        EXPECT_TRUE(acceptsConnections(app->serverForTesting().port()));
        EXPECT_EQ(app->mdnsActive(), !c.refuseLan);
        EXPECT_EQ(app->relayForTesting() != nullptr, c.relayCreated);
        EXPECT_EQ(app->relayActive(), c.relayActive);
        EXPECT_EQ(app->discoveryForTesting() != nullptr, c.discoveryCreated);
        // The object may exist, but it counts as active only after a registration, and nothing
        // answers at the registry address.
        EXPECT_FALSE(app->discoveryActive());
        test::run(io, app->stopListening());
        // Stopping removes the relay and discovery objects themselves, not just their activity, so
        // a later start has to create them anew.
        EXPECT_FALSE(app->relayForTesting() || app->discoveryForTesting() || app->mdnsActive() || app->relayActive());
        test::run(io, app->shutdown());
    }
}

TEST_F(StorageAppTest, WipeTakesTheSameAddressLocksAsUploads) {
    std::vector<NodeEvent> events;
    auto app = test::run(io, StorageApp::bootstrap(configFor(), [&](NodeEvent e) { events.push_back(std::move(e)); }));
    const std::string hash(64, 'c');
    app->dbForTesting().peers().upsert(Peer{"phone", "ed25519:x", "p", 1, 0, false});
    app->dbForTesting().blobs().insert("phone", hash, 4, 1);
    std::filesystem::create_directories(dir.path() / "users" / "phone");

    // An upload of the same address holds its lock.
    auto held = test::run(io, app->blobStoreForTesting().addressLocks().acquire(BlobStore::lockKey("phone", hash)));
    bool done = false;
    asio::co_spawn(io, app->revokePeer("phone", true, "ui+wipe"), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    // An earlier test::run can leave the context stopped, and poll would then return without
    // running anything. After the restart, poll runs what is ready and comes back without
    // blocking, which takes the wipe exactly as far as the lock.
    io.restart();
    io.poll();
    EXPECT_FALSE(done);
    EXPECT_FALSE(app->dbForTesting().peers().isPairedIdentity("phone", "ed25519:x"));  // revoked at once
    EXPECT_TRUE(app->dbForTesting().blobs().stat("phone", hash));                  // the row waits for the lock

    held.release();
    // Stepping handler by handler ends the loop as soon as the wipe reports completion, whatever
    // else the context still holds.
    io.restart();
    while (!done) io.run_one();
    EXPECT_FALSE(app->dbForTesting().blobs().stat("phone", hash));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "users" / "phone"));
    ASSERT_EQ(events.size(), 1u);
    const auto* revoked = std::get_if<node_event::DeviceRevoked>(&events[0]);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->userUuid, "phone");
    EXPECT_TRUE(revoked->wiped);
    EXPECT_EQ(app->dbForTesting().audit().list().at(0).detail, "ui+wipe");
    test::run(io, app->shutdown());
}

// Quitting while a wipe waits for an upload's lock: the shutdown waits for
// the wipe, which finishes on an open database, and a revoke asked for after
// the shutdown began is refused instead of touching a closed one.
TEST_F(StorageAppTest, ShutdownWaitsForAWipeUnderWay) {
    auto app = test::run(io, StorageApp::bootstrap(configFor(), [](NodeEvent) {}));
    const std::string hash(64, 'd');
    app->dbForTesting().peers().upsert(Peer{"phone", "ed25519:x", "p", 1, 0, false});
    // The tablet is a paired device, so the StateError for it further down cannot be put down to
    // an unknown row.
    app->dbForTesting().peers().upsert(Peer{"tablet", "ed25519:y", "t", 1, 0, false});
    app->dbForTesting().blobs().insert("phone", hash, 4, 1);
    auto held = test::run(io, app->blobStoreForTesting().addressLocks().acquire(BlobStore::lockKey("phone", hash)));
    bool wiped = false, shutDown = false;
    asio::co_spawn(io, app->revokePeer("phone", true, "ui+wipe"), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        wiped = true;
    });
    // Spawned after the wipe, so that the wipe is already under way when the shutdown starts to
    // wait.
    asio::co_spawn(io, app->shutdown(), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        shutDown = true;
    });
    io.restart();
    io.poll();
    EXPECT_FALSE(wiped);
    EXPECT_FALSE(shutDown);
    // The phone's lock is still held at this point, so the refusal has to come at once, without
    // queueing behind the wipe.
    EXPECT_THROW(test::run(io, app->revokePeer("tablet", false, "ui")), StateError);

    held.release();
    io.restart();
    while (!shutDown) io.run_one();
    // Checked as soon as the shutdown has completed: the wipe must have ended by then.
    EXPECT_TRUE(wiped);
}
