// GCC 12 takes asio's coroutine frame allocator (aligned new, matching free)
// for a new/free mismatch wherever it sees both ends of a frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/dns_sd_platform.h"
#include "net/ryx_mdns_advertiser.h"
#include "support/test_support.h"

using namespace vex;
using vex::test::run;

namespace {

using Txt = std::vector<std::pair<std::string, std::string>>;

// The public key text of the key whose bytes are 0, 1, ..., 31.
const std::string kKeyText = "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kFingerprint = "00:01:02:03:04:05:06:07";

// What the fake platform was asked, in order, e.g. "create#1", "prepare#1".
struct Record {
    std::vector<std::string> calls;
    std::vector<DnsSdServiceDescription> descriptions;
    std::string refuse;                       // the step ("prepare", "start", "stop") that fails
    std::function<Task<void>()> whilePreparing;  // runs inside prepare
};

Task<void> step(std::shared_ptr<Record> record, std::string name, int id) {
    record->calls.push_back(name + "#" + std::to_string(id));
    if (name == "prepare" && record->whilePreparing) co_await record->whilePreparing();
    if (record->refuse == name) throw DnsSdError("refused at " + name);
}

class FakeAnnouncement : public DnsSdAnnouncement {
public:
    FakeAnnouncement(std::shared_ptr<Record> record, int id) : _record(std::move(record)), _id(id) {}
    Task<void> prepare() override { return step(_record, "prepare", _id); }
    Task<void> start() override { return step(_record, "start", _id); }
    Task<void> stop() override { return step(_record, "stop", _id); }

private:
    std::shared_ptr<Record> _record;
    int _id;
};

class FakePlatform : public DnsSdPlatform {
public:
    explicit FakePlatform(std::shared_ptr<Record> record) : _record(std::move(record)) {}
    std::unique_ptr<DnsSdAnnouncement> createAnnouncement(DnsSdServiceDescription description) override {
        const int id = static_cast<int>(_record->descriptions.size()) + 1;
        _record->descriptions.push_back(std::move(description));
        _record->calls.push_back("create#" + std::to_string(id));
        return std::make_unique<FakeAnnouncement>(_record, id);
    }

private:
    std::shared_ptr<Record> _record;
};

class RyxMdnsAdvertiserTest : public ::testing::Test {
protected:
    using Calls = std::vector<std::string>;

    asio::io_context io;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    RyxMdnsAdvertiser advertiser{std::make_unique<FakePlatform>(record)};

