#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "node/storage_app.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "transport/ryx_server.h"

using namespace vex;
using vex::test::ScopedEnv;
using vex::test::TempDir;

namespace {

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
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
    }
    StorageConfig configFor(uint16_t port = 0) {
        StorageConfig c;
        c.root = dir.str();
        c.port = port;
        return c;
    }
    asio::io_context io;
    TempDir dir;
    ScopedEnv noHarness{"VEX_STORAGE_TEST", nullptr};
    ScopedEnv noGcOnStart{"RYX_GC_ON_START", nullptr};
    ScopedEnv noInterval{"RYX_GC_INTERVAL_HOURS", nullptr};
};

}  // namespace

TEST_F(StorageAppTest, StartsStopsAndStartsAgainOnTheSamePort) {
    auto app = test::run(io, StorageApp::bootstrap(configFor()));
    EXPECT_FALSE(app->server().listening());
    test::run(io, app->start(false));
    const int port = app->server().port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(acceptsConnections(port));
    EXPECT_TRUE(app->gcScheduled());

    test::run(io, app->stopListening());
    EXPECT_FALSE(app->gcScheduled());
    EXPECT_FALSE(app->server().listening());
    EXPECT_EQ(app->server().port(), 0);  // the configured port again

    // Paused nodes are started again on a fixed port.
    StorageConfig fixed = configFor(static_cast<uint16_t>(port));
    test::run(io, app->shutdown());
    auto again = test::run(io, StorageApp::bootstrap(fixed));
    test::run(io, again->start(false));
    test::run(io, again->stopListening());
    test::run(io, again->start(false));
    EXPECT_EQ(again->server().port(), port);
    EXPECT_TRUE(acceptsConnections(port));
    test::run(io, again->shutdown());
}

TEST_F(StorageAppTest, BindFailureLeavesNoSchedule) {
    auto first = test::run(io, StorageApp::bootstrap(configFor()));
    test::run(io, first->start(false));
    TempDir other;
    StorageConfig c;
    c.root = other.str();
    c.port = first->server().port();
    auto second = test::run(io, StorageApp::bootstrap(c));
    EXPECT_THROW(test::run(io, second->start(false)), boost::system::system_error);
    EXPECT_FALSE(second->gcScheduled());
    EXPECT_FALSE(second->server().listening());
    test::run(io, second->shutdown());
    test::run(io, first->shutdown());
}

TEST_F(StorageAppTest, ShutdownLeavesOnlyTheEncryptedDatabase) {
    auto app = test::run(io, StorageApp::bootstrap(configFor()));
    test::run(io, app->start(false));
    app->db().appendAudit(1, "PUT", std::string("u"), std::nullopt, 0, "ok");
    test::run(io, app->stopListening());
    test::run(io, app->shutdown());
    test::run(io, app->shutdown());  // a second shutdown is harmless
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "meta.db.enc"));
    for (auto name : {"meta.db", "meta.db-wal", "meta.db-shm"})
        EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;

    // The same identity and data come back.
    auto reopened = test::run(io, StorageApp::bootstrap(configFor()));
    EXPECT_EQ(reopened->db().listAudit().size(), 1u);
    test::run(io, reopened->shutdown());
}

TEST(StorageAppSchedule, ReadsTheIntervalFromTheEnvironment) {
    struct Case {
        const char* value;
        std::int64_t hours;
    };
    const Case cases[] = {{nullptr, 24}, {"", 24}, {"abc", 24}, {"12ab", 24}, {"6", 6}, {"0", 0}, {"-3", -3}};
    for (const auto& c : cases) {
        ScopedEnv env("RYX_GC_INTERVAL_HOURS", c.value);
        EXPECT_EQ(StorageApp::gcIntervalHours(), c.hours) << (c.value ? c.value : "(unset)");
    }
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
    for (const char* v : {"true", "1"}) {
        ScopedEnv env("RYX_GC_ON_START", v);
        auto app = test::run(io, StorageApp::bootstrap(configFor()));
        app->db().insertBlob("u1", hash, 10, 100);
        app->db().decrementRef("u1", hash);  // pending deletion
        test::run(io, app->start(false));
        // Let the run that start began (without waiting for it) finish.
        asio::steady_timer t(io, std::chrono::milliseconds(200));
        test::run(io, [&]() -> Task<void> { co_await t.async_wait(asio::use_awaitable); }());
        EXPECT_EQ(app->db().statBlob("u1", hash).has_value(), std::string(v) != "1") << v;
        test::run(io, app->shutdown());
    }
}
