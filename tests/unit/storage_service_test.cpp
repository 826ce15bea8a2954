#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "node/storage_app.h"
#include "pairing/pairing_manager.h"
#include "services/app_settings.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/fake_dns_sd.h"
#include "support/test_support.h"
#include "transport/ryx_server.h"
#include "util/errors.h"

using namespace vex;
using vex::test::ScopedEnv;
using vex::test::TempDir;
using vex::test::freePort;

namespace {

class StorageServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
        service.addListener([this] { ++notifications; });
    }
    void TearDown() override { test::run(io, service.shutdownGracefully()); }

    // A configured store on a free port, then init: a running node.
    void startConfigured() {
        AppSettings::save(prefs, (dir.path() / "data").string(), true, freePort());
        std::filesystem::create_directories(dir.path() / "data");
        test::run(io, service.init());
        ASSERT_EQ(service.phase, StorageUiPhase::ready) << service.errorMessage.value_or("");
        notifications = 0;
    }

    asio::io_context io;
    TempDir dir;
    ScopedEnv noHarness{"VEX_STORAGE_TEST", nullptr};
    ScopedEnv noRelay{"RYX_STORAGE_NODE_ID", nullptr};
    test::ScopedFakeDnsSd lan;
    PreferencesStore prefs{dir.path() / "settings.json"};
    StorageService service{prefs};
    int notifications = 0;
};

}  // namespace

TEST_F(StorageServiceTest, EmptyStoreGoesToOnboardingWithOneNotification) {
    test::run(io, service.init());
    EXPECT_EQ(service.phase, StorageUiPhase::onboarding);
    EXPECT_EQ(notifications, 1);
    // Everything answers without a node.
    EXPECT_TRUE(service.listPeers().empty());
    EXPECT_TRUE(service.listAudit().empty());
    EXPECT_TRUE(service.listStoredBlobs().empty());
    EXPECT_TRUE(service.pendingPairRequests().empty());
    EXPECT_EQ(service.globalUsage().bytes, 0);
    EXPECT_EQ(service.peerUsage("x").files, 0);
    EXPECT_FALSE(service.peerLastAccess("x"));
    EXPECT_FALSE(service.fingerprint());
    EXPECT_FALSE(service.storagePubkey());
    EXPECT_EQ(service.listenPort(), 7345);
    EXPECT_FALSE(service.pairingPayloadJson({}));
    EXPECT_THROW(service.issuePairingCode(), StateError);
}

TEST_F(StorageServiceTest, InitFailureIsShownAsErrorPhase) {
    // The storage folder is a file: the database cannot be opened there.
    auto file = dir.path() / "not-a-folder";
    std::ofstream(file) << "x";
    AppSettings::save(prefs, file.string(), true, freePort());
    test::run(io, service.init());
    EXPECT_EQ(service.phase, StorageUiPhase::error);
    ASSERT_TRUE(service.errorMessage);
    EXPECT_FALSE(service.errorMessage->empty());
    EXPECT_EQ(service.app(), nullptr);
}

TEST_F(StorageServiceTest, CompleteOnboardingStoresTheDefaultPort) {
    AppSettings::updatePort(prefs, 9999);
    const auto folder = (dir.path() / "new" / "data").string();
    test::run(io, service.completeOnboarding(folder, false));
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(service.settings.port, 7345);
    EXPECT_EQ(service.settings.allowedRoot, folder);
    EXPECT_FALSE(service.settings.localOnly);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    if (service.phase == StorageUiPhase::ready) {
        EXPECT_TRUE(service.showPairingAfterOnboarding);
        EXPECT_TRUE(service.serverRunning);
    } else {
        // Port 7345 is taken on this machine: the failure is shown, the settings stay.
        EXPECT_EQ(service.phase, StorageUiPhase::error);
    }
}

TEST_F(StorageServiceTest, UpdatePortChecksTheRangeFirst) {
    for (int bad : {1023, 65536, 0, -1}) {
        EXPECT_THROW(test::run(io, service.updatePort(bad)), ArgumentError) << bad;
    }
    // No folder known yet: nothing is stored and nobody is told.
    for (int good : {1024, 65535}) test::run(io, service.updatePort(good));
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(AppSettings::load(prefs).port, 7345);
}

TEST_F(StorageServiceTest, UpdatePortRebuildsTheNode) {
    startConfigured();
    const int port = freePort();
    test::run(io, service.updatePort(port));
    EXPECT_EQ(service.listenPort(), port);
    EXPECT_EQ(AppSettings::load(prefs).port, port);
    EXPECT_TRUE(service.serverRunning);
    EXPECT_EQ(notifications, 1);
}

TEST_F(StorageServiceTest, SetLocalOnlyWithTheCurrentValueDoesNothing) {
    startConfigured();
    StorageApp* before = service.app();
    test::run(io, service.setLocalOnly(true));
    EXPECT_EQ(service.app(), before);
    EXPECT_EQ(notifications, 0);
    test::run(io, service.setLocalOnly(false));
    EXPECT_NE(service.app(), nullptr);
    EXPECT_FALSE(service.settings.localOnly);
    EXPECT_EQ(notifications, 1);
}

