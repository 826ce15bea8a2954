// The backend seam: moving blobs between two folder backends (copy, check,
// resume, refusal of damaged bytes), what a store that cannot be reached
// leaves behind, key shapes, endpoint addressing, and the settings keys.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "services/settings_file.h"
#include "storage/blob_backend_local.h"
#include "storage/blob_backend_migration.h"
#include "storage/blob_store.h"
#include "storage/s3/s3_client.h"
#include "support/sample_data.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/errors.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

using test::bytesOf;

// Reads the raw bytes without newline conversion. A file that cannot be opened gives an empty
// string, which then fails the comparison.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two stores side by side in one temporary folder act as the source and the target of a copy, and
// one io_context runs their tasks.
class MigrationTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    asio::io_context io;
    BlobStore source{(tmp.path() / "a").string()};
    BlobStore target{(tmp.path() / "b").string()};

    // A blob is addressed by the SHA-256 of its contents, so the returned hash is what a test
    // needs to find it again.
    std::string put(BlobStore& store, const std::string& user, const std::string& text) {
        const std::string hash = crypto::sha256Hex(bytesOf(text));
        test::run(io, store.put(user, hash, bytesOf(text)));
        return hash;
    }
    // The spool folder lies outside both stores, so staged files cannot be mistaken for blobs of
    // either.
    BlobMigrationReport copy() {
        return test::run(io, copyBlobs(source.backend(), target.backend(), tmp.path() / "spool"));
    }
};

TEST_F(MigrationTest, CopiesChecksAndResumes) {
    std::vector<std::pair<std::string, std::string>> blobs;
    // Odd numbers go to u1 and even ones to u2, so the copy has to walk more than one user and
    // keep each blob under its owner.
    for (int i = 0; i < 30; ++i) {
        const std::string user = i % 2 ? "u1" : "u2";
        blobs.emplace_back(user, put(source, user, "blob " + std::to_string(i)));
    }
    // An earlier run that was cut off had copied one already.
    put(target, blobs[3].first, "blob 3");
    // A stray folder among the blobs must neither stop the walk nor be counted.
    fs::create_directories(tmp.path() / "a" / "users" / "u1" / "blobs" / "not-a-blob");

    const BlobMigrationReport report = copy();
    // Of 30 source blobs, number 3 is already in the target, which leaves 29 to copy and one to
    // skip.
    EXPECT_EQ(report.copied, 29u);
    EXPECT_EQ(report.skipped, 1u);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        EXPECT_EQ(readFile(target.blobPath(blobs[i].first, blobs[i].second)), "blob " + std::to_string(i));
    }
    // The source keeps everything until the caller removes it; no spool file stays.
    EXPECT_TRUE(fs::exists(source.blobPath(blobs[0].first, blobs[0].second)));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "spool"));

    // A repeated run finds everything in place, which is what makes an interrupted copy resumable.
    EXPECT_EQ(copy().skipped, 30u);
    // The stray folder is not in this count either: 30 blobs were stored and 30 are removed.
    EXPECT_EQ(test::run(io, removeAllBlobs(source.backend())), 30u);
    EXPECT_EQ(test::run(io, source.exists(blobs[0].first, blobs[0].second)), false);
}

TEST_F(MigrationTest, DamagedSourceBytesStopTheCopy) {
    const std::string hash = put(source, "u1", "original bytes");
    {
        // Overwrites the file beneath the store, so its name still states the old hash while the
        // bytes no longer match it.
        std::ofstream out(source.blobPath("u1", hash), std::ios::binary | std::ios::trunc);
        out << "bit rot";
    }
    EXPECT_THROW(copy(), IntegrityError);
    // The mismatch has to be found before the bytes become visible under the address in the
    // target.
    EXPECT_FALSE(test::run(io, target.exists("u1", hash)));
}

TEST(BlobKeyTest, OnlyBlobAddressesAreBlobKeys) {
    const std::string h = crypto::sha256Hex(bytesOf("x"));
    // The key repeats the first two pairs of hash digits as folders, then gives the full hash. The
    // user part shows that letters, digits, "-" and "_" are accepted.
    const std::string good = "users/u-1_A/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
    EXPECT_TRUE(isBlobKey(good));
    // In order: an extra path part, a folder that is not hex, a dot in the user name, a folder
    // other than blobs, upper-case digits, and a temporary file name.
    for (const std::string& bad : {
             "users/u1/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h + "/x",
             "users/u1/blobs/zz/" + h.substr(2, 2) + "/" + h,
             "users/u.1/blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h,
             "users/u1/other/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h,
             "users/u1/blobs/AB/CD/" + std::string(64, 'A'),
             std::string(".tmp/") + h + ".1.tmp",
         }) {
        EXPECT_FALSE(isBlobKey(bad)) << bad;
    }
}

// A backend whose store is away: every call fails the way S3 does then.
class AwayBackend : public LocalBlobBackend {
public:
    using LocalBlobBackend::LocalBlobBackend;
    std::string kind() const override { return "s3"; }
    // The co_return after the throw is not reached, but it makes this function a coroutine. The
    // exception therefore surfaces when the task is awaited, as a real transfer's would, and not
    // at the call.
    Task<bool> storeSpool(std::string, fs::path, std::int64_t, std::string) override {
        throw BlobBackendUnavailable("нет связи");
        co_return false;
    }
    // Small bodies go the way of a remote store: staged, then storeSpool.
    Task<bool> storeBytes(std::string key, Bytes bytes, fs::path stage, std::string sha256Hex) override {
        // Names the base class explicitly to step over the local backend's own version, which
        // would write to the folder and succeed.
        co_return co_await BlobBackend::storeBytes(std::move(key), std::move(bytes), std::move(stage),
                                                   std::move(sha256Hex));
    }
};

