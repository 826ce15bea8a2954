// Runs against a real Secret Service (through tests/tools/with-keyring).
// The TwoRuns tests run as two processes over one keyring folder: "Store"
// first, then "ReadBack"; they share a state folder named by VEX_TEST_STATE_DIR.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pairing/storage_keys.h"
#include "storage/keychain.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

// Finds items by the two attributes alone, whatever schema wrote them.
const SecretSchema kByAttributes = {
    "org.vex.Storage.Probe",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The values of the items with these attributes in the default collection.
std::vector<std::string> defaultCollectionValues(const std::string& name) {
    // GLib needs an error pointer that starts out null, and the same variable then serves the
    // three calls below.
    GError* error = nullptr;
    // Opening a session here sets up the channel that secret values travel through, which the
    // search needs to load them.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    // The alias resolves to whichever collection the service treats as default. It can come back
    // null without an error when no such collection exists; the result is then an empty list and
    // the caller's comparison fails.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    std::vector<std::string> values;
    if (collection) {
        // The table has no destroy functions, so it borrows its keys and values. The literals and
        // name.c_str() outlive the search, and freeing the table leaves them alone.
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("application"), const_cast<char*>("vex-storage"));
        g_hash_table_insert(attrs, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
        // SEARCH_ALL returns each match instead of the first one, so a write that added a second
        // item instead of replacing would show up as two values.
        GList* items = secret_collection_search_sync(
            collection, &kByAttributes, attrs,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        EXPECT_EQ(error, nullptr);
        for (GList* l = items; l; l = l->next) {
            // The getter hands out a new reference, which is why each value is unreferenced after
            // its text is copied. It gives null for an item whose secret was not loaded.
            SecretValue* v = secret_item_get_secret(SECRET_ITEM(l->data));
            if (v) {
                values.emplace_back(secret_value_get_text(v));
                secret_value_unref(v);
            }
        }
        // Frees the list cells and drops the reference held on each item; freeing the cells alone
        // would leak the items.
        g_list_free_full(items, g_object_unref);
        g_hash_table_unref(attrs);
        g_object_unref(collection);
    }
    if (service) g_object_unref(service);
    if (error) g_error_free(error);
    return values;
}

// with-keyring returns before GNOME Keyring has created and unlocked its
// login collection; until then every write fails. Wait for it once.
class LoginCollectionReady : public ::testing::Environment {
public:
    // Runs once before the first test. The sleeps add up to at most 400 x 50 ms = 20 seconds, plus
    // the time of the calls. A run without a service returns at once, because the wait could not
    // succeed.
    void SetUp() override {
        if (std::getenv("VEX_TEST_NO_SECRET_SERVICE")) return;
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (ready()) return;
            usleep(50'000);
        }
        FAIL() << "the keychain's login collection did not become ready";
    }

private:
    // An unreachable service, an unresolved alias and a locked collection all count as "not yet".
    // Errors are freed without being reported, since they are expected while the keyring starts.
    static bool ready() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) g_error_free(error);
        if (!service) return false;
        // g_error_free leaves the old pointer value behind, and the next call requires a null one.
        error = nullptr;
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) g_error_free(error);
        const bool unlocked = collection && !secret_collection_get_locked(collection);
        if (collection) g_object_unref(collection);
        g_object_unref(service);
        return unlocked;
    }
};

// The initializer registers the environment during static initialization, before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it; the variable exists for
// that side effect.
[[maybe_unused]] ::testing::Environment* const loginCollectionReady =
    ::testing::AddGlobalTestEnvironment(new LoginCollectionReady);

std::optional<fs::path> stateDir() {
    const char* dir = std::getenv("VEX_TEST_STATE_DIR");
    if (!dir) return std::nullopt;
    return fs::path(dir);
}

TEST(SecretServiceKeychain, WriteReadReplaceAndAbsent) {
    auto keychain = makeSecretServiceKeychain();
    // The process id keeps the name apart from items left by other runs, since the test does not
    // delete what it writes. The first read depends on that.
    const std::string name = "test.item." + std::to_string(::getpid());
    EXPECT_EQ(keychain->read(name), std::nullopt);

    const std::string first = base64Encode(crypto::randomBytes(32));
    keychain->write(name, first);
    EXPECT_EQ(keychain->read(name), first);

    // Spaces, symbols and non-ASCII letters show that an item holds arbitrary UTF-8 text, beyond
    // the base64 used for keys.
    const std::string second = "second value with +/= and ünïcode";
    keychain->write(name, second);
    EXPECT_EQ(keychain->read(name), second);
    // Replaced in place, in the default collection, found by application and item name.
    EXPECT_EQ(defaultCollectionValues(name), std::vector<std::string>{second});

    // A name that merely extends a stored one must not match: lookup is by the exact name.
    EXPECT_EQ(keychain->read(name + ".other"), std::nullopt);
}

