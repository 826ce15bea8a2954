/*
 * Uses StorageService the way a screen does: settings go in through PreferencesStore, operations
 * run on an io_context pumped by the test, and results come back as return values, snapshots and
 * NodeEvents. Events are posted to the loop rather than delivered inside an operation, so the
 * fixture finishes the operation and then drains the loop before a test counts them. Data is
 * planted in the folder's database before init opens it, or sent over HTTP to the running node.
 * Some cases bind a port themselves to bring about the errors for a taken one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>

#include "pairing/pairing_manager.h"
#include "pairing/storage_keys.h"
#include "services/settings_file.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/fake_dns_sd.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "storage/folder_keys.h"
#include "storage/key_backup.h"

using namespace vex;
using vex::test::ScopedEnv;
using vex::test::TempDir;
using vex::test::freePort;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// One request to the node over loopback, as a phone would send it.
Task<HttpAnswer> httpRequest(int port, http::verb method, std::string target, std::string body) {
    // Client and node share one io_context and one thread: while test::run waits for this
    // coroutine, it also runs the server that answers it.
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)),
        asio::use_awaitable);
    // The 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Works out Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return HttpAnswer{res.result_int(), res.body()};
}

// Makes a new key pair on every call. A phone that asks again is therefore modelled by sending the
// same string twice, not by calling this twice. Without a QR secret the field is left out, and
// such a request waits for the user (202) instead of being admitted at once (200).
std::string pairBody(const std::string& code, const std::optional<std::string>& qrSecret, const std::string& nodeId,
                     const std::string& name) {
    const auto keys = crypto::ed25519Generate();
    boost::json::object body;
    body["code"] = code;
    if (qrSecret) body["qr_secret"] = *qrSecret;
    body["peer_pubkey"] = StorageKeys::publicKeyText(keys.publicKey);
    body["node_id"] = nodeId;
    body["name"] = name;
    return boost::json::serialize(body);
}

class StorageServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
        // Subscribed before init, so the very first phase change is recorded too.
        service.subscribe([this](const NodeEvent& e) { events.push_back(e); });
    }
    // Also runs after tests that have shut down already or had no node, so the call has to cope
    // with both.
    void TearDown() override { run(service.shutdownGracefully()); }

    // Runs the operation, then lets the events it posted arrive.
    void run(Task<void> task) {
        test::run(io, std::move(task));
        // Not reached when the operation throws. Tests that expect an exception and then count
        // events call settle() themselves.
        settle();
    }
    void settle() {
        // A finished run leaves the context stopped, and poll would do nothing without the
        // restart. Poll runs the handlers that are ready and does not wait for timers or sockets.
        io.restart();
        io.poll();
    }

    // A subfolder that does not exist until a test creates it. The settings file lies beside it,
    // outside the data folder.
    std::filesystem::path root() const { return dir.path() / "data"; }

    // A configured store on a free port, then init: a running node.
    void startConfigured() {
        // The true is the local-only setting; the test of setLocalOnly relies on it being the
        // current value.
        test::saveOnboarded(prefs, root().string(), true, freePort());
        std::filesystem::create_directories(root());
        run(service.init());
        ASSERT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
        // Drops what init announced, so that a test counts the events of its own operations alone.
        events.clear();
    }

    // Writes straight into the folder's database before any node opens it
    // (with the identity that a folder with a database always has).
    void seed(const std::function<void(MetaDb&)>& fill) {
        std::filesystem::create_directories(root());
        test::run(io, StorageKeys::loadOrCreate(root().string()));
        auto db = test::run(io, MetaDb::open(root().string()));
        fill(*db);
        // Closed before the service starts, because the node opens the same folder in init.
        test::run(io, db->database().close());
    }

    // One paired phone with one blob, through the running node's own parts.
    void seedPeerThroughTheNode() {
        // Needs a code issued beforehand, since the optional is read without a check.
        const std::string code = service.activePairCode()->code;
        const std::string body = pairBody(code, service.activePairCode()->qrSecret, "phone-k", "K");
        const auto answer = test::run(io, httpRequest(service.listenPort(), http::verb::post, "/ryx/pair", body));
        ASSERT_EQ(answer.status, 200) << answer.body;
        const std::string blob = "ciphertext";
        // A blob lies two levels down, in folders named after the first and second pair of hash
        // digits: abcd... is stored as ab/cd/abcd.... Only the file is written here, with no
        // database row, so a later count of it has to come from the folder itself.
        const auto blobRoot = root() / "users" / "phone-k" / "blobs";
        const std::string hash = crypto::sha256Hex(asBytes(blob));
        std::filesystem::create_directories(blobRoot / hash.substr(0, 2) / hash.substr(2, 2));
        files::writeFileSynced(blobRoot / hash.substr(0, 2) / hash.substr(2, 2) / hash, asBytes(blob));
    }

    // What the old listeners heard: one per notifying operation.
    int notifications() const {
        return count<node_event::PhaseChanged>() + count<node_event::StateChanged>();
    }
    template <class E>
    int count() const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [](const NodeEvent& e) { return std::holds_alternative<E>(e); }));
    }
    template <class E>
    std::vector<E> all() const {
        std::vector<E> out;
        for (const auto& e : events)
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        // Copies, so the result stays valid after events.clear().
        return out;
    }

    // Declaration order matters: the service takes the executor from io and the settings from
    // prefs, and prefs needs the path from dir. The environment and the fake DNS-SD are in place
    // before the service is built, and since destruction runs in reverse, io goes last.
    asio::io_context io;
    TempDir dir;
    ScopedEnv noHarness{"VEX_STORAGE_TEST", nullptr};
    ScopedEnv noRelay{"RYX_STORAGE_NODE_ID", nullptr};
    test::ScopedFakeDnsSd lan;
    PreferencesStore prefs{dir.path() / "settings.json"};
    StorageService service{prefs, io.get_executor()};
    std::vector<NodeEvent> events;
};


}  // namespace

TEST_F(StorageServiceTest, EmptyStoreGoesToOnboardingWithOneNotification) {
    run(service.init());
    EXPECT_EQ(service.phase(), StorageUiPhase::onboarding);
    EXPECT_EQ(notifications(), 1);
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
    // With no node and nothing stored, the port shown is the default from the settings.
    EXPECT_EQ(service.listenPort(), 7345);
    EXPECT_FALSE(service.pairingPayloadJson({}));
    EXPECT_THROW(service.issuePairingCode(), StateError);
}

TEST_F(StorageServiceTest, InitFailureIsShownAsErrorPhase) {
    // The storage folder is a file: the database cannot be opened there.
    auto file = dir.path() / "not-a-folder";
    std::ofstream(file) << "x";
    test::saveOnboarded(prefs, file.string(), true, freePort());
    run(service.init());
    EXPECT_EQ(service.phase(), StorageUiPhase::error);
    ASSERT_TRUE(service.errorMessage());
    EXPECT_FALSE(service.errorMessage()->empty());
    // A node that failed to open is not kept in a half-built state.
    EXPECT_FALSE(service.hasNode());
}

TEST_F(StorageServiceTest, AFolderWithoutItsKeysComesBackFromABackupOrByRecovery) {
    startConfigured();
    // seedPeerThroughTheNode pairs with the active code, so one has to be issued first.
    service.issuePairingCode();
    // Kept as a copy to compare with later: the import must bring this key back, and the recovery
    // must not.
    const std::string publicKey = *service.storagePubkey();
    seedPeerThroughTheNode();
    const auto backup = dir.path() / "keys.backup";
    run(service.exportKeys(backup.string(), "pass phrase"));
    EXPECT_THROW(run(service.exportKeys(backup.string(), "pass phrase")), StateError);  // never over a file
    run(service.shutdownGracefully());

    // A reset keyring: the error phase says so, and only then do import and recovery run.
    test::installMemoryKeychain();
    run(service.init());
    ASSERT_EQ(service.phase(), StorageUiPhase::error);
    EXPECT_EQ(service.errorKeyProblem(), KeyProblem::KeysMissing);
    EXPECT_TRUE(service.snapshot().keysUnavailable);
    EXPECT_EQ(service.errorMessage(), keyProblemText(KeyProblem::KeysMissing).russian());
    EXPECT_THROW(run(service.importKeys(backup.string(), "wrong")), KeyBackupError);
    // A wrong passphrase leaves the service in the error phase, from which the right one can still
    // be tried.
    EXPECT_EQ(service.phase(), StorageUiPhase::error);
    // The import brings the node up by itself; there is no second init. With the old keys back,
    // both the identity and the paired phone return.
    run(service.importKeys(backup.string(), "pass phrase"));
    ASSERT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
    EXPECT_EQ(service.storagePubkey(), publicKey);
    EXPECT_EQ(service.listPeers().size(), 1u);
    EXPECT_FALSE(service.snapshot().keysUnavailable);
    EXPECT_THROW(test::run(io, service.recoverFolder()), StateError);  // a node runs
    run(service.shutdownGracefully());

    test::installMemoryKeychain();
    run(service.init());
    ASSERT_EQ(service.phase(), StorageUiPhase::error);
    const std::string report = test::run(io, service.recoverFolder());
    EXPECT_NE(report.find("для устройств: 1."), std::string::npos) << report;
    ASSERT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
    // Recovery gives up what needed the lost keys and keeps the files. The node has a new identity
    // and no paired devices, yet the one blob written to disk still counts for phone-k.
    EXPECT_NE(service.storagePubkey(), publicKey);
    EXPECT_TRUE(service.listPeers().empty());
    EXPECT_EQ(service.peerUsage("phone-k").files, 1);
}

TEST_F(StorageServiceTest, CompleteOnboardingStoresTheDefaultPort) {
    // A different port stored earlier, to show that onboarding overwrites it with 7345.
    prefs.setInt(prefkeys::port, 9999);
    const auto folder = (dir.path() / "new" / "data").string();
    run(service.completeOnboarding(folder, false));
    EXPECT_EQ(notifications(), 2);
    EXPECT_EQ(service.settings().port, 7345);
    EXPECT_EQ(service.settings().allowedRoot, folder);
    EXPECT_FALSE(service.settings().localOnly);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    if (service.phase() == StorageUiPhase::ready) {
        EXPECT_TRUE(service.showPairingAfterOnboarding());
        EXPECT_TRUE(service.serverRunning());
    } else {
        // Port 7345 is taken on this machine: the failure is shown, the settings stay.
        EXPECT_EQ(service.phase(), StorageUiPhase::error);
    }
}

TEST_F(StorageServiceTest, UpdatePortChecksTheRangeFirst) {
    // The closest values outside the range on both sides, together with zero and a negative
    // number. The range itself is 1024 to 65535 with both ends included, as the next loop shows.
    for (int bad : {1023, 65536, 0, -1}) {
        EXPECT_THROW(run(service.updatePort(bad)), ArgumentError) << bad;
    }
    // No folder known yet: nothing is stored and nobody is told.
    for (int good : {1024, 65535}) run(service.updatePort(good));
    EXPECT_EQ(notifications(), 0);
    EXPECT_EQ(loadSettings(prefs).port, 7345);
}

// Declared ahead of its use; the definition stands further down beside PortHolder.
bool acceptsConnections(asio::io_context& io, int port);

TEST_F(StorageServiceTest, UpdatePortMovesOnlyTheListener) {
    startConfigured();
    const int old = service.listenPort();
    const int port = freePort();
    run(service.updatePort(port));
    EXPECT_EQ(service.listenPort(), port);
    EXPECT_EQ(loadSettings(prefs).port, port);
    EXPECT_TRUE(service.serverRunning());
    EXPECT_EQ(notifications(), 1);
    EXPECT_TRUE(acceptsConnections(io, port));
    // The old port has to refuse connections, which shows that the listener was moved and not
    // merely joined by a second one.
    EXPECT_FALSE(acceptsConnections(io, old));
    // The node was not rebuilt: its server never stopped.
    EXPECT_EQ(count<node_event::ServerStopped>(), 0);
    const auto started = all<node_event::ServerStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].port, port);
}

TEST_F(StorageServiceTest, SetLocalOnlyTouchesOnlyTheRelayAndNothingForTheCurrentValue) {
    startConfigured();
    // The fixture saved true already, so this call changes nothing and must stay silent. The
    // events are not cleared afterwards, so the count of 1 at the end belongs entirely to the
    // second call.
    run(service.setLocalOnly(true));
    EXPECT_EQ(count<node_event::ServerStopped>() + count<node_event::ServerStarted>(), 0);  // not rebuilt
    EXPECT_EQ(notifications(), 0);
    run(service.setLocalOnly(false));
    EXPECT_TRUE(service.hasNode());
    EXPECT_TRUE(service.serverRunning());
    // The server goes on: neither stopped nor started again.
    EXPECT_EQ(count<node_event::ServerStopped>() + count<node_event::ServerStarted>(), 0);
    EXPECT_FALSE(service.settings().localOnly);
    EXPECT_EQ(notifications(), 1);
}

TEST_F(StorageServiceTest, PairingPinRuleAndItsEffectOnTheRunningNode) {
    startConfigured();
    // Seven and thirteen digits lie just outside the limits of 8 and 12. The full-width digits
    // look like a correct PIN of eight but are not ASCII, so a check that accepts any Unicode
    // digit would let them through.
    for (const char* bad : {"1234567", "12345678a", "1234567890123", "１２３４５６７８", ""}) {
        try {
            run(service.setPairingPin(bad));
            ADD_FAILURE() << bad;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "PIN должен содержать 8–12 цифр");
        }
    }
    EXPECT_FALSE(loadSettings(prefs).pinHash);

    // Open pairing is switched on first so that setting a PIN has something to turn off: the two
    // exclude each other, and the PIN wins.
    run(service.setOpenPairing(true));
    EXPECT_TRUE(service.snapshot().pairingOpen);
    for (const char* good : {"12345678", "123456789012"}) {
        run(service.setPairingPin(good));
        EXPECT_TRUE(service.settings().pinEnabled);
        EXPECT_FALSE(service.settings().openPairing);
        EXPECT_FALSE(service.snapshot().pairingOpen);
        EXPECT_TRUE(service.snapshot().pairingPinEnabled);
        ASSERT_TRUE(service.settings().pinSalt);
        EXPECT_EQ(service.settings().pinSalt->size(), 32u);
        // Derived again from the stored salt and the PIN, which ties the two stored values
        // together without fixing either of them.
        EXPECT_EQ(*service.settings().pinHash, PairingManager::derivePinHash(*service.settings().pinSalt, good));
    }
    run(service.disablePairingPin());
    EXPECT_FALSE(service.snapshot().pairingPinEnabled);
    // Switching the PIN off changes the flag and leaves the hash in the settings.
    EXPECT_TRUE(service.settings().pinHash);  // kept
}

TEST_F(StorageServiceTest, ActiveCodeClearsAtItsExactExpirySecond) {
    startConfigured();
    std::int64_t now = 0;
    // The service now reads its seconds from this variable, so the test moves to the expiry by
    // assignment instead of waiting.
    service.setClock([&] { return now; });
    PairCode code = service.issuePairingCode();
    // Issuing is a plain call rather than a task, so the event it posted has to be let through by
    // hand.
    settle();
    EXPECT_EQ(notifications(), 1);
    // The code is valid up to but not including expiresAt: one second earlier it stays, and at
    // that very second it goes.
    now = code.expiresAt - 1;
    service.clearExpiredPairCode();
    EXPECT_TRUE(service.activePairCode());
    now = code.expiresAt;
    service.clearExpiredPairCode();
    EXPECT_FALSE(service.activePairCode());
    settle();
    // One notification for issuing and one for clearing. The check made a second too early must
    // not add a third.
    EXPECT_EQ(notifications(), 2);
}

TEST_F(StorageServiceTest, PayloadCarriesTheNodeAndTheActiveCode) {
    startConfigured();
    // A running node is not enough: without an active code there is no payload to show.
    EXPECT_FALSE(service.pairingPayloadJson({"192.168.1.5"}));
    PairCode code = service.issuePairingCode();
    auto withSecret = service.pairingPayloadJson({"192.168.1.5"});
    auto withoutSecret = service.pairingPayloadJson({}, false);
    ASSERT_TRUE(withSecret && withoutSecret);
    EXPECT_NE(withSecret->find("\"qr_secret\":\"" + code.qrSecret + "\""), std::string::npos);
    EXPECT_EQ(withoutSecret->find("qr_secret"), std::string::npos);
    EXPECT_NE(withSecret->find("\"storage_pubkey\":\"" + *service.storagePubkey() + "\""), std::string::npos);
    // Compares a whole piece of the text, closing brace included, so it also fixes the order of
    // the last fields and that nothing follows them.
    EXPECT_NE(withSecret->find("\"lan\":[\"192.168.1.5\"],\"port\":" + std::to_string(service.listenPort()) +
                               ",\"mdns\":true}"),
              std::string::npos);
    // Stopping the server drops the code.
    run(service.toggleServer());
    EXPECT_FALSE(service.serverRunning());
    EXPECT_FALSE(service.activePairCode());
    run(service.toggleServer());
    EXPECT_TRUE(service.serverRunning());
}

TEST_F(StorageServiceTest, RevokeWithAndWithoutWipe) {
    const std::string hash(64, 'b');
    seed([&](MetaDb& db) {
        // Both users hold the same hash. Rows and folders belong to a user, so wiping one must
        // leave the other's copy of that address alone.
        for (const char* user : {"keep", "wipe"}) {
            db.peers().upsert(Peer{user, "ed25519:x", "phone", 1, 0, false});
            db.blobs().insert(user, hash, 3, 1);
            std::filesystem::create_directories(root() / "users" / user);
        }
    });
    startConfigured();
    run(service.revokePeer("keep", false));
    run(service.revokePeer("wipe", true));
    const auto revoked = all<node_event::DeviceRevoked>();
    ASSERT_EQ(revoked.size(), 2u);
    EXPECT_EQ(revoked[0].userUuid, "keep");
    EXPECT_FALSE(revoked[0].wiped);
    EXPECT_EQ(revoked[1].userUuid, "wipe");
    EXPECT_TRUE(revoked[1].wiped);
    // Revoked devices leave the list with or without a wipe; the wipe decides about their data
    // alone.
    EXPECT_TRUE(service.listPeers().empty());
    const auto blobs = service.listStoredBlobs();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].userUuid, "keep");
    EXPECT_EQ(blobs[0].hash, hash);
    EXPECT_TRUE(std::filesystem::exists(root() / "users" / "keep"));
    EXPECT_FALSE(std::filesystem::exists(root() / "users" / "wipe"));
    auto audit = service.listAudit();
    ASSERT_EQ(audit.size(), 2u);
    // Newest first: "wipe" was revoked second and stands at index 0. The suffix in the detail
    // tells the two kinds of revocation apart.
    EXPECT_EQ(audit[0].detail, "ui+wipe");
    EXPECT_EQ(audit[1].detail, "ui");
    EXPECT_EQ(audit[1].op, "REVOKE");
}

TEST_F(StorageServiceTest, ResetOnboardingKeepsTheData) {
    startConfigured();
    run(service.resetOnboarding());
    EXPECT_EQ(service.phase(), StorageUiPhase::onboarding);
    EXPECT_FALSE(service.hasNode());
    EXPECT_FALSE(loadSettings(prefs).isConfigured());
    // Only the settings are forgotten. The node is closed and its encrypted database stays in the
    // folder, ready to be chosen again.
    EXPECT_TRUE(std::filesystem::exists(root() / "meta.db.enc"));
}

TEST(StorageServiceInfo, DefaultStoragePathAndAddresses) {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    // The base comes from XDG_DATA_HOME and the rest is a fixed suffix. The folder need not exist
    // for the path to be returned.
    EXPECT_EQ(StorageService::defaultStoragePath(), "/srv/xdg/vex-storage/storage-app/data");
    for (const auto& a : StorageService::localAddresses()) {
        EXPECT_NE(a, "127.0.0.1");
        EXPECT_NE(a, "::1");
        // rfind with position 0 can match at the very start alone, so this is a test for the
        // prefix. fe80 marks IPv6 link-local addresses.
        EXPECT_NE(a.rfind("fe80", 0), 0u) << a;
    }
}

TEST_F(StorageServiceTest, PhonesOverHttpAreAnnouncedWithoutPolling) {
    startConfigured();
    const PairCode code = service.issuePairingCode();
    settle();
    // Removes the notification caused by issuing the code, leaving the list empty for the phone's
    // request.
    events.clear();
    const int port = service.listenPort();

    // A QR pairing: admitted at once; the service is not asked anything afterwards.
    auto paired = test::run(io, httpRequest(port, http::verb::post, "/ryx/pair",
                                            pairBody(code.code, code.qrSecret, "phone-1", "Pixel")));
    EXPECT_EQ(paired.status, 200u) << paired.body;
    settle();
    const auto devices = all<node_event::DevicePaired>();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].userUuid, "phone-1");
    EXPECT_EQ(devices[0].name, "Pixel");

    // A manual pairing waits for the user: announced once, not again when the phone asks again.
    const PairCode manual = service.issuePairingCode();
    // Built once and sent twice, so both attempts carry the same key and node id and count as one
    // phone repeating itself.
    const std::string body = pairBody(manual.code, std::nullopt, "phone-2", "Tab");
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto pending = test::run(io, httpRequest(port, http::verb::post, "/ryx/pair", body));
        EXPECT_EQ(pending.status, 202u) << pending.body;
    }
    settle();
    const auto requests = all<node_event::PairRequestCreated>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nodeId, "phone-2");
    EXPECT_EQ(requests[0].name, "Tab");
    ASSERT_EQ(service.pendingPairRequests().size(), 1u);
    // The event and the list name the same request id, so a screen can act on the event directly.
    EXPECT_EQ(service.pendingPairRequests()[0].requestId, requests[0].requestId);
}

TEST_F(StorageServiceTest, EventsArePostedNotDeliveredInsideTheOperation) {
    startConfigured();
    // A listener that calls back into the service while it is told.
    std::vector<bool> sawCode;
    service.subscribe([&](const NodeEvent& e) {
        // The snapshot is taken from inside the callback. It must already show the new code, which
        // requires the state to be complete before the event arrives.
        if (std::holds_alternative<node_event::StateChanged>(e)) sawCode.push_back(service.snapshot().activePairCode.has_value());
    });
    service.issuePairingCode();
    // The fixture's own listener was subscribed as well and has heard nothing, so the delay
    // applies to both listeners.
    EXPECT_TRUE(events.empty());  // nothing yet: the operation has not returned to the loop
    settle();
    EXPECT_EQ(sawCode, std::vector<bool>{true});
}

// A port another program listens on, for the tests of a taken port.
struct PortHolder {
    // Bound to all IPv4 interfaces, so that it clashes with a node on loopback as well as on
    // 0.0.0.0. The port is given back when the holder is destroyed, which is why some tests put it
    // in an inner block.
    PortHolder(asio::io_context& io, int port)
        : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), static_cast<std::uint16_t>(port))) {
        acceptor.listen();
    }
    asio::ip::tcp::acceptor acceptor;
};

bool acceptsConnections(asio::io_context& io, int port) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // A synchronous connect that runs no handlers of io: the kernel answers for a listening
    // socket, and a refusal arrives in ec instead of as an exception.
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
    return !ec;
}

TEST_F(StorageServiceTest, ATakenPortChangesNothingAndTheOldPortKeepsServing) {
    startConfigured();
    const int old = service.listenPort();
    const int taken = freePort();
    PortHolder holder(io, taken);
    try {
        run(service.updatePort(taken));
        FAIL() << "the taken port was accepted";
    } catch (const PortUnavailableError& e) {
        // The number travels in the exception as a field of its own, so callers need not read it
        // out of the message.
        EXPECT_EQ(e.port, taken);
        EXPECT_STREQ(e.what(), ("порт " + std::to_string(taken) + " занят другой программой").c_str());
    }
    // A failed move must leave the phase, the listener and the stored number as they were, and
    // must not announce a change of phase in between.
    EXPECT_EQ(service.phase(), StorageUiPhase::ready);
    EXPECT_TRUE(service.serverRunning());
    EXPECT_EQ(service.listenPort(), old);
    EXPECT_TRUE(acceptsConnections(io, old));
    EXPECT_EQ(loadSettings(prefs).port, old);  // the setting keeps its value
    EXPECT_EQ(service.settings().port, old);
    EXPECT_TRUE(all<node_event::PhaseChanged>().empty());
}

TEST_F(StorageServiceTest, ASavedPortTakenAtStartNamesThePortAndAnotherPortRecovers) {
    const int taken = freePort();
    test::saveOnboarded(prefs, root().string(), true, taken);
    std::filesystem::create_directories(root());
    {
        PortHolder holder(io, taken);
        run(service.init());
        EXPECT_EQ(service.phase(), StorageUiPhase::error);
        EXPECT_EQ(service.errorMessage(), "порт " + std::to_string(taken) + " занят другой программой");
        // The same number is offered by the service and in the snapshot, separately from the text,
        // so a screen can react to this particular error.
        EXPECT_EQ(service.errorPort(), taken);
        EXPECT_EQ(service.snapshot().unavailablePort, taken);
        EXPECT_FALSE(service.serverRunning());
        auto phases = all<node_event::PhaseChanged>();
        ASSERT_EQ(phases.size(), 1u);
        EXPECT_EQ(phases[0].phase, StorageUiPhase::error);

        // Another port from the error screen: tried, stored, started.
        events.clear();
        const int other = freePort();
        // In the error phase there is no listener to move, so this call has to start the node as
        // well as store the number. The first port is still held here, so the recovery cannot come
        // from that port having become free.
        run(service.updatePort(other));
        EXPECT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
        EXPECT_FALSE(service.errorMessage());
        // The error details go together with the phase; leftovers would show an old failure on a
        // running node.
        EXPECT_FALSE(service.errorPort());
        EXPECT_EQ(service.listenPort(), other);
        EXPECT_EQ(loadSettings(prefs).port, other);
        phases = all<node_event::PhaseChanged>();
        ASSERT_EQ(phases.size(), 1u);
        EXPECT_EQ(phases[0].phase, StorageUiPhase::ready);
    }
}

TEST_F(StorageServiceTest, ASavedPortTakenAtStartRecoversWithInitOnceFree) {
    const int port = freePort();
    test::saveOnboarded(prefs, root().string(), true, port);
    std::filesystem::create_directories(root());
    {
        PortHolder holder(io, port);
        run(service.init());
        EXPECT_EQ(service.phase(), StorageUiPhase::error);
    }
    events.clear();
    // After a failure init can be called again on the same service, and it reads the same saved
    // settings. The holder's block has ended, so the port is free now.
    run(service.init());
    EXPECT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
    EXPECT_FALSE(service.errorMessage());
    EXPECT_TRUE(service.serverRunning());
    EXPECT_EQ(service.listenPort(), port);
}

TEST_F(StorageServiceTest, DecisionsOnRowsThatHaveGoneAreRefusedAndRefreshTheScreens) {
    startConfigured();
    EXPECT_THROW(service.approvePairRequest("no-such-request"), StateError);
    EXPECT_THROW(service.denyPairRequest("no-such-request"), StateError);
    EXPECT_THROW(run(service.revokePeer("no-such-device", false)), StateError);
    // Needed because the last call threw out of run() before its own settle.
    settle();
    // Each of the three refusals posts one StateChanged, so a screen that still shows the vanished
    // row reloads its list.
    EXPECT_EQ(all<node_event::StateChanged>().size(), 3u);
    EXPECT_TRUE(service.listAudit().empty());  // no revocation was written
}

TEST_F(StorageServiceTest, SnapshotWithoutANode) {
    run(service.init());
    const StorageSnapshot s = service.snapshot();
    EXPECT_EQ(s.phase, StorageUiPhase::onboarding);
    EXPECT_FALSE(s.hasNode);
    EXPECT_FALSE(s.serverRunning);
    EXPECT_TRUE(s.peers.empty());
    EXPECT_TRUE(s.pendingRequests.empty());
    EXPECT_EQ(s.usage.bytes, 0);
    EXPECT_EQ(s.port, 7345);
    // An empty root and unset optionals stand for "not known yet", so a screen can draw this
    // snapshot without first asking whether a node exists.
    EXPECT_EQ(s.root, "");
    EXPECT_FALSE(s.fingerprint);
    EXPECT_FALSE(s.storagePubkey);
    EXPECT_FALSE(s.mdnsActive || s.relayActive || s.relayConnected || s.discoveryRegistered || s.pairingOpen);
}

TEST_F(StorageServiceTest, SnapshotShowsDevicesUsageRequestsAndFlags) {
    const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
    seed([&](MetaDb& db) {
        db.peers().upsert(Peer{"alice", "ed25519:a", "Alice", 100, 0, false});
        db.peers().upsert(Peer{"bob", "ed25519:b", "", 200, 0, false});
        db.peers().upsert(Peer{"carol", "ed25519:c", "Carol", 300, 0, false});
        db.blobs().insert("alice", h1, 10, 1000);
        db.blobs().insert("alice", h2, 5, 2000);
        db.blobs().insert("carol", h3, 7, 3000);
        // Sets up the difference between the two figures for alice: usage counts the 10 bytes of
        // h1 and leaves out the 5 pending ones, while the last access is taken over both rows and
        // is 2000.
        db.blobs().markPendingDelete("alice", h2);  // not counted as usage, still the latest access
        db.peers().revoke("carol");                 // not listed, but its bytes are stored
    });
    startConfigured();
    // Open pairing is on while the code is issued and off again before the phone asks. The code
    // has to outlast these changes, and the request must end up in the queue with 202.
    run(service.setOpenPairing(true));
    const PairCode code = service.issuePairingCode();
    run(service.disablePairingPin());
    run(service.setOpenPairing(false));
    auto pending = test::run(io, httpRequest(service.listenPort(), http::verb::post, "/ryx/pair",
                                             pairBody(code.code, std::nullopt, "dave", "Dave")));
    ASSERT_EQ(pending.status, 202u) << pending.body;

    const StorageSnapshot s = service.snapshot();
    EXPECT_EQ(s.phase, StorageUiPhase::ready);
    EXPECT_TRUE(s.hasNode);
    EXPECT_TRUE(s.serverRunning);
    EXPECT_EQ(s.port, service.listenPort());
    EXPECT_EQ(s.root, root().string());
    EXPECT_EQ(s.fingerprint, service.fingerprint());
    EXPECT_EQ(s.storagePubkey, service.storagePubkey());
    ASSERT_TRUE(s.activePairCode);
    EXPECT_EQ(s.activePairCode->code, code.code);
    EXPECT_EQ(s.settings.allowedRoot, root().string());
    EXPECT_TRUE(s.mdnsActive);
    EXPECT_FALSE(s.relayActive || s.relayConnected || s.discoveryRegistered || s.discoveryActive);
    EXPECT_FALSE(s.pairingOpen);
    EXPECT_FALSE(s.pairingPinEnabled);

    // Newest first, each with what the per-device queries give.
    ASSERT_EQ(s.peers.size(), 2u);
    EXPECT_EQ(s.peers[0].peer.userUuid, "bob");
    EXPECT_EQ(s.peers[0].usage.files, 0);
    // Bob has no blob at all, so his last access is unset rather than zero.
    EXPECT_FALSE(s.peers[0].lastAccess);
    EXPECT_EQ(s.peers[1].peer.userUuid, "alice");
    EXPECT_EQ(s.peers[1].peer.name, "Alice");
    for (const auto& p : s.peers) {
        EXPECT_EQ(p.usage.bytes, service.peerUsage(p.peer.userUuid).bytes);
        EXPECT_EQ(p.usage.files, service.peerUsage(p.peer.userUuid).files);
        EXPECT_EQ(p.lastAccess, service.peerLastAccess(p.peer.userUuid));
    }
    EXPECT_EQ(s.peers[1].usage.bytes, 10);
    EXPECT_EQ(s.peers[1].lastAccess, 2000);
    EXPECT_EQ(s.usage.bytes, service.globalUsage().bytes);
    EXPECT_EQ(s.usage.files, service.globalUsage().files);
    // Alice's 10 bytes and carol's 7. The total goes by what is stored, so it can exceed the sum
    // over the devices listed, which is 10 here.
    EXPECT_EQ(s.usage.bytes, 17);

    ASSERT_EQ(s.pendingRequests.size(), 1u);
    EXPECT_EQ(s.pendingRequests[0].nodeId, "dave");
    EXPECT_EQ(s.pendingRequests[0].name, "Dave");
}
