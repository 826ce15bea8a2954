/*
 * Exercises how the key store finds, creates and migrates two 32-byte secrets: a database key and
 * a storage seed. A fake keychain stands in for the system one, a temporary directory holds the
 * legacy keys.json, and environment variables choose between keychain and plaintext mode. The
 * store keeps a process-wide cache in front of the keychain, so a test that edits the fake's map
 * directly must empty that cache before the store will notice. Failures are compared by exact
 * message text, and most failure cases also check that the keychain item or the file was left as
 * it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

// A memory keychain that counts calls and can refuse writes.
class FakeKeychain : public Keychain {
public:
    // Tests read and edit this map directly, which bypasses both the counters and the store's
    // cache.
    std::map<std::string, std::string> items;
    int reads = 0;
    int writes = 0;
    bool failWrites = false;

    std::optional<std::string> read(const std::string& name) override {
        // Counted before the lookup, so a miss is a read too; the cache test relies on that.
        ++reads;
        auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void write(const std::string& name, const std::string& value) override {
        // A refused write is counted as well, but it throws before the map is touched, so the old
        // value or the absence survives.
        ++writes;
        if (failWrites) throw StateError("keychain write of " + name + " failed: refused");
        items[name] = value;
    }
};

// Turns the outcome of a call into a string that one EXPECT_EQ can check. A StateError gives its
// bare message; another standard exception gets a prefix, so the wrong type cannot pass as the
// expected message; a normal return gives "no error".
std::string expectStateError(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const StateError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected exception: ") + e.what();
    }
    return "no error";
}

// The public value "x" does not belong to the seed. Cases that load this text successfully
// therefore also show that the member is not checked.
std::string seedJson(const Bytes& seed) {
    return R"({"seed":")" + base64Encode(seed) + R"(","public":"x"})";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the store opens it. Earlier content is truncated.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kAck = "OK_TO_STORE_KEYS_UNGUARDED";
const std::string kAckError = "insecure key storage requires an explicit plaintext acknowledgement";

// GoogleTest builds a new fixture for each test, so the directory and the fake keychain start
// fresh, while the store's static cache and the environment outlive it and need explicit handling.
class SecureKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override { keychain = test::installKeychain(std::make_shared<FakeKeychain>()); }
    // The cache is static; without this reset the next test could be served values from this
    // test's keychain.
    void TearDown() override { SecureKeyStore::resetCacheForTests(); }

    // The store as a new process would see it: same keychain, empty cache.
    void restart() { SecureKeyStore::resetCacheForTests(); }

    Bytes seed() { return test::run(io, SecureKeyStore::loadOrCreateStorageSeed(dir.string())); }
    // Empty in plaintext mode, where the store hands out no database key.
    std::optional<Bytes> dbKey() { return test::run(io, SecureKeyStore::loadOrCreateMetaDbKey()); }
    fs::path legacy() const { return dir / "keys.json"; }

    // Tests that expect keychain mode do not clear these three variables themselves, so they
    // depend on the state these guards set up.
    test::ScopedEnv insecure{"RYX_INSECURE_KEYS", nullptr};
    test::ScopedEnv ack{"RYX_ALLOW_INSECURE_KEY_STORAGE", nullptr};
    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, nullptr};
    // Must stay declared above dir, whose initializer calls tmp.path(); members are initialized in
    // declaration order.
    test::TempDir tmp;
    fs::path dir = tmp.path();
    asio::io_context io;
    std::shared_ptr<FakeKeychain> keychain;
};

TEST_F(SecureKeyStoreTest, FirstStartCreatesBothItemsAndLaterStartsReuseThem) {
    auto key = dbKey();
    Bytes s = seed();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_NE(*key, s);
    EXPECT_EQ(keychain->items.at("ryx.meta_db_key"), base64Encode(*key));
    EXPECT_EQ(keychain->items.at("ryx.storage_seed"), base64Encode(s));
    EXPECT_FALSE(fs::exists(legacy()));

    restart();
    // The cache is empty now, so the equal values below can only come from the keychain, and an
    // unchanged write count shows that nothing was generated or stored again.
    const int writesBefore = keychain->writes;
    EXPECT_EQ(dbKey(), key);
    EXPECT_EQ(seed(), s);
    EXPECT_EQ(keychain->writes, writesBefore);
}

TEST_F(SecureKeyStoreTest, SeedStatesAcrossKeychainAndLegacyFile) {
    // Different fill bytes reveal which source a returned seed came from.
    const Bytes kcSeed(32, 0x11), fileSeed(32, 0x22);
    enum class File { Absent, SameSeed, OtherSeed, JsonArray, Directory };
    struct Case {
        const char* name;
        bool inKeychain;
        File file;
        const char* error;    // nullptr: success
        // Left empty for a generated seed, whose value cannot be predicted; then only its length
        // and its match with the keychain item are checked.
        Bytes expected;       // the seed returned and then held by the keychain
        bool fileRemains;
    };
    // A file that agrees with the keychain is deleted as redundant. One that disagrees or cannot
    // be read stops the call and stays in place, even though the keychain holds a usable seed.
    const Case cases[] = {
        {"keychain only", true, File::Absent, nullptr, kcSeed, false},
        {"both, same seed", true, File::SameSeed, nullptr, kcSeed, false},
        {"both, other seed", true, File::OtherSeed, "conflicting storage identities found", kcSeed, true},
        {"keychain, unreadable file", true, File::JsonArray, "legacy storage identity file is corrupt", kcSeed, true},
        {"keychain, folder named keys.json", true, File::Directory, "legacy storage identity file is invalid", kcSeed, true},
        {"file only: migrated", false, File::OtherSeed, nullptr, fileSeed, false},
        {"neither: generated", false, File::Absent, nullptr, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->items.clear();
        // Clearing the map does not reach the store's cache, so without this a row would see the
        // previous row's seed.
        restart();
        // remove_all also deletes the folder left by the Directory row and does nothing when the
        // path is absent.
        fs::remove_all(legacy());
        if (c.inKeychain) keychain->items["ryx.storage_seed"] = base64Encode(kcSeed);
        switch (c.file) {
            case File::Absent: break;
            case File::SameSeed: writeText(legacy(), seedJson(kcSeed)); break;
            case File::OtherSeed: writeText(legacy(), seedJson(fileSeed)); break;
            case File::JsonArray: writeText(legacy(), "[1,2]"); break;
            case File::Directory: fs::create_directory(legacy()); break;
        }
        if (c.error) {
            EXPECT_EQ(expectStateError([&] { seed(); }), c.error);
        } else {
            Bytes got = seed();
            if (!c.expected.empty()) {
                EXPECT_EQ(got, c.expected);
            }
            EXPECT_EQ(got.size(), 32u);
            EXPECT_EQ(keychain->items.at("ryx.storage_seed"), base64Encode(got));
        }
        // Runs for failing rows too: a conflict or a bad file must not alter the seed already in
        // the keychain.
        if (c.inKeychain) {
            EXPECT_EQ(keychain->items.at("ryx.storage_seed"), base64Encode(kcSeed));
        }
        EXPECT_EQ(fs::exists(legacy()), c.fileRemains);
    }
}

TEST_F(SecureKeyStoreTest, LegacyFileContentIsCheckedBeforeMigration) {
    const Bytes fileSeed(32, 0x5a);
    const std::string b64 = base64Encode(fileSeed);
    const std::string valid = seedJson(fileSeed);
    // Trailing spaces keep the JSON valid, so size alone decides. The valid text is 68 characters,
    // 4028 spaces bring it to exactly 4096, which is accepted, and one more is refused.
    std::string exactly4096 = valid + std::string(4096 - valid.size(), ' ');
    std::string over = exactly4096 + " ";
    struct Case {
        const char* name;
        std::string content;
        const char* error;  // nullptr: migrated
    };
    // The messages separate a bad size, a bad JSON shape and a bad seed string. 32 bytes encode to
    // 44 characters ending in one "=", so keeping 43 drops the padding. Bytes of 0xfb start with
    // the bits 111110, which is "+", and "-" is its URL-safe counterpart. 31 bytes also encode to
    // 44 characters, with two "=", so the text length alone cannot reveal the wrong size.
    const Case cases[] = {
        {"4096 bytes", exactly4096, nullptr},
        {"public member ignored", R"({"public":7,"seed":")" + b64 + R"("})", nullptr},
        {"4097 bytes", over, "legacy storage identity file is invalid"},
        {"unpadded seed", R"({"seed":")" + b64.substr(0, 43) + R"("})", "legacy storage seed is corrupt"},
        {"url-safe seed", R"({"seed":")" + base64Encode(Bytes(32, 0xfb)).replace(0, 1, "-") + R"("})",
         "legacy storage seed is corrupt"},
        {"31-byte seed", R"({"seed":")" + base64Encode(Bytes(31, 1)) + R"("})", "legacy storage seed is corrupt"},
        {"JSON array", "[\"" + b64 + "\"]", "legacy storage identity file is corrupt"},
        {"numeric seed", R"({"seed":12345})", "legacy storage identity file is corrupt"},
        {"seed missing", R"({"public":"x"})", "legacy storage identity file is corrupt"},
        {"not JSON", "seed=" + b64, "legacy storage identity file is corrupt"},
        {"empty file", "", "legacy storage identity file is corrupt"},
        {"invalid UTF-8", "{\"seed\":\"\xff\"}", "legacy storage identity file is corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->items.clear();
        restart();
        // Overwrites the file a refused case left behind, so no removal is needed between cases.
        writeText(legacy(), c.content);
        if (c.error) {
            EXPECT_EQ(expectStateError([&] { seed(); }), c.error);
            EXPECT_TRUE(fs::exists(legacy()));
            // A refused file must not lead to a newly generated seed, which would silently replace
            // the old identity.
            EXPECT_EQ(keychain->items.count("ryx.storage_seed"), 0u);
        } else {
            EXPECT_EQ(seed(), fileSeed);
            EXPECT_EQ(keychain->items.at("ryx.storage_seed"), b64);
            EXPECT_FALSE(fs::exists(legacy()));
        }
    }
}

TEST_F(SecureKeyStoreTest, CorruptKeychainItemsAreRefusedAndLeftUnchanged) {
    const std::string good = base64Encode(Bytes(32, 7));
    // An item that exists but is empty counts as corrupt, not as absent. For the stray bits: the
    // last group of good is "Bwc=", and "c" is 011100, whose two low bits are unused and zero. "B"
    // is 000001, so a lenient decoder would drop a set bit and still return 32 bytes.
    const std::string values[] = {
        "",
        good.substr(0, 43),                          // padding missing
        base64Encode(Bytes(33, 7)),                  // wrong length
        base64Encode(Bytes(31, 7)),
        good.substr(0, 42) + "B=",                   // stray low bits
        base64Encode(Bytes(32, 0xfb)).replace(0, 1, "_"),  // URL-safe alphabet
        good + "\n",
    };
    for (const char* item : {"ryx.meta_db_key", "ryx.storage_seed"}) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(item) + " = '" + value + "'");
            keychain->items.clear();
            restart();
            keychain->items[item] = value;
            auto call = [&] {
                if (std::string(item) == "ryx.meta_db_key") dbKey();
                else seed();
            };
            EXPECT_EQ(expectStateError(call), std::string(item) + " is corrupt");
            // The bad value stays as it was, so the store neither repairs it nor generates a
            // replacement over it.
            EXPECT_EQ(keychain->items.at(item), value);
        }
    }
}

TEST_F(SecureKeyStoreTest, InsecureModeRule) {
    struct Case {
        const char* insecure;  // nullptr: unset
        const char* ack;
        const char* harness;
        int expected;  // 0 false, 1 true, -1 acknowledgement error
    };
    const char* a = kAck.c_str();
    // Only the exact value "1" requests insecure mode, and it then needs the exact
    // acknowledgement. With any other value, the harness variable decides, and only "true" in
    // lower case counts. So "0" with harness "true" gives plaintext mode, while "1" without the
    // acknowledgement fails whatever the harness says.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0},
        {"1", a, nullptr, 1},
        {"1", nullptr, nullptr, -1},
        {"1", "ok", nullptr, -1},
        {"1", nullptr, "true", -1},  // the acknowledgement check comes first
        {"1", a, "true", 1},
        {"0", a, nullptr, 0},
        {"true", a, nullptr, 0},
        {nullptr, a, nullptr, 0},
        {nullptr, nullptr, "true", 1},
        {nullptr, nullptr, "1", 0},
        {nullptr, nullptr, "TRUE", 0},
        {"0", nullptr, "true", 1},
    };
    auto set = [](const char* name, const char* v) {
        if (v) ::setenv(name, v, 1);
        else ::unsetenv(name);
    };
    // There is no restart() between rows: the mode has to follow the environment at the time of
    // the call.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.insecure ? c.insecure : "-") << " " << (c.ack ? c.ack : "-") << " "
                                          << (c.harness ? c.harness : "-"));
        set("RYX_INSECURE_KEYS", c.insecure);
        set("RYX_ALLOW_INSECURE_KEY_STORAGE", c.ack);
        set(SecureKeyStore::testHarnessVariable, c.harness);
        if (c.expected < 0) EXPECT_EQ(expectStateError([] { SecureKeyStore::insecureMode(); }), kAckError);
        else EXPECT_EQ(SecureKeyStore::insecureMode(), c.expected == 1);
    }
}

TEST_F(SecureKeyStoreTest, MissingAcknowledgementFailsEveryOperationEvenUnderTheHarness) {
    ::setenv("RYX_INSECURE_KEYS", "1", 1);
    ::setenv(SecureKeyStore::testHarnessVariable, "true", 1);
    // This directory does not exist, so its absence at the end proves that the refusal comes
    // before any directory is created.
    const fs::path root = dir / "missing";
    EXPECT_EQ(expectStateError([&] { test::run(io, SecureKeyStore::ensureInitialized()); }), kAckError);
    EXPECT_EQ(expectStateError([&] { dbKey(); }), kAckError);
    EXPECT_EQ(expectStateError([&] { test::run(io, SecureKeyStore::loadOrCreateStorageSeed(root.string())); }),
              kAckError);
    // Neither counter ever decreases, so a zero sum means both are zero.
    EXPECT_EQ(keychain->reads + keychain->writes, 0);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(SecureKeyStoreTest, HarnessPlaintextModeKeepsTheSeedInAnOwnerOnlyFile) {
    ::setenv(SecureKeyStore::testHarnessVariable, "true", 1);
    // Two missing levels, so the store has to create the parent directory as well.
    const fs::path root = dir / "a" / "b";
    const fs::path file = root / "keys.json";

    EXPECT_EQ(dbKey(), std::nullopt);
    Bytes s = test::run(io, SecureKeyStore::loadOrCreateStorageSeed(root.string()));
    ASSERT_EQ(s.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // no temporary left

    auto kp = crypto::ed25519FromSeed(s);
    // Compares the whole text, which fixes the member order and the spacing, and shows that the
    // public key is the one derived from the seed.
    EXPECT_EQ(readText(file),
              R"({"seed":")" + base64Encode(s) + R"(","public":")" + base64Encode(kp.publicKey) + R"("})");
    EXPECT_EQ(test::run(io, SecureKeyStore::loadOrCreateStorageSeed(root.string())), s);
    EXPECT_EQ(keychain->reads + keychain->writes, 0);

    // Back in keychain mode the file's seed moves into the keychain.
    ::unsetenv(SecureKeyStore::testHarnessVariable);
    // The keychain was never used up to here, so this is the file-only case: the seed is stored
    // there first and the file is then removed.
    EXPECT_EQ(test::run(io, SecureKeyStore::loadOrCreateStorageSeed(root.string())), s);
    EXPECT_EQ(keychain->items.at("ryx.storage_seed"), base64Encode(s));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecureKeyStoreTest, AcknowledgedPlaintextModeReadsAnExistingFile) {
    ::setenv("RYX_INSECURE_KEYS", "1", 1);
    ::setenv("RYX_ALLOW_INSECURE_KEY_STORAGE", kAck.c_str(), 1);
    const Bytes fileSeed(32, 0x33);
    writeText(legacy(), seedJson(fileSeed));
    EXPECT_EQ(dbKey(), std::nullopt);
    EXPECT_EQ(seed(), fileSeed);
    writeText(legacy(), "[]");
    // The same process has just loaded a good seed, yet the replaced file is noticed, so plaintext
    // mode reads the file again instead of reusing the earlier result.
    EXPECT_EQ(expectStateError([&] { seed(); }), "legacy storage identity file is corrupt");
}

TEST_F(SecureKeyStoreTest, AbsenceIsCachedUntilAWriteThroughTheStore) {
    EXPECT_EQ(test::run(io, readSecureValue("item")), std::nullopt);
    keychain->items["item"] = "behind our back";
    EXPECT_EQ(test::run(io, readSecureValue("item")), std::nullopt);
    // Two lookups but one read: the missing item itself was cached, which hides the value inserted
    // directly into the map.
    EXPECT_EQ(keychain->reads, 1);

    test::run(io, writeSecureValue("item", "stored"));
    EXPECT_EQ(test::run(io, readSecureValue("item")), "stored");
    // The write also updated the cache, so the new value is returned without a second read.
    EXPECT_EQ(keychain->reads, 1);
}

TEST_F(SecureKeyStoreTest, FailedKeychainWriteReachesTheCallerAndLeavesTheCache) {
    keychain->failWrites = true;
    EXPECT_EQ(expectStateError([&] { dbKey(); }), "keychain write of ryx.meta_db_key failed: refused");
    EXPECT_EQ(expectStateError([&] { seed(); }), "keychain write of ryx.storage_seed failed: refused");
    // The key generated for the refused write must not linger in the cache, or callers would use a
    // key that is lost at the next start.
    EXPECT_EQ(test::run(io, readSecureValue("ryx.meta_db_key")), std::nullopt);

    // The legacy file is kept when its migration fails.
    keychain->items.clear();
    restart();
    // failWrites is still set, so the migration reads a valid file and then fails to store its
    // seed. Deleting the file at that point would lose the only copy.
    writeText(legacy(), seedJson(Bytes(32, 9)));
    EXPECT_NE(expectStateError([&] { seed(); }), "no error");
    EXPECT_TRUE(fs::exists(legacy()));
}

}  // namespace
