/*
 * Runs BlobGcRunner::runOnce against a real MetaDb and BlobStore in a temporary folder and checks
 * what is gone afterwards, both as a row and as a file. The runner's third argument is the expiry
 * in days: with 0, age plays no part and just the rows pending deletion are collected; with 7,
 * rows last accessed longer ago than that go too. A run takes rows out in steps, then removes
 * their files, so the later tests look at what can happen between the two: a file that will not
 * go, an upload of the same blob, other work on the loop. Coroutines run on the fixture's
 * io_context.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "storage/blob_gc_runner.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;

class BlobGcRunnerTest : public ::testing::Test {
protected:
    // The in-memory keychain goes in before MetaDb::open, so that a key lookup made while opening
    // finds it. The harness variable is a member and so is already set by then.
    void SetUp() override {
        test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(dir.string()));
        store = std::make_unique<BlobStore>(dir.string());
    }
    // GoogleTest calls TearDown even when SetUp failed, so db may still be null here. The database
    // is closed through io while the MetaDb object still exists; reset comes after.
    void TearDown() override {
        if (db) test::run(io, db->database().close());
        db.reset();
    }

    // Stores a blob file and its row, last accessed ageDays ago.
    std::string storeBlob(const std::string& user, const std::string& content, std::int64_t ageDays) {
        Bytes b(content.begin(), content.end());
        std::string h = crypto::sha256Hex(b);
        test::run(io, store->put(user, h, b));
        // The insert gives a new row its first reference. The age is taken off in seconds: 8 days
        // puts the last access at now - 691200.
        db->blobs().insert(user, h, static_cast<std::int64_t>(b.size()), nowSeconds() - ageDays * kDay);
        return h;
    }
    bool fileThere(const std::string& user, const std::string& h) { return fs::exists(store->blobPath(user, h)); }
    bool rowThere(const std::string& user, const std::string& h) { return db->blobs().stat(user, h).has_value(); }

    // Members are destroyed in reverse order: store and db go before io, and the folder and the
    // environment variable outlast all three. dir is initialised from tmp, so it has to stay below
    // it.
    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, "true"};
    test::TempDir tmp;
    fs::path dir = tmp.path();
    asio::io_context io;
    std::unique_ptr<MetaDb> db;
    std::unique_ptr<BlobStore> store;
};

}  // namespace

TEST_F(BlobGcRunnerTest, WithoutExpiryCollectsOnlyPendingBlobs) {
    const std::string deleted = storeBlob("u1", "deleted once", 0);
    // The count drops from 1 to 0, which makes the row pending deletion; the file stays on disk
    // until a run.
    ASSERT_EQ(db->blobs().decrementRef("u1", deleted), 0);
    const std::string ancient = storeBlob("u1", "kept forever", 3650);
    const std::string twice = storeBlob("u1", "stored twice", 400);
    // A second insert of the same address raises the count to 2 rather than adding a row, so the
    // decrement below leaves 1 and the blob is not pending.
    db->blobs().insert("u1", twice, 12, nowSeconds() - 400 * kDay);
    db->blobs().decrementRef("u1", twice);  // one reference left

    BlobGcRunner gc(*db, *store, 0);
    std::vector<std::string> removed;
    gc.onRemoved = [&](const std::string& user, const std::string& h) { removed.push_back(user + "/" + h); };
    EXPECT_EQ(test::run(io, gc.runOnce()), 1u);
    EXPECT_EQ(removed, std::vector<std::string>{"u1/" + deleted});
    EXPECT_FALSE(fileThere("u1", deleted));
    EXPECT_FALSE(rowThere("u1", deleted));
    EXPECT_TRUE(fileThere("u1", ancient));
    EXPECT_TRUE(rowThere("u1", ancient));
    EXPECT_TRUE(fileThere("u1", twice));
    // The first run took the row as well as the file, so a second one finds nothing left to count.
    EXPECT_EQ(test::run(io, gc.runOnce()), 0u);
}

TEST_F(BlobGcRunnerTest, WithExpiryCollectsStaleBlobsWhateverTheirState) {
    const std::string stale = storeBlob("u1", "eight days old", 8);
    const std::string fresh = storeBlob("u1", "six days old", 6);
    const std::string otherUser = storeBlob("u2", "eight days old", 8);
    // Same content and so the same hash as u1's stale blob, but rows belong to a user: this insert
    // renews the last access for u2 and leaves u1's row eight days old.
    db->blobs().insert("u2", otherUser, 14, nowSeconds());  // downloaded or stored again today
    ASSERT_EQ(db->blobs().userUsage("u1").files, 2);

    BlobGcRunner gc(*db, *store, 7);
    EXPECT_EQ(test::run(io, gc.runOnce()), 1u);
    EXPECT_FALSE(fileThere("u1", stale));
    EXPECT_FALSE(rowThere("u1", stale));
    EXPECT_FALSE(test::run(io, store->openBlobFile("u1", stale)).has_value());
    EXPECT_TRUE(fileThere("u1", fresh));
    EXPECT_TRUE(fileThere("u2", otherUser));
    EXPECT_EQ(db->blobs().userUsage("u1").files, 1);
    // What remains is "six days old", 12 bytes, so usage follows the removed row in both files and
    // bytes.
    EXPECT_EQ(db->blobs().userUsage("u1").bytes, 12);
}

TEST_F(BlobGcRunnerTest, NothingToCollectTouchesNoFile) {
    const std::string h = storeBlob("u1", "live", 1);
    // The modification time would show a rewrite of the file, which a mere existence check would
    // miss.
    const auto mtime = fs::last_write_time(store->blobPath("u1", h));
    BlobGcRunner gc(*db, *store, 30);
    EXPECT_EQ(test::run(io, gc.runOnce()), 0u);
    EXPECT_EQ(fs::last_write_time(store->blobPath("u1", h)), mtime);
    EXPECT_TRUE(rowThere("u1", h));
}

TEST_F(BlobGcRunnerTest, CountsMissingFilesAndSkipsMalformedAddresses) {
    const std::string gone = storeBlob("u1", "file already removed", 0);
    // The file goes but the row stays, so the run meets a pending row with nothing on disk behind
    // it.
    test::run(io, store->remove("u1", gone));
    db->blobs().markPendingDelete("u1", gone);
    const std::string h = crypto::sha256Hex(asBytes("x"));
    // The table takes addresses that BlobStore refuses. Such a row can have no file, yet it must
    // go without stopping the run.
    db->blobs().insert("bad/user", h, 1, nowSeconds());
    db->blobs().markPendingDelete("bad/user", h);
    db->blobs().insert("u1", "NOT-A-HASH", 1, nowSeconds());
    db->blobs().markPendingDelete("u1", "NOT-A-HASH");
    const std::string last = storeBlob("u1", "still deleted", 0);
    db->blobs().decrementRef("u1", last);

    BlobGcRunner gc(*db, *store, 0);
    // The result counts collected rows, not unlinked files: the missing file, the two malformed
    // addresses and the last blob make 4, though a single file was there to remove.
    EXPECT_EQ(test::run(io, gc.runOnce()), 4u);
    EXPECT_FALSE(fileThere("u1", last));
    EXPECT_FALSE(rowThere("bad/user", h));
}

TEST_F(BlobGcRunnerTest, AFileThatCannotBeRemovedEndsTheRun) {
    const std::string h = crypto::sha256Hex(asBytes("blocked"));
    fs::path p = store->blobPath("u1", h);
    fs::create_directories(p / "inside");  // unlink refuses a directory
    db->blobs().insert("u1", h, 7, nowSeconds());
    db->blobs().markPendingDelete("u1", h);

    BlobGcRunner gc(*db, *store, 0);
    // The error raised inside the coroutine reaches the caller through test::run.
    EXPECT_THROW(test::run(io, gc.runOnce()), fs::filesystem_error);
    EXPECT_FALSE(rowThere("u1", h));  // the row went in the first step
    EXPECT_TRUE(fs::exists(p));
}

TEST_F(BlobGcRunnerTest, AnUploadDuringTheRunKeepsItsFile) {
    const std::string content = "uploaded again";
    const std::string h = storeBlob("u1", content, 0);
    db->blobs().decrementRef("u1", h);  // pending deletion, file still on disk

    // The upload path: lock, store the file, record the row, unlock. It waits
    // on the file system while the run collects the old row.
    std::vector<std::string> log;
    // The coroutine uses the lambda's captures after it first suspends, so the lambda object and
    // log must live until io.run() returns. Calling a temporary lambda here would leave it with
    // dangling references.
    auto upload = [&]() -> Task<void> {
        auto guard = co_await store->addressLocks().acquire(BlobStore::lockKey("u1", h));
        log.push_back("upload locked");
        auto r = co_await store->put("u1", h, Bytes(content.begin(), content.end()));
        // One more suspension with the lock held, between storing the file and recording the row.
        // It widens the gap in which the run can collect the old row.
        co_await offload([] {});
        db->blobs().insert("u1", h, r.size, nowSeconds());
        log.push_back("upload recorded");
    };
    BlobGcRunner gc(*db, *store, 0);
    auto collect = [&]() -> Task<std::size_t> {
        std::size_t n = co_await gc.runOnce();
        log.push_back("run done");
        co_return n;
    };
    // The upload is spawned first so that it holds the address lock before the run gets to the
    // file.
    auto up = asio::co_spawn(io, upload(), asio::use_future);
    auto n = asio::co_spawn(io, collect(), asio::use_future);
    // An io_context that ran out of work stays stopped, and run() would return at once without the
    // restart.
    io.restart();
    io.run();
    up.get();
    // A count of 1 shows that the old row was collected before the upload recorded the new one.
    // Otherwise the insert would have revived the row and left nothing to collect.
    EXPECT_EQ(n.get(), 1u);
    // "run done" comes last because the run has to wait for the upload's lock before it deals with
    // the file. By then a new row exists, and the file must stay.
    EXPECT_EQ(log, (std::vector<std::string>{"upload locked", "upload recorded", "run done"}));
    EXPECT_TRUE(rowThere("u1", h));
    EXPECT_TRUE(fileThere("u1", h));
    EXPECT_EQ(store->addressLocks().heldKeys(), 0u);
}

TEST_F(BlobGcRunnerTest, ARunGoesStepByStepAndServesOthersBetweenSteps) {
    // Rows of both kinds, more than two steps hold; the files of a few.
    const std::size_t step = BlobTable::kGcStep;
    // If a step held 100 rows, this would give 107 pending and 98 stale, 205 in total, so neither
    // kind nor two full steps can cover the run.
    const std::size_t pending = step + 7, stale = step - 2;
    std::vector<std::string> withFiles;
    for (int i = 0; i < 3; ++i) {
        withFiles.push_back(storeBlob("u1", "pending with a file " + std::to_string(i), 0));
        db->blobs().markPendingDelete("u1", withFiles.back());
    }
    db->database().inTransaction([&] {
        // Starts at 3 because three pending rows, those with files, are already in.
        for (std::size_t i = 3; i < pending; ++i) {
            const std::string h = crypto::sha256Hex(asBytes("pending " + std::to_string(i)));
            db->blobs().insert("u1", h, 1, nowSeconds());
            db->blobs().markPendingDelete("u1", h);
        }
        for (std::size_t i = 0; i < stale; ++i)
            db->blobs().insert("u2", crypto::sha256Hex(asBytes("stale " + std::to_string(i))), 1,
                               nowSeconds() - 9 * kDay);
    });
    const std::string fresh = storeBlob("u2", "fresh", 1);

    // Whatever waits for the loop runs while the run is under way, and sees
    // only the first step's rows gone.
    BlobGcRunner gc(*db, *store, 7);
    std::optional<std::size_t> rowsSeenMeanwhile;
    auto run = asio::co_spawn(io, gc.runOnce(), asio::use_future);
    // Queued behind the start of the run, so it gets its turn when the run first yields.
    asio::post(io, [&] {
        rowsSeenMeanwhile = db->blobs().hashesOf("u1").size() + db->blobs().hashesOf("u2").size();
    });
    io.restart();
    io.run();
    EXPECT_EQ(run.get(), pending + stale);
    // With a step of 100: 205 rows to collect plus the fresh one, less the first step, leaves 106.
    // An empty optional would fail here too, so this also proves that the posted handler ran.
    EXPECT_EQ(rowsSeenMeanwhile, pending + stale + 1 - step);
    EXPECT_TRUE(db->blobs().hashesOf("u1").empty());
    EXPECT_EQ(db->blobs().hashesOf("u2"), std::vector<std::string>{fresh});
    for (const auto& h : withFiles) EXPECT_FALSE(fileThere("u1", h));
    EXPECT_TRUE(fileThere("u2", fresh));
    EXPECT_EQ(db->blobs().userUsage("u2").files, 1);
}