TEST_F(StorageServiceTest, PairingPinRuleAndItsEffectOnTheRunningNode) {
    startConfigured();
    for (const char* bad : {"1234567", "12345678a", "1234567890123", "１２３４５６７８", ""}) {
        try {
            test::run(io, service.setPairingPin(bad));
            ADD_FAILURE() << bad;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "PIN должен содержать 8–12 цифр");
        }
    }
    EXPECT_FALSE(AppSettings::load(prefs).pinHash);

    test::run(io, service.setOpenPairing(true));
    EXPECT_TRUE(service.app()->pairing().openPairing);
    for (const char* good : {"12345678", "123456789012"}) {
        test::run(io, service.setPairingPin(good));
        EXPECT_TRUE(service.settings.pinEnabled);
        EXPECT_FALSE(service.settings.openPairing);
        EXPECT_FALSE(service.app()->pairing().openPairing);
        EXPECT_TRUE(service.app()->pairing().pinEnabled());
        ASSERT_TRUE(service.settings.pinSalt);
        EXPECT_EQ(service.settings.pinSalt->size(), 32u);
        EXPECT_EQ(*service.settings.pinHash, PairingManager::derivePinHash(*service.settings.pinSalt, good));
    }
    test::run(io, service.disablePairingPin());
    EXPECT_FALSE(service.app()->pairing().pinEnabled());
    EXPECT_TRUE(service.settings.pinHash);  // kept
}

TEST_F(StorageServiceTest, ActiveCodeClearsAtItsExactExpirySecond) {
    startConfigured();
    std::int64_t now = 0;
    service.clock = [&] { return now; };
    PairCode code = service.issuePairingCode();
    EXPECT_EQ(notifications, 1);
    now = code.expiresAt - 1;
    service.clearExpiredPairCode();
    EXPECT_TRUE(service.activePairCode);
    now = code.expiresAt;
    service.clearExpiredPairCode();
    EXPECT_FALSE(service.activePairCode);
    EXPECT_EQ(notifications, 2);
}

TEST_F(StorageServiceTest, PayloadCarriesTheNodeAndTheActiveCode) {
    startConfigured();
    EXPECT_FALSE(service.pairingPayloadJson({"192.168.1.5"}));
    PairCode code = service.issuePairingCode();
    auto withSecret = service.pairingPayloadJson({"192.168.1.5"});
    auto withoutSecret = service.pairingPayloadJson({}, false);
    ASSERT_TRUE(withSecret && withoutSecret);
    EXPECT_NE(withSecret->find("\"qr_secret\":\"" + code.qrSecret + "\""), std::string::npos);
    EXPECT_EQ(withoutSecret->find("qr_secret"), std::string::npos);
    EXPECT_NE(withSecret->find("\"storage_pubkey\":\"" + *service.storagePubkey() + "\""), std::string::npos);
    EXPECT_NE(withSecret->find("\"lan\":[\"192.168.1.5\"],\"port\":" + std::to_string(service.listenPort()) +
                               ",\"mdns\":true}"),
              std::string::npos);
    // Stopping the server drops the code.
    test::run(io, service.toggleServer());
    EXPECT_FALSE(service.serverRunning);
    EXPECT_FALSE(service.activePairCode);
    test::run(io, service.toggleServer());
    EXPECT_TRUE(service.serverRunning);
}

TEST_F(StorageServiceTest, RevokeWithAndWithoutWipe) {
    startConfigured();
    MetaDb& db = service.app()->db();
    const std::string hash(64, 'b');
    for (const char* user : {"keep", "wipe"}) {
        db.upsertPeer(Peer{user, "ed25519:x", "phone", 1, 0, false});
        db.insertBlob(user, hash, 3, 1);
        std::filesystem::create_directories(service.app()->blobStore().rootAbs() / "users" / user);
    }
    test::run(io, service.revokePeer("keep", false));
    test::run(io, service.revokePeer("wipe", true));
    EXPECT_EQ(notifications, 2);
    EXPECT_TRUE(service.listPeers().empty());
    EXPECT_TRUE(db.statBlob("keep", hash));
    EXPECT_FALSE(db.statBlob("wipe", hash));
    EXPECT_TRUE(std::filesystem::exists(service.app()->blobStore().rootAbs() / "users" / "keep"));
    EXPECT_FALSE(std::filesystem::exists(service.app()->blobStore().rootAbs() / "users" / "wipe"));
    auto audit = service.listAudit();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].detail, "ui+wipe");
    EXPECT_EQ(audit[1].detail, "ui");
    EXPECT_EQ(audit[1].op, "REVOKE");
}

TEST_F(StorageServiceTest, ResetOnboardingKeepsTheData) {
    startConfigured();
    test::run(io, service.resetOnboarding());
    EXPECT_EQ(service.phase, StorageUiPhase::onboarding);
    EXPECT_EQ(service.app(), nullptr);
    EXPECT_FALSE(AppSettings::load(prefs).isConfigured());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "meta.db.enc"));
}

TEST(StorageServiceInfo, DefaultStoragePathAndAddresses) {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(StorageService::defaultStoragePath(), "/srv/xdg/vex-storage/storage-app/data");
    for (const auto& a : StorageService::localAddresses()) {
        EXPECT_NE(a, "127.0.0.1");
        EXPECT_NE(a, "::1");
        EXPECT_NE(a.rfind("fe80", 0), 0u) << a;
    }
}
