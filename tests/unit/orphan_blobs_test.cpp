/*
 * Checks the start-up pass that compares blob files on disk with the rows in the database. Files
 * are planted directly at blob addresses without a row, adoptOrphanBlobs runs over them, and the
 * outcome is read from its report, the disk and the table. A file whose content matches its hash
 * gains a row, and one that does not match is deleted. Files that have a row, or lie outside a
 * blob address, stay as they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "storage/blob_store.h"
#include "storage/meta_db.h"
#include "storage/orphan_blobs.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"
#include "support/test_support.h"
#include "util/crypto.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

class OrphanBlobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(tmp.str()));
    }
    void TearDown() override {
        // The database is closed while io and the temporary folder still exist, since members are
        // destroyed after TearDown. The key cache is static and would otherwise outlive this
        // test's keychain.
        test::run(io, db->database().close());
        SecureKeyStore::resetCacheForTests();
    }

    // A file written straight to a blob address, as a crash would leave it.
    fs::path plant(const std::string& user, const std::string& hash, const std::string& content,
                   std::int64_t mtime = 1'600'000'000) {
        // The path comes from the store itself, so the file lies where a normal write would put
        // it, but nothing is told to the database.
        const fs::path p = store.blobPath(user, hash);
        fs::create_directories(p.parent_path());
        files::writeFileSynced(p, asBytes(content));
        // The time is set after the write, because writing would replace it with the current time.
        // Adoption takes the row's times from it.
        const utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ::utime(p.c_str(), &times);
        return p;
    }

    struct Row {
        std::int64_t size, createdAt, lastAccess, refcount;
        std::string state;
    };
    // Reads the table over a connection of its own, so the result is what was really stored and
    // not an answer from memory. It returns rows in any state, and nullopt when there is none.
    std::optional<Row> row(const std::string& user, const std::string& hash) {
        sqlite::Connection raw((tmp.path() / "meta.db").string());
        auto st = raw.prepare(
            "SELECT size, created_at, last_access, refcount, state FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, user).bind(2, hash);
        if (!st->step()) return std::nullopt;
        return Row{st->integer("size"), st->integer("created_at"), st->integer("last_access"), st->integer("refcount"),
                   st->text("state")};
    }

    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, "true"};
    test::TempDir tmp;
    asio::io_context io;
    std::unique_ptr<MetaDb> db;
    BlobStore store{tmp.str()};
};

TEST_F(OrphanBlobsTest, FilesWithoutRowsAreAdoptedOrRemovedAndTheRestIsLeftAlone) {
    const std::string good = "acknowledged ciphertext";
    const std::string goodHash = crypto::sha256Hex(asBytes(good));
    const fs::path adopted = plant("phone-a", goodHash, good, 1'650'000'000);

    const std::string torn = "half of a blob";
    // The address is the hash of other content than the file holds, which is how a write cut short
    // looks.
    const std::string tornHash = crypto::sha256Hex(asBytes("the whole blob"));
    const fs::path removed = plant("phone-a", tornHash, torn);

    // A file with a row (any state) is the database's business.
    const std::string known = "known";
    const std::string knownHash = crypto::sha256Hex(asBytes(known));
    const fs::path kept = plant("phone-b", knownHash, known);
    db->blobs().insert("phone-b", knownHash, 5, 1'700'000'000);
    // One insert and one decrement leave no reference, so the row is pending deletion but still
    // exists. That is enough for the pass to leave the file alone.
    db->blobs().decrementRef("phone-b", knownHash);  // pending deletion
    // Files that are not at a blob address are not ours to judge.
    const fs::path stray = store.rootAbs() / "users" / "phone-a" / "blobs" / "notes.txt";
    files::writeFileSynced(stray, asBytes("x"));
    // The name is a valid hash, but the folders above it are not the ones blobPath gives. The
    // content does not match the hash either, so judging it by content alone would delete it.
    const fs::path misplaced = store.rootAbs() / "users" / "phone-a" / "blobs" / "00" / "00" / goodHash;
    fs::create_directories(misplaced.parent_path());
    files::writeFileSynced(misplaced, asBytes("y"));

    const OrphanBlobReport report = test::run(io, adoptOrphanBlobs(*db, store));
    EXPECT_EQ(report.adopted, 1u);
    EXPECT_EQ(report.removed, 1u);

    const auto r = row("phone-a", goodHash);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, static_cast<std::int64_t>(good.size()));
    EXPECT_EQ(r->createdAt, 1'650'000'000);
    EXPECT_EQ(r->lastAccess, 1'650'000'000);
    EXPECT_EQ(r->refcount, 1);
    EXPECT_EQ(r->state, "present");
    // Usage is asked of the open MetaDb, so adoption must also show in its own accounting and not
    // just in the table.
    EXPECT_EQ(db->blobs().userUsage("phone-a").bytes, static_cast<std::int64_t>(good.size()));
    EXPECT_TRUE(fs::exists(adopted));

    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(row("phone-a", tornHash));

    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(row("phone-b", knownHash)->state, "pending_delete");
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(misplaced));

    // A second start finds nothing to do.
    const OrphanBlobReport again = test::run(io, adoptOrphanBlobs(*db, store));
    // The good file has a row now and the torn one is gone, so neither counts again.
    EXPECT_EQ(again.adopted + again.removed, 0u);
}

TEST_F(OrphanBlobsTest, AFolderWithoutBlobsIsFine) {
    const OrphanBlobReport report = test::run(io, adoptOrphanBlobs(*db, store));
    EXPECT_EQ(report.adopted + report.removed, 0u);
}

}  // namespace