    void start(int port = 7345, std::string key = kKeyText) {
        run(io, advertiser.start(kFingerprint, port, std::move(key)));
    }
    void stop() { run(io, advertiser.stop()); }
};

TEST_F(RyxMdnsAdvertiserTest, AnnouncesTheServiceWithFingerprintThenKeyCutTo48Characters) {
    const struct {
        std::string key;
        std::string announced;
    } cases[] = {
        {kKeyText, "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"},  // 52 -> 48
        {kKeyText.substr(0, 49), kKeyText.substr(0, 48)},
        {kKeyText.substr(0, 48), kKeyText.substr(0, 48)},  // 48: whole
        {"ed25519:short", "ed25519:short"},
        {"", ""},
    };
    for (const auto& c : cases) {
        start(40123, c.key);
        const auto& d = record->descriptions.back();
        EXPECT_EQ(d.instanceName, "storage-app");
        EXPECT_EQ(d.type, "_vex-ryx._tcp");
        EXPECT_EQ(d.port, 40123);
        EXPECT_EQ(d.txt, (Txt{{"fp", kFingerprint}, {"pk", c.announced}})) << c.key;
    }
    EXPECT_EQ(kKeyText.size(), 52u);
    EXPECT_EQ(record->descriptions.back().txt[1].second.size(), 0u);
}

TEST_F(RyxMdnsAdvertiserTest, StartPreparesThenStartsAndStopWithdraws) {
    start();
    EXPECT_TRUE(advertiser.announcing());
    stop();
    EXPECT_FALSE(advertiser.announcing());
    EXPECT_EQ(record->calls, (Calls{"create#1", "prepare#1", "start#1", "stop#1"}));
}

TEST_F(RyxMdnsAdvertiserTest, SecondStartWithdrawsTheFirstAnnouncementBeforeRegistering) {
    start(7345);
    start(7346);
    EXPECT_EQ(record->calls,
              (Calls{"create#1", "prepare#1", "start#1", "stop#1", "create#2", "prepare#2", "start#2"}));
    EXPECT_EQ(record->descriptions.back().port, 7346);
    EXPECT_TRUE(advertiser.announcing());
}

TEST_F(RyxMdnsAdvertiserTest, StopWhenIdleContactsNothing) {
    stop();
    EXPECT_TRUE(record->calls.empty());
    start();
    stop();
    stop();
    EXPECT_EQ(record->calls, (Calls{"create#1", "prepare#1", "start#1", "stop#1"}));
}

TEST_F(RyxMdnsAdvertiserTest, RefusalFailsStartKeepsTheHandleUntilStop) {
    const struct {
        std::string refuse;
        Calls untilFailure;
    } cases[] = {
        {"prepare", {"create#1", "prepare#1"}},
        {"start", {"create#1", "prepare#1", "start#1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        record = std::make_shared<Record>();
        record->refuse = c.refuse;
        RyxMdnsAdvertiser local(std::make_unique<FakePlatform>(record));
        try {
            run(io, local.start(kFingerprint, 7345, kKeyText));
            ADD_FAILURE() << "start succeeded";
        } catch (const DnsSdError& e) {
            EXPECT_EQ(errorText(e), "DnsSdError: refused at " + c.refuse);
        }
        EXPECT_EQ(record->calls, c.untilFailure);
        EXPECT_TRUE(local.announcing());  // a handle whose start failed

        run(io, local.stop());
        EXPECT_FALSE(local.announcing());
        EXPECT_EQ(record->calls.back(), "stop#1");

        record->refuse.clear();
        run(io, local.start(kFingerprint, 7345, kKeyText));
        EXPECT_TRUE(local.announcing());
        EXPECT_EQ(record->calls.back(), "start#2");
    }
}

TEST_F(RyxMdnsAdvertiserTest, FailedStartIsWithdrawnByTheNextStart) {
    record->refuse = "start";
    EXPECT_THROW(start(), DnsSdError);
    record->refuse.clear();
    start();
    EXPECT_EQ(record->calls,
              (Calls{"create#1", "prepare#1", "start#1", "stop#1", "create#2", "prepare#2", "start#2"}));
}

TEST_F(RyxMdnsAdvertiserTest, ErrorsWhileStoppingAreSwallowed) {
    start();
    record->refuse = "stop";
    EXPECT_NO_THROW(stop());
    EXPECT_FALSE(advertiser.announcing());
    stop();
    EXPECT_EQ(record->calls.back(), "stop#1");
}

TEST_F(RyxMdnsAdvertiserTest, HandleIsHeldBeforeThePlatformPrepares) {
    bool heldWhilePreparing = false;
    record->whilePreparing = [&]() -> Task<void> {
        heldWhilePreparing = advertiser.announcing();
        co_return;
    };
    start();
    EXPECT_TRUE(heldWhilePreparing);
}

TEST_F(RyxMdnsAdvertiserTest, StopWhilePreparingWithdrawsAndTheStartFails) {
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    record->whilePreparing = [&]() -> Task<void> {
        boost::system::error_code ec;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    std::exception_ptr startError;
    bool startDone = false;
    asio::co_spawn(io, advertiser.start(kFingerprint, 7345, kKeyText), [&](std::exception_ptr e) {
        startError = e;
        startDone = true;
    });
    io.restart();
    while (record->calls.size() < 2) io.run_one();
    ASSERT_EQ(record->calls, (Calls{"create#1", "prepare#1"}));

    stop();
    EXPECT_FALSE(advertiser.announcing());
    gate.cancel();
    io.restart();
    while (!startDone) io.run_one();

    ASSERT_TRUE(startError);
    EXPECT_THROW(std::rethrow_exception(startError), StateError);
    EXPECT_EQ(record->calls, (Calls{"create#1", "prepare#1", "stop#1"}));  // never started
    EXPECT_FALSE(advertiser.announcing());
}

TEST_F(RyxMdnsAdvertiserTest, PortOutsideTheValidRangeIsRefusedBeforeThePlatformIsAsked) {
    for (int port : {0, -1, 65536, 100000}) {
        EXPECT_THROW(start(port), ArgumentError) << port;
    }
    EXPECT_TRUE(record->calls.empty());
    start(1);
    start(65535);
    EXPECT_EQ(record->descriptions.front().port, 1);
    EXPECT_EQ(record->descriptions.back().port, 65535);
}

TEST(RyxMdnsAdvertiserPlatform, FactoryReplacesTheSystemPlatformUntilReset) {
    asio::io_context io;
    auto record = std::make_shared<Record>();
    int made = 0;
    RyxMdnsAdvertiser::setPlatformFactory([&](asio::any_io_executor) {
        ++made;
        return std::make_unique<FakePlatform>(record);
    });
    RyxMdnsAdvertiser advertiser(RyxMdnsAdvertiser::makePlatform(io.get_executor()));
    run(io, advertiser.start(kFingerprint, 7345, kKeyText));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(record->calls.back(), "start#1");

    RyxMdnsAdvertiser::setPlatformFactory({});
    // The system platform connects lazily: making one contacts nothing.
    EXPECT_NE(RyxMdnsAdvertiser::makePlatform(io.get_executor()), nullptr);
    EXPECT_EQ(made, 1);
}

TEST(RyxMdnsAdvertiserPlatform, SystemPlatformWithoutADaemonRefusesWithAvahisText) {
    test::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vex-no-bus");
    asio::io_context io;
    RyxMdnsAdvertiser advertiser(makeSystemDnsSdPlatform(io.get_executor()));
    try {
        run(io, advertiser.start(kFingerprint, 7345, kKeyText));
        ADD_FAILURE() << "start succeeded";
    } catch (const DnsSdError& e) {
        EXPECT_EQ(std::string(e.what()), "Daemon not running");
    }
    EXPECT_TRUE(advertiser.announcing());
    run(io, advertiser.stop());
    EXPECT_FALSE(advertiser.announcing());
}

}  // namespace
