// meta.db.enc read and written by an independent AES-GCM and SQLite
// implementation (Debian's Python: python3-cryptography, sqlite3).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/meta_db_crypto.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/files.h"

// Passes the encrypted metadata database between the node and a Python script and compares the
// rows each side reads. The fixture gives both the same random key: the node finds it in a memory
// keychain, the script gets it as hex on its command line. The node's coroutines run to completion
// on the fixture's io_context, and the database is closed before the script reads the file. The
// script reports through its exit code and its stdout, which is JSON after a decrypt.
extern char** environ;

using namespace vex;
namespace fs = std::filesystem;

namespace {

struct ProcessResult {
    // Stays -1 unless the script exits normally, so a script killed by a signal can't pass for
    // success.
    int exitCode = -1;
    std::string out;
};

// Runs the interop script with these arguments (no shell) and collects its stdout.
ProcessResult runScript(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", VEX_META_DB_INTEROP_SCRIPT});
    std::vector<char*> argv;
    // These pointers reach into the strings of args, so args must not change until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes into the pipe; stderr stays the test's own, so a Python traceback shows
    // there and not in out.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ProcessResult result;
    // posix_spawn returns its error number instead of setting errno. No child exists then, so
    // there is nothing to wait for.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start /usr/bin/python3");
    }
    char buf[4096];
    // Reading ends at 0, which comes only once every write end is closed; had the parent kept its
    // copy, this loop would hang. Draining the pipe before waitpid also matters: a script with
    // more output than the pipe holds would block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class MetaDbInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(SecureKeyStore::testHarnessVariable);
        ::unsetenv("RYX_INSECURE_KEYS");
        // The node's key is one the other side knows too.
        auto keychain = makeMemoryKeychain();
        // The members are initialised before SetUp, so key already holds its bytes. The keychain
        // must be in place before a test calls MetaDb::open.
        keychain->write("ryx.meta_db_key", base64Encode(key));
        test::installKeychain(keychain);
    }

    test::TempDir tmp;
    // Built from tmp, so it must be declared after it.
    fs::path root = tmp.path();
    Bytes key = crypto::randomBytes(32);
    asio::io_context io;
};

}  // namespace

TEST_F(MetaDbInteropTest, PythonDecryptsWhatTheNodeEncrypted) {
    auto db = test::run(io, MetaDb::open(root.string()));
    ASSERT_TRUE(db->database().hasKey());
    const std::string hash = crypto::sha256Hex(asBytes("blob"));
    db->peers().upsert({"phone-1", "ed25519:abc", "Pixel", 1700000000, 0, false});
    db->blobs().insert("phone-1", hash, 1234, 1700000100);
    db->audit().append(1700000100, "PUT", std::string("phone-1"), hash, 1234, "ok");
    test::run(io, db->database().close());
    ASSERT_FALSE(fs::exists(root / "meta.db"));

    const fs::path out = root / "decrypted.db";
    auto r = runScript({"decrypt", (root / "meta.db.enc").string(), toHex(key), out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Bytes image = files::readFile(out);
    // The length is given because the literal's 16th byte is a NUL, which a plain C string
    // conversion would drop.
    EXPECT_EQ(asString(ByteView(image).first(16)), std::string("SQLite format 3\0", 16));
    // Encryption adds a fixed 33 bytes and no padding: an 8192-byte image makes an 8225-byte file.
    EXPECT_EQ(image.size() + 33, fs::file_size(root / "meta.db.enc"));

    auto tables = boost::json::parse(r.out).as_object();
    const auto& peers = tables["peers"].as_array();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].at("user_uuid").as_string(), "phone-1");
    EXPECT_EQ(peers[0].at("name").as_string(), "Pixel");
    const auto& blobs = tables["blobs"].as_array();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].at("hash").as_string(), hash);
    EXPECT_EQ(blobs[0].at("size").as_int64(), 1234);
    // The test never passes a state; insert sets this one itself.
    EXPECT_EQ(blobs[0].at("state").as_string(), "present");
    const auto& audit = tables["audit_log"].as_array();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].at("op").as_string(), "PUT");
    EXPECT_EQ(audit[0].at("result").as_string(), "ok");
}