// The key store gets its own keychain object, and a second one inspects what it wrote, so the
// checks go through the service and not through state kept in one object.
TEST(TwoRuns, Store) {
    auto dir = stateDir();
    if (!dir) GTEST_SKIP() << "VEX_TEST_STATE_DIR not set";
    SecureKeyStore::setKeychain(makeSecretServiceKeychain());
    auto keychain = makeSecretServiceKeychain();
    // Both items must be absent, otherwise the loadOrCreate calls below would load and the
    // creating path would go untested. Repeating Store over the same keyring stops here.
    ASSERT_EQ(keychain->read("ryx.meta_db_key"), std::nullopt) << "keyring not fresh";
    ASSERT_EQ(keychain->read("ryx.storage_seed"), std::nullopt) << "keyring not fresh";

    // First start of a node: both items are created.
    const fs::path root = *dir / "root";
    asio::io_context io;
    auto key = test::run(io, SecureKeyStore::loadOrCreateMetaDbKey());
    ASSERT_TRUE(key);
    auto keys = test::run(io, StorageKeys::loadOrCreate(root.string()));
    EXPECT_EQ(keychain->read("ryx.meta_db_key"), base64Encode(*key));
    auto seed = keychain->read("ryx.storage_seed");
    ASSERT_TRUE(seed);
    // Rebuilding the keys from the stored seed and comparing public keys proves that the keychain
    // item alone is enough to restore the identity.
    EXPECT_EQ(StorageKeys::fromSeed(*base64DecodeCanonical(*seed))->publicKeyString(), keys->publicKeyString());
    // With the seed in the keychain, no key file may appear in the storage folder.
    EXPECT_FALSE(fs::exists(root / "keys.json"));

    // A plain item checks persistence apart from the key store. A failed ASSERT above returns
    // before the expected file is written, and ReadBack then stops at its first check.
    keychain->write("test.shared", "from the first process");
    // Only a digest of the key leaves the keychain.
    std::ofstream(*dir / "expected") << crypto::sha256Hex(*key) << "\n" << keys->publicKeyString() << "\n";
}

TEST(TwoRuns, ReadBack) {
    auto dir = stateDir();
    if (!dir) GTEST_SKIP() << "VEX_TEST_STATE_DIR not set";
    std::ifstream in(*dir / "expected");
    std::string keyDigest, publicKey;
    // The order matches what Store wrote: the digest on the first line, the public key on the
    // second.
    ASSERT_TRUE(std::getline(in, keyDigest) && std::getline(in, publicKey)) << "the Store run did not complete";

    auto keychain = makeSecretServiceKeychain();
    EXPECT_EQ(keychain->read("test.shared"), "from the first process");

    SecureKeyStore::setKeychain(makeSecretServiceKeychain());
    asio::io_context io;
    auto key = test::run(io, SecureKeyStore::loadOrCreateMetaDbKey());
    ASSERT_TRUE(key);
    // Had the item been lost, loadOrCreate would have made a fresh key and the digest would
    // differ. Comparing digests keeps the key itself out of the state folder.
    EXPECT_EQ(crypto::sha256Hex(*key), keyDigest);
    auto keys = test::run(io, StorageKeys::loadOrCreate((*dir / "root").string()));
    EXPECT_EQ(keys->publicKeyString(), publicKey);
}

// The variable that skips the collection wait also enables this test, so it runs just where the
// other keychain tests have no service to talk to.
TEST(NoSecretService, KeychainCallsFailWithStateError) {
    if (!std::getenv("VEX_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "needs an unreachable session bus";
    auto keychain = makeSecretServiceKeychain();
    const std::string value = "c2VjcmV0IHRoYXQgbXVzdCBub3QgbGVhaw==";
    try {
        keychain->write("ryx.meta_db_key", value);
        FAIL() << "write succeeded without a Secret Service";
    } catch (const StateError& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the message opens with the operation and the item name.
        EXPECT_EQ(text.rfind("keychain write of ryx.meta_db_key failed: ", 0), 0u) << text;
        // The message may name the item but must not carry the value being stored.
        EXPECT_EQ(text.find(value), std::string::npos);
    }
    // A read must throw here instead of returning nullopt. Nullopt means "no such item", and a
    // caller such as loadOrCreateMetaDbKey would answer it by making a new key.
    EXPECT_THROW(keychain->read("ryx.meta_db_key"), StateError);

    SecureKeyStore::setKeychain(makeSecretServiceKeychain());
    asio::io_context io;
    EXPECT_THROW(test::run(io, SecureKeyStore::loadOrCreateMetaDbKey()), StateError);
}

}  // namespace
