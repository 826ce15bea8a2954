// Choosing where the blobs live (the settings screen and --blob-store share
// it): settings that cannot work are refused in words, a switch away from a
// store that holds blobs is refused with the way to move them, new keys for
// the same bucket are not a switch, and the secret goes only to the keychain.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "services/settings_file.h"
#include "services/blob_store_choice.h"
#include "services/preferences_store.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

// A loopback port nobody listens on.
int closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

BlobBackendSettings s3(const std::string& endpoint, const std::string& bucket, const std::string& keyId = "AKID") {
    BlobBackendSettings s;
    s.kind = BlobBackendSettings::kS3;
    s.endpoint = endpoint;
    s.bucket = bucket;
    s.accessKeyId = keyId;
    return s;
}

template <class E, class F>
std::string failure(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no failure)";
}

class BlobStoreChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
    }
    void TearDown() override { SecureKeyStore::resetCacheForTests(); }

    test::ScopedEnv insecure{"RYX_INSECURE_KEYS", nullptr};
    test::TempDir tmp;
    asio::io_context io;
    PreferencesStore prefs{tmp.path() / "settings.json"};
    std::string root = (tmp.path() / "store").string();
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort());

    bool save(const BlobBackendSettings& s, const std::string& secret) {
        return test::run(io, saveBlobStoreChoice(prefs, root, s, secret));
    }
    std::optional<std::string> savedSecret() { return test::run(io, loadS3SecretKey(root)); }
    void putBlob() {
        BlobStore store(root);
        const std::string text = "ciphertext";
        const Bytes bytes(text.begin(), text.end());
        test::run(io, store.put("phone", crypto::sha256Hex(bytes), bytes));
    }
};

TEST_F(BlobStoreChoiceTest, SettingsThatCannotWorkAreRefusedInWords) {
    const struct {
        const char* name;
        BlobBackendSettings settings;
        const char* message;
    } cases[] = {
        {"no endpoint", s3("", "bucket"), "укажите адрес хранилища S3"},
        {"bucket with capitals", s3("http://127.0.0.1:9", "Bucket"),
         "имя корзины S3: от 3 до 63 строчных латинских букв, цифр, точек и дефисов"},
        {"bucket too short", s3("http://127.0.0.1:9", "ab"),
         "имя корзины S3: от 3 до 63 строчных латинских букв, цифр, точек и дефисов"},
        {"no access key", s3("http://127.0.0.1:9", "bucket", " "), "укажите идентификатор ключа доступа S3"},
        {"not http", s3("ftp://127.0.0.1", "bucket"), "адрес хранилища S3 должен иметь вид http(s)://хост[:порт]"},
        {"a path after the host", s3("http://127.0.0.1:9/x", "bucket"),
         "адрес хранилища S3 должен иметь вид http(s)://хост[:порт]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure<ArgumentError>([&] { normalizedBlobBackend(c.settings); }), c.message);
        // Neither checked nor saved.
        EXPECT_EQ(failure<ArgumentError>([&] { test::run(io, checkBlobStore(c.settings, "secret", root)); }),
                  c.message);
        EXPECT_EQ(failure<ArgumentError>([&] { save(c.settings, "secret"); }), c.message);
    }
    EXPECT_FALSE(loadSettings(prefs).blobBackend.isS3());

    BlobBackendSettings tidy = s3(" http://127.0.0.1:9// ", " bucket ");
    tidy.region = " ";
    tidy = normalizedBlobBackend(tidy);
    EXPECT_EQ(tidy.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(tidy.bucket, "bucket");
    EXPECT_EQ(tidy.region, "us-east-1");
}

TEST_F(BlobStoreChoiceTest, CheckNamesTheReasonAndNeedsASecret) {
    // The folder needs no check.
    test::run(io, checkBlobStore(BlobBackendSettings{}, "", root));
    // No secret given and none saved.
    EXPECT_EQ(failure<ArgumentError>([&] { test::run(io, checkBlobStore(s3(unreachable, "bucket"), "", root)); }),
              "укажите секретный ключ S3");
    // A store that does not answer: the reason names it, and never the secret.
    const std::string reason = failure<BlobBackendUnavailable>(
        [&] { test::run(io, checkBlobStore(s3(unreachable, "bucket"), "TOPSECRET", root)); });
    EXPECT_NE(reason.find("нет связи с 127.0.0.1:"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("TOPSECRET"), std::string::npos);
}

TEST_F(BlobStoreChoiceTest, SwitchAwayFromBlobsIsRefusedWithTheWayToMoveThem) {
    putBlob();
    const std::string refusal = failure<StateError>([&] { save(s3(unreachable, "bucket"), "secret"); });
    EXPECT_EQ(refusal,
              "в текущем хранилище (папка на этом компьютере) есть блобы; перенесите их командой vex-storage-node "
              "migrate-blobs --to s3://bucket при остановленном узле");
    // Nothing changed: neither the settings nor the keychain.
    EXPECT_FALSE(loadSettings(prefs).blobBackend.isS3());
    EXPECT_FALSE(savedSecret());
    // Choosing the folder again is no switch.
    EXPECT_FALSE(save(BlobBackendSettings{}, ""));
}

TEST_F(BlobStoreChoiceTest, EmptyFolderSwitchesAndNewKeysForTheSameBucketAreNoSwitch) {
    EXPECT_TRUE(save(s3(unreachable + "/", "bucket"), "first-secret"));
    AppSettings settings = loadSettings(prefs);
    EXPECT_EQ(settings.blobBackend, normalizedBlobBackend(s3(unreachable, "bucket")));
    EXPECT_EQ(savedSecret(), "first-secret");
    EXPECT_EQ(prefs.getString(prefkeys::s3AccessKeyId), "AKID");

    // The same again with the secret left empty: nothing to do, the saved secret stays.
    EXPECT_FALSE(save(s3(unreachable, "bucket"), ""));
    EXPECT_EQ(savedSecret(), "first-secret");

    // A rotated key for the same bucket is stored without looking into the
    // (unreachable) store: the blobs stay where they are.
    BlobBackendSettings rotated = s3(unreachable, "bucket", "AKID2");
    rotated.region = "eu-west-1";
    EXPECT_TRUE(save(rotated, "second-secret"));
    EXPECT_EQ(loadSettings(prefs).blobBackend.accessKeyId, "AKID2");
    EXPECT_EQ(savedSecret(), "second-secret");

    // Another bucket is a switch: the current one must be looked into, and here cannot be.
    const std::string refusal = failure<StateError>([&] { save(s3(unreachable, "other"), "x"); });
    EXPECT_EQ(refusal.rfind("не удалось проверить текущее хранилище блобов (нет связи с 127.0.0.1:", 0), 0u)
        << refusal;
    EXPECT_EQ(loadSettings(prefs).blobBackend.bucket, "bucket");
    EXPECT_EQ(savedSecret(), "second-secret");
}

}  // namespace