TEST_F(MetaDbInteropTest, NodeOpensALegacyFileWrittenByPython) {
    auto r = runScript({"legacy", root.string(), toHex(key)});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_TRUE(fs::exists(root / "meta.db.enc"));
    ASSERT_FALSE(fs::exists(root / "meta.db"));

    auto db = test::run(io, MetaDb::open(root.string()));
    // Opening consumes the encrypted file; closing writes it anew.
    EXPECT_FALSE(fs::exists(root / "meta.db.enc"));
    auto peers = db->peers().list();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].userUuid, "py-user");
    EXPECT_EQ(peers[0].pubkey, "ed25519:py");
    EXPECT_EQ(peers[0].addedAt, 1700000000);
    auto blobs = db->blobs().list();
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].size, 4096);
    EXPECT_EQ(blobs[0].lastAccess, 1700000002);
    auto audit = db->audit().list();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].detail, "Python phone");
    // A missing hash must come back as no value, not as an empty string.
    EXPECT_EQ(audit[0].hash, std::nullopt);

    // Closing writes the current format, which Python reads back.
    test::run(io, db->database().close());
    const Bytes packed = files::readFile(root / "meta.db.enc");
    EXPECT_EQ(asString(ByteView(packed).first(5)), std::string("RYX1\x01", 5));
    r = runScript({"decrypt", (root / "meta.db.enc").string(), toHex(key), (root / "again.db").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(boost::json::parse(r.out).at("peers").as_array().size(), 1u);
}

// A database of several of the node's streaming pieces, in both forms and
// both ways: the pieces must join into the one AES-GCM stream that the other
// side reads and writes whole. Python's file is also one of an earlier
// version (no usage table), whose totals the first open fills.
TEST_F(MetaDbInteropTest, ADatabaseOfSeveralPiecesCrossesBothWays) {
    // The form serves as script command and folder name, so the two rounds share a key but no
    // files.
    for (const char* form : {"legacy", "v1"}) {
        SCOPED_TRACE(form);
        const fs::path dir = root / form;
        fs::create_directories(dir);
        auto r = runScript({form, dir.string(), toHex(key), "3000"});  // 3,000 audit rows of 1 KiB
        ASSERT_EQ(r.exitCode, 0) << r.out;
        // Guards the premise: if kChunk grew or the script wrote less, the joins between pieces
        // would go untested.
        ASSERT_GT(fs::file_size(dir / "meta.db.enc"), 2 * MetaDbCrypto::kChunk);

        auto db = test::run(io, MetaDb::open(dir.string()));
        EXPECT_FALSE(fs::exists(dir / "meta.db.enc"));
        const auto audit = db->audit().list();
        ASSERT_FALSE(audit.empty());
        // Rows count from 0, so 2999 is the last of 3,000 and list() starts with the newest.
        EXPECT_EQ(audit.front().detail.substr(0, 4), "2999");
        EXPECT_EQ(db->blobs().userUsage("py-user").bytes, 4096);
        db->blobs().insert("py-user", crypto::sha256Hex(asBytes("node")), 100, 1700009000);
        test::run(io, db->database().close());

        const Bytes packed = files::readFile(dir / "meta.db.enc");
        EXPECT_EQ(asString(ByteView(packed).first(5)), std::string("RYX1\x01", 5));
        r = runScript({"decrypt", (dir / "meta.db.enc").string(), toHex(key), (dir / "back.db").string()});
        // Cut short because the output can hold thousands of rows.
        ASSERT_EQ(r.exitCode, 0) << r.out.substr(0, 200);
        auto tables = boost::json::parse(r.out).as_object();
        // The 3,000 requested rows plus the one the script also writes without a count. Neither
        // opening nor blobs().insert adds an audit row, as the single rows in the tests above
        // show.
        EXPECT_EQ(tables["audit_log"].as_array().size(), 3001u);
        EXPECT_EQ(tables["blobs"].as_array().size(), 2u);
        // Still 33 bytes with several pieces; a nonce or tag for each piece would make the
        // difference grow with their number.
        EXPECT_EQ(fs::file_size(dir / "back.db") + 33, packed.size());
    }
}