TEST(BlobStoreBackendTest, AnUnreachableStoreLeavesNoSpoolAndNoBlob) {
    test::TempDir tmp;
    asio::io_context io;
    auto backend = std::make_shared<AwayBackend>(fs::absolute(tmp.path()));
    BlobStore store(tmp.path().string(), backend);
    const Bytes bytes = bytesOf("ciphertext");
    const std::string hash = crypto::sha256Hex(bytes);
    const fs::path spool = store.newSpoolPath(hash);
    { std::ofstream(spool) << "ciphertext"; }
    // The hash is passed as both the blob's address and the expected checksum, and 10 is the
    // length of "ciphertext".
    EXPECT_THROW(test::run(io, store.adoptSpool("u1", hash, spool, hash, 10)), BlobBackendUnavailable);
    // Adopting takes over the spool file even when it fails, so the caller has nothing left to
    // remove.
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_THROW(test::run(io, store.put("u1", hash, bytes)), BlobBackendUnavailable);
    // put stages its own copy before the transfer, and that must be gone after the failure too.
    EXPECT_TRUE(fs::is_empty(store.tmpDir()));
    // AwayBackend does not override this lookup, so the answer comes from the real folder and
    // shows that no blob was left there.
    EXPECT_FALSE(test::run(io, store.exists("u1", hash)));
}

TEST(S3ClientTest, EndpointsAndAddressing) {
    // IP addresses and localhost cannot carry a bucket name as a subdomain, so the bucket has to
    // go in the path. Port, scheme and a trailing slash make no difference.
    for (const char* e : {"http://127.0.0.1:7480", "https://[::1]:8443", "http://localhost:9000/"})
        EXPECT_TRUE(endpointWantsPathStyle(e)) << e;
    EXPECT_FALSE(endpointWantsPathStyle("https://s3.eu-central-1.example.com"));
    // In order: an unsupported scheme, no host, no scheme, a path after the host, and credentials
    // in the URL. The constructor rejects them before any connection is tried.
    for (const char* bad : {"ftp://host", "http://", "127.0.0.1:7480", "http://h/bucket", "http://u:p@h"}) {
        EXPECT_THROW(S3Client(S3Config{bad, "us-east-1", "bucket", true, "id", "secret"}), ArgumentError) << bad;
    }
    EXPECT_THROW(S3Client(S3Config{"http://h", "us-east-1", "", true, "id", "secret"}), ArgumentError);
    // With path style off, the bucket is put in front of the host. The missing port becomes 443
    // for https, and the empty region falls back to us-east-1.
    S3Client virtualHost(S3Config{"https://store.example.com", "", "bucket", false, "id", "secret"});
    EXPECT_EQ(virtualHost.endpointLabel(), "bucket.store.example.com:443");
    EXPECT_EQ(virtualHost.config().region, "us-east-1");
}

TEST(S3ClientTest, ARefusedConnectionIsUnavailableWithAReason) {
    // A port nothing listens on (bound, never listened): the connection is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
    // Port 0 let the system pick a free port. Its number has to be read before the close, because
    // a closed socket has no local endpoint to ask for.
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());
    holder.close();
    S3Client client(S3Config{endpoint, "us-east-1", "bucket", true, "id", "top-secret-key"});
    try {
        client.head("users/u/blobs/ab/cd/x");
        FAIL() << "no error";
    } catch (const BlobBackendUnavailable& e) {
        // The reason must name the host that was tried, so that a user can act on it, and must not
        // contain the secret key.
        EXPECT_NE(e.reason().find("127.0.0.1"), std::string::npos) << e.reason();
        EXPECT_EQ(e.reason().find("top-secret-key"), std::string::npos);
    }
}

TEST(AppSettingsBackendTest, OlderFilesMeanTheFolderAndS3FieldsRoundTrip) {
    test::TempDir tmp;
    PreferencesStore store(tmp.path() / "settings.json");
    store.setString(prefkeys::allowedRoot, "/data");
    // The store holds a folder but nothing about a backend, and that has to load as the folder
    // backend.
    EXPECT_FALSE(loadSettings(store).blobBackend.isS3());

    BlobBackendSettings s3;
    s3.kind = BlobBackendSettings::kS3;
    s3.endpoint = "https://s3.example.com";
    s3.region = "eu-west-1";
    s3.bucket = "vex";
    s3.pathStyle = false;
    s3.accessKeyId = "AKIDEXAMPLE";
    // Loads everything, changes the backend and saves everything, so the folder set above goes
    // through each save as well.
    const auto setBlobBackend = [&](const BlobBackendSettings& backend) {
        AppSettings settings = loadSettings(store);
        settings.blobBackend = backend;
        saveSettings(store, settings);
    };
    setBlobBackend(s3);
    EXPECT_EQ(loadSettings(store).blobBackend, s3);

    // This object carries no bucket of its own, so the "vex" read back below can come only from
    // the S3 fields already in the store.
    BlobBackendSettings local;
    setBlobBackend(local);
    const auto back = loadSettings(store).blobBackend;
    EXPECT_FALSE(back.isS3());
    EXPECT_EQ(back.bucket, "vex");  // kept for a later move back
    clearSettings(store);
    // Asks the store directly, because loaded settings would not tell a removed key from one
    // ignored for the folder backend.
    EXPECT_FALSE(store.getString(prefkeys::s3Bucket).has_value());
}

}  // namespace
