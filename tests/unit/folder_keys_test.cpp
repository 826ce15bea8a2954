// A storage folder without its keys: each state stops the start with its own
// words and writes nothing; a key backup brings the folder back with its
// pairings; recovery adopts every blob and deletes nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "node/folder_recovery.h"
#include "node/storage_app.h"
#include "pairing/storage_keys.h"
#include "storage/blob_store.h"
#include "storage/folder_keys.h"
#include "storage/key_backup.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/fake_dns_sd.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

// A memory keychain that also remembers every write.
class RecordingKeychain final : public Keychain {
public:
    std::optional<std::string> read(const std::string& name) override {
        auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& name, const std::string& value) override {
        items[name] = value;
        ++writes;
    }
    std::map<std::string, std::string> items;
    // Counts a write of an unchanged value too, which comparing items before and after would miss.
    int writes = 0;
};

// Every file under a folder with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
    // Keyed by the path relative to root. Only regular files are taken, so an empty folder that
    // appears or goes does not show.
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = files::readFile(e.path());
    return files;
}

std::string sha256Of(const std::string& content) { return crypto::sha256Hex(asBytes(content)); }

// Gives each test a storage folder inside a temporary one and a keychain held in memory, so that a
// node can be stopped and started again within one process. The usual path is makeFolder(), then a
// change to the keychain or the files, then SecureKeyStore::resetCacheForTests() and another
// bootstrap.
class FolderKeysTest : public ::testing::Test {
public:  // the cases of a table reach the fixture through a reference
    void SetUp() override { keychain = test::installKeychain(std::make_shared<RecordingKeychain>()); }
    // Keys cached by one test must not be found by the next.
    void TearDown() override { SecureKeyStore::resetCacheForTests(); }

    // Reads root at the time of the call, so a test that points root at another folder gets a
    // matching config.
    StorageConfig config() {
        StorageConfig c;
        c.root = root.string();
        c.port = 0;
        return c;
    }

    // A node that paired one device, stored its blobs and stopped (database encrypted).
    std::string makeFolder(const std::map<std::string, std::vector<std::string>>& blobsByDevice) {
        auto app = test::run(io, StorageApp::bootstrap(config()));
        for (const auto& [device, contents] : blobsByDevice) {
            app->dbForTesting().peers().upsert(Peer{device, "ed25519:key-of-" + device, device, 1'700'000'000, 0, false});
            for (const auto& content : contents) {
                // The file and its database row are made by two calls. Hash and size both come
                // from content, so the two agree.
                test::run(io, app->blobStoreForTesting().put(device, sha256Of(content), Bytes(content.begin(), content.end())));
                app->dbForTesting().blobs().insert(device, sha256Of(content), static_cast<std::int64_t>(content.size()), 1'700'000'000);
            }
        }
        const std::string publicKey = app->keysForTesting().publicKeyString();
        // Callers read or restart the folder right away, so the node has to be stopped first. In
        // the keychain mode this leaves the database as meta.db.enc.
        test::run(io, app->shutdown());
        return publicKey;
    }

    // This keychain as a new computer (or a reset login keyring) would have it.
    void freshKeychain(std::map<std::string, std::string> items) {
        // A new object and not a cleared one, so writes starts again at 0. Setting items directly
        // does not count as a write.
        keychain = test::installKeychain(std::make_shared<RecordingKeychain>());
        keychain->items = std::move(items);
    }

    asio::io_context io;
    test::TempDir dir;
    // Built from dir, so it has to stay declared after it.
    fs::path root = dir.path() / "storage";
    // This variable set to true selects the plaintext key mode, so a value inherited from the
    // shell would upset the tests that rely on the keychain.
    test::ScopedEnv noHarness{"VEX_STORAGE_TEST", nullptr};
    test::ScopedEnv noInsecure{"RYX_INSECURE_KEYS", nullptr};
    test::ScopedEnv noGc{"RYX_GC_ON_START", nullptr};
    test::ScopedFakeDnsSd lan;
    std::shared_ptr<RecordingKeychain> keychain;
};

// Names of the keychain items as the node writes them. The tests look them up with at(), which
// throws if a name no longer matches.
const std::string kKey = "ryx.meta_db_key";
const std::string kSeed = "ryx.storage_seed";

}  // namespace

// Each case makes a good folder, stops the node, takes away or spoils some keys and starts again.
// The start has to throw KeyStateError with the problem of that row, and the folder and keychain
// must equal the copies taken just before it.
TEST_F(FolderKeysTest, EachStateOfKeysAndFolderStopsTheStartWithItsWordsAndWritesNothing) {
    struct Case {
        const char* name;
        bool plaintextFolder;          // made in the plaintext key mode
        // Gets the items the keychain held when the node stopped, so that a case can carry over
        // just some of them.
        std::function<void(FolderKeysTest&, const std::map<std::string, std::string>&)> arrange;  // after the stop
        // Separate from plaintextFolder because the last case makes the folder with the keychain
        // and starts it without.
        bool startPlaintext;
        KeyProblem problem;
    };
    // Valid base64 of 32 bytes, so the case fails at opening the database and not at reading the
    // key.
    const std::string otherKey = base64Encode(crypto::randomBytes(32));
    const std::vector<Case> cases = {
        {"database key missing", false,
         [](FolderKeysTest& t, auto& items) { t.freshKeychain({{kSeed, items.at(kSeed)}}); }, false,
         KeyProblem::DatabaseKeyMissing},
        {"a key that does not open", false,
         [&](FolderKeysTest& t, auto& items) { t.freshKeychain({{kSeed, items.at(kSeed)}, {kKey, otherKey}}); }, false,
         KeyProblem::KeyDoesNotOpen},
        {"identity missing", false,
         [](FolderKeysTest& t, auto& items) { t.freshKeychain({{kKey, items.at(kKey)}}); }, false,
         KeyProblem::IdentityMissing},
        {"both missing", false, [](FolderKeysTest& t, auto&) { t.freshKeychain({}); }, false, KeyProblem::KeysMissing},
        {"both missing, blobs without a database", false,
         [](FolderKeysTest& t, auto&) {
             // With the database gone, the blobs alone must still stop the start; the folder may
             // not pass for an empty one that can be given new keys.
             fs::remove(t.root / "meta.db.enc");
             t.freshKeychain({});
         },
         false, KeyProblem::KeysMissing},
        {"key file missing", true, [](FolderKeysTest& t, auto&) { fs::remove(t.root / "keys.json"); }, true,
         KeyProblem::KeyFileMissing},
        {"key file damaged", true,
         [](FolderKeysTest& t, auto&) { files::writeFileSynced(t.root / "keys.json", asBytes("{\"seed\":")); },
         true, KeyProblem::KeyFileDamaged},
        {"encrypted database, started without the keychain", false, [](FolderKeysTest&, auto&) {}, true,
         KeyProblem::EncryptedWithoutKeychain},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        root = dir.path() / ("case-" + std::to_string(n));
        freshKeychain({});
        {
            // Lives just for this block, so the mode used to make the folder is over before the
            // start below picks its own.
            std::optional<test::ScopedEnv> plaintext;
            if (c.plaintextFolder) plaintext.emplace("VEX_STORAGE_TEST", "true");
            makeFolder({{"phone-a", {"blob one"}}});
        }
        // Passes a copy, because freshKeychain() replaces the object that holds the original map.
        c.arrange(*this, std::map<std::string, std::string>(keychain->items));
        SecureKeyStore::resetCacheForTests();  // as a new process
        std::optional<test::ScopedEnv> plaintext;
        if (c.startPlaintext) plaintext.emplace("VEX_STORAGE_TEST", "true");
        // Taken after arrange, so the changes made by the case itself are not blamed on the start.
        const auto itemsBefore = keychain->items;
        const int writesBefore = keychain->writes;
        auto before = snapshot(root);
        try {
            test::run(io, StorageApp::bootstrap(config()));
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "the node started";
        } catch (const KeyStateError& e) {
            EXPECT_EQ(e.problem, c.problem);
            EXPECT_EQ(e.message(), keyProblemText(c.problem).russian());
        }
        auto after = snapshot(root);
        // Removed from both sides, so a start may create or rewrite its lock file before it finds
        // the key problem.
        before.erase(".vex-storage.lock");
        after.erase(".vex-storage.lock");
        EXPECT_EQ(after, before) << "the folder changed";
        EXPECT_EQ(keychain->writes, writesBefore) << "the keychain was written";
        EXPECT_EQ(keychain->items, itemsBefore);
    }
}

TEST_F(FolderKeysTest, AnImportedBackupOpensTheFolderWithItsPairingsOnAnotherComputer) {
    const std::string publicKey = makeFolder({{"phone-a", {"blob one"}}});
    // Has to come before freshKeychain(), since the secrets are read from the keychain that is
    // installed now.
    const NodeSecrets secrets = test::run(io, readNodeSecrets(root.string()));
    const Bytes sealed = sealKeyBackup(secrets, "correct horse", KeyBackupCost::cheapest());

    freshKeychain({});  // the new computer
    const NodeSecrets opened = openKeyBackup(sealed, "correct horse");
    // The result is the number of secrets written: here the database key and the seed, as no S3
    // key was set.
    EXPECT_EQ(test::run(io, storeNodeSecrets(root.string(), opened, false)), 2);
    SecureKeyStore::resetCacheForTests();

    auto app = test::run(io, StorageApp::bootstrap(config()));
    // The same public key shows that the node came back with its old identity, the one the device
    // was paired with, and did not make a new one.
    EXPECT_EQ(app->keysForTesting().publicKeyString(), publicKey);
    ASSERT_EQ(app->dbForTesting().peers().list().size(), 1u);
    EXPECT_EQ(app->dbForTesting().peers().list()[0].userUuid, "phone-a");
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-a").files, 1);
    test::run(io, app->shutdown());

    // The same keys again change nothing.
    EXPECT_EQ(test::run(io, storeNodeSecrets(root.string(), opened, false)), 0);
}

TEST_F(FolderKeysTest, ImportRefusesToReplaceOtherKeysUnlessAsked) {
    makeFolder({{"phone-a", {"blob one"}}});
    const NodeSecrets ours = test::run(io, readNodeSecrets(root.string()));
    // Starts from the real secrets and changes one, so the test can tell a replaced key from one
    // left alone.
    NodeSecrets other = ours;
    other.metaDbKey = crypto::randomBytes(32);
    const auto itemsBefore = keychain->items;
    try {
        test::run(io, storeNodeSecrets(root.string(), other, false));
        ADD_FAILURE() << "other keys were replaced";
    } catch (const StateError& e) {
        // The refusal must name the secret that differs and the option that allows replacing it.
        EXPECT_NE(e.message().find("ключ базы данных"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("--replace"), std::string::npos) << e.message();
    }
    EXPECT_EQ(keychain->items, itemsBefore);
    // Only the database key differs, so 1 item is written; the seed is equal and stays as it was.
    EXPECT_EQ(test::run(io, storeNodeSecrets(root.string(), other, true)), 1);
    EXPECT_NE(keychain->items.at(kKey), itemsBefore.at(kKey));
    EXPECT_EQ(keychain->items.at(kSeed), itemsBefore.at(kSeed));
}

TEST(KeyBackup, SealsAndOpensEverySecret) {
    NodeSecrets s;
    s.metaDbKey = crypto::randomBytes(32);
    s.storageSeed = crypto::randomBytes(32);
    s.s3SecretKey = "s3-secret/with+chars";
    // The passphrase has Cyrillic letters and spaces, so it must survive as given. The cheapest
    // cost keeps the key derivation short in tests.
    const Bytes sealed = sealKeyBackup(s, "пароль с пробелами", KeyBackupCost::cheapest());
    const NodeSecrets back = openKeyBackup(sealed, "пароль с пробелами");
    EXPECT_EQ(back.metaDbKey, s.metaDbKey);
    EXPECT_EQ(back.storageSeed, s.storageSeed);
    EXPECT_EQ(back.s3SecretKey, s.s3SecretKey);
    // A fresh salt and nonce every time.
    EXPECT_NE(sealKeyBackup(s, "p", KeyBackupCost::cheapest()), sealKeyBackup(s, "p", KeyBackupCost::cheapest()));
    // The plaintext key mode has no database key.
    NodeSecrets plain;
    // metaDbKey is left unset, and it has to come back unset and not as an empty key.
    plain.storageSeed = s.storageSeed;
    EXPECT_FALSE(openKeyBackup(sealKeyBackup(plain, "p", KeyBackupCost::cheapest()), "p").metaDbKey);
}

// Each row opens a file and expects exact words. The digest at the end tells damage from a wrong
// passphrase: with byte 70 changed the digest no longer fits and the file counts as damaged, but
// with the digest made to fit, the box itself fails to open and the passphrase is blamed.
TEST(KeyBackup, BadFilesAndPassphrasesEachHaveTheirWords) {
    NodeSecrets s;
    s.metaDbKey = crypto::randomBytes(32);
    s.storageSeed = crypto::randomBytes(32);
    const Bytes good = sealKeyBackup(s, "right", KeyBackupCost::cheapest());
    const std::string damaged = "файл резервной копии ключей повреждён или обрезан";
    // Changes a copy, so each row starts from the same good file.
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // The last 32 bytes are the SHA-256 of everything before them. Writing it anew lets an altered
    // file get past the digest to the checks behind it. Needs a file of at least 32 bytes.
    auto redigest = [](Bytes& b) {
        const auto d = crypto::sha256(ByteView(b.data(), b.size() - 32));
        std::copy(d.begin(), d.end(), b.end() - 32);
    };
    struct Case {
        const char* name;
        Bytes file;
        std::string passphrase;
        std::string words;
    };
    // The rows also fix the order of the checks. Setting b[4] to 2 leaves the digest stale, yet
    // the newer version is reported, so the version is looked at before the digest. The memory
    // limit row has a fitting digest and the right passphrase, so it is the limit itself that is
    // refused.
    const std::vector<Case> cases = {
        {"wrong passphrase", good, "wrong", "неверная парольная фраза резервной копии ключей"},
        {"cut off", Bytes(good.begin(), good.end() - 40), "right", damaged},
        {"cut off in the header", Bytes(good.begin(), good.begin() + 20), "right", damaged},
        {"a byte of the box changed", with([](Bytes& b) { b[70] ^= 1; }), "right", damaged},
        {"the digest changed", with([](Bytes& b) { b.back() ^= 1; }), "right", damaged},
        {"box altered and digest made to fit", with([&](Bytes& b) { b[70] ^= 1; redigest(b); }), "right",
         "неверная парольная фраза резервной копии ключей"},
        {"an unreasonable memory limit", with([&](Bytes& b) { b[16] = 0x7f; redigest(b); }), "right", damaged},
        {"a newer version", with([](Bytes& b) { b[4] = 2; }), "right",
         "резервная копия ключей сделана более новой версией программы (формат 2): обновите VEX Storage"},
        {"not a backup", Bytes{'R', 'Y', 'X', '1', 1, 2, 3}, "right", "это не резервная копия ключей VEX Storage"},
        {"empty", Bytes{}, "right", "это не резервная копия ключей VEX Storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            openKeyBackup(c.file, c.passphrase);
            ADD_FAILURE() << "opened";
        } catch (const KeyBackupError& e) {
            EXPECT_EQ(e.message(), c.words);
        }
    }
}

TEST_F(FolderKeysTest, RecoveryAdoptsEveryBlobSetsTheDamagedAsideAndKeepsTheOldDatabase) {
    makeFolder({{"phone-a", {"a1", "a2"}}, {"phone-b", {"b1"}}, {"phone-c", {"c1 longer"}}});
    // Kept to show later that recovery moved the old database aside byte for byte.
    const Bytes oldDatabase = files::readFile(root / "meta.db.enc");
    // One file whose bytes no longer hash to its name.
    const fs::path damaged = BlobStore(root.string()).blobPath("phone-b", sha256Of("b1"));
    files::writeFileSynced(damaged, asBytes("bit rot"));
    freshKeychain({});

    const FolderRecoveryReport r = test::run(io, recoverFolder(config()));
    // Of four blobs, b1 is set aside. That leaves a1, a2 and "c1 longer": 3 blobs of 2 + 2 + 9 =
    // 13 bytes.
    EXPECT_EQ(r.blobs, 3u);
    EXPECT_EQ(r.bytes, 2 + 2 + 9);
    EXPECT_EQ(r.devices, 2u);  // phone-b's one blob is the damaged one
    EXPECT_EQ(r.setAside, 1u);
    EXPECT_EQ(files::readFile(r.asideFolder / "meta.db.enc"), oldDatabase);
    EXPECT_FALSE(fs::exists(damaged));
    // The path below root is kept under the aside folder, so one can still see where a damaged
    // file came from.
    const fs::path aside = r.asideFolder / "blobs" / fs::relative(damaged, root);
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(asString(files::readFile(aside)), "bit rot");

    // A new node on the folder: no pairings, every good blob counted.
    SecureKeyStore::resetCacheForTests();
    auto app = test::run(io, StorageApp::bootstrap(config()));
    // The pairings were in the old database, which could not be opened, so the devices are not
    // known here even though their blobs are counted.
    EXPECT_TRUE(app->dbForTesting().peers().list().empty());
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-a").files, 2);
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-a").bytes, 4);
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-b").files, 0);
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-c").bytes, 9);
    test::run(io, app->shutdown());

    // Keys that open the folder leave nothing to recover.
    SecureKeyStore::resetCacheForTests();
    // The folder now has working keys, so a second recovery has to refuse, and the number of files
    // must stay the same.
    const auto before = snapshot(root);
    EXPECT_THROW(test::run(io, recoverFolder(config())), StateError);
    auto after = snapshot(root);
    EXPECT_EQ(after.size(), before.size());
}

// Here the keychain does hold a database key, but a wrong one, and the seed is still in place.
// Recovery must treat this like a missing key and not stop because a key exists.
TEST_F(FolderKeysTest, RecoveryOfAKeyThatDoesNotOpenReplacesItAndKeepsTheDatabase) {
    makeFolder({{"phone-a", {"a1"}}});
    const Bytes oldDatabase = files::readFile(root / "meta.db.enc");
    keychain->items[kKey] = base64Encode(crypto::randomBytes(32));
    // Without this the right key, cached while the folder was made, could still be used and there
    // would be nothing to recover.
    SecureKeyStore::resetCacheForTests();
    const FolderRecoveryReport r = test::run(io, recoverFolder(config()));
    EXPECT_EQ(r.blobs, 1u);
    EXPECT_EQ(files::readFile(r.asideFolder / "meta.db.enc"), oldDatabase);
    SecureKeyStore::resetCacheForTests();
    // Had recovery left the random key in the keychain, this start would throw KeyStateError.
    auto app = test::run(io, StorageApp::bootstrap(config()));
    EXPECT_EQ(app->dbForTesting().blobs().userUsage("phone-a").files, 1);
    test::run(io, app->shutdown());
}
