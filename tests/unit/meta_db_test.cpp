/*
 * Runs the metadata database through its public tables (blobs, peers, audit) on a real file in a
 * temporary folder, and checks the results both through those tables and through a second SQLite
 * connection. That connection sees only what has been committed, which is how the tests tell
 * queued writes from written ones, and it can also change rows or add triggers that the API would
 * not. Most tests run in plaintext mode; a derived fixture turns encryption on for closing,
 * reopening and recovery. Several tests close and reopen the database, where the order of close,
 * file changes and open matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"
#include "support/sample_data.h"
#include "support/test_support.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

using test::hashOf;
using test::kOther;
using test::kUser;

// A fresh folder and a fresh in-memory keychain per test. The SQL tests run in
// plaintext mode; the at-rest tests below use the keychain.
class MetaDbTest : public ::testing::Test {
protected:
    // SetUp asks this to pick the mode. That works because SetUp runs after construction, when the
    // derived override is already in effect.
    virtual bool plaintextMode() const { return true; }

    // The mode variable and the keychain have to be in place before the open, which settles
    // whether the database has a key.
    void SetUp() override {
        if (plaintextMode()) harness.emplace(SecureKeyStore::testHarnessVariable, "true");
        else harness.emplace(SecureKeyStore::testHarnessVariable, nullptr);
        keychain = test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(root));
    }
    void TearDown() override {
        // A test may have reset db, or closed it already; closing twice is allowed, so only the
        // null case needs the check.
        if (db) test::run(io, db->database().close());
        db.reset();
    }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
        return names;
    }

    // A second connection, to see and shape rows beyond what the API exposes.
    struct RawRow {
        std::int64_t refcount;
        std::string state;
    };
    // Returns nothing when the row is missing. Queued changes do not show up here until they are
    // flushed, because this is a separate connection.
    std::optional<RawRow> rawRow(const std::string& user, const std::string& hash) {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        auto st = raw.prepare("SELECT refcount, state FROM blobs WHERE user_uuid = ? AND hash = ?;");
        st->bind(1, user).bind(2, hash);
        if (!st->step()) return std::nullopt;
        return RawRow{st->integer("refcount"), st->text("state")};
    }
    // The statement must have exactly two placeholders, the user first and the hash second.
    void rawExec(const std::string& sql, const std::string& user, const std::string& hash) {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        auto st = raw.prepare(sql);
        st->bind(1, user).bind(2, hash);
        st->run();
    }

    test::TempDir tmp;
    std::string root = tmp.str();
    test::ScopedEnv insecure{"RYX_INSECURE_KEYS", nullptr};
    // Optional because its value depends on the mode, which is only asked for in SetUp.
    std::optional<test::ScopedEnv> harness;
    std::shared_ptr<Keychain> keychain;
    asio::io_context io;
    // Declared after io, so it is destroyed first and the io_context outlives the database that
    // works on it.
    std::unique_ptr<MetaDb> db;
};

class MetaDbAtRestTest : public MetaDbTest {
protected:
    bool plaintextMode() const override { return false; }
};

}  // namespace

TEST_F(MetaDbTest, DatabaseFilesArePrivateToTheUser) {
    db->blobs().insert(kUser, hashOf(1), 1, 1);  // the write-ahead log exists now
    auto mode = [&](const char* name) {
        struct stat st {};
        // A missing file gives -1, which equals no permission bits, so it cannot pass for a
        // private one.
        if (::stat((fs::path(root) / name).c_str(), &st) != 0) return -1;
        return static_cast<int>(st.st_mode & 0777);
    };
    EXPECT_EQ(mode("meta.db"), 0600);
    EXPECT_EQ(mode("meta.db-wal"), 0600);
    EXPECT_EQ(mode("meta.db-shm"), 0600);
    // A database left world-readable by an older version is tightened at open.
    test::run(io, db->database().close());
    // The mode is loosened while no connection is open; the open that follows has to tighten it
    // again.
    db.reset();
    ::chmod((fs::path(root) / "meta.db").c_str(), 0644);
    db = test::run(io, MetaDb::open(root));
    EXPECT_EQ(mode("meta.db"), 0600);
}

TEST_F(MetaDbTest, StoringTwiceCountsTwoReferencesAndKeepsTheFirstStore) {
    const auto h = hashOf(1);
    db->blobs().insert(kUser, h, 100, 1000);
    // The second store passes another size and a later time: the size stays 100 and the creation
    // time 1000, while the last access moves to 2000 and the count goes to 2.
    db->blobs().insert(kUser, h, 999, 2000);
    ASSERT_TRUE(db->blobs().stat(kUser, h));
    EXPECT_EQ(db->blobs().stat(kUser, h)->size, 100);
    auto listed = db->blobs().list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].createdAt, 1000);
    EXPECT_EQ(listed[0].lastAccess, 2000);
    EXPECT_EQ(rawRow(kUser, h)->refcount, 2);

    // The count goes from 2 to 1 and the row stays present; only the step from 1 to 0 turns it to
    // pending_delete.
    EXPECT_EQ(db->blobs().decrementRef(kUser, h), 1);
    EXPECT_EQ(rawRow(kUser, h)->state, "present");
    EXPECT_EQ(db->blobs().decrementRef(kUser, h), 0);
    auto row = rawRow(kUser, h);
    EXPECT_EQ(row->refcount, 0);
    EXPECT_EQ(row->state, "pending_delete");
    EXPECT_TRUE(db->blobs().stat(kUser, h));  // still a row, whatever its state
    EXPECT_TRUE(db->blobs().list().empty());

    // A new store brings it back.
    db->blobs().insert(kUser, h, 100, 3000);
    row = rawRow(kUser, h);
    // Counting starts again at 1 from the zero of the pending row, while the creation time is
    // still that of the first store, 1000.
    EXPECT_EQ(row->refcount, 1);
    EXPECT_EQ(row->state, "present");
    EXPECT_EQ(db->blobs().list().at(0).createdAt, 1000);
}

TEST_F(MetaDbTest, DecrementRefChangesOnlyRowsWithReferences) {
    const auto pending = hashOf(1), triple = hashOf(2);
    db->blobs().insert(kUser, pending, 1, 1);
    db->blobs().markPendingDelete(kUser, pending);
    for (int i = 0; i < 3; ++i) db->blobs().insert(kUser, triple, 1, 1);

    // Cases run in order on the same rows, so the triple row goes 3, 2, 1, 0 and then stays at 0
    // instead of turning negative.
    struct Case {
        std::string hash;
        std::int64_t left;
        std::optional<std::int64_t> refcountAfter;
    };
    const Case cases[] = {
        {hashOf(99), 0, std::nullopt},  // no row
        {pending, 0, 0},                // already pending: unchanged
        {triple, 2, 2},
        {triple, 1, 1},
        {triple, 0, 0},
        {triple, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db->blobs().decrementRef(kUser, c.hash), c.left);
        auto row = rawRow(kUser, c.hash);
        // For an unknown hash both sides are empty: decrementing must not create a row.
        EXPECT_EQ(row.has_value(), c.refcountAfter.has_value());
        if (row) {
            EXPECT_EQ(row->refcount, *c.refcountAfter);
        }
    }
    EXPECT_EQ(rawRow(kUser, pending)->state, "pending_delete");
    EXPECT_EQ(db->blobs().decrementRef(kOther, triple), 0);  // another user's row is not this one
}

TEST_F(MetaDbTest, UsageCountsPresentReferencedRowsAndListingShowsPresentRows) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    db->blobs().insert(kUser, hashOf(1), 10, 110);  // second reference: still one file
    db->blobs().insert(kUser, hashOf(2), 20, 200);
    db->blobs().insert(kUser, hashOf(3), 40, 300);
    db->blobs().decrementRef(kUser, hashOf(3));  // pending
    db->blobs().insert(kUser, hashOf(4), 80, 400);
    // The API does not leave a row present with no references, so it is made by hand to show that
    // usage and listing differ on it.
    rawExec("UPDATE blobs SET refcount = 0 WHERE user_uuid = ? AND hash = ?;", kUser, hashOf(4));
    db->blobs().insert(kOther, hashOf(5), 1000, 50);

    // Hash 1 counts once with 10 bytes although it has two references, and hash 2 adds 20. Hash 3
    // is pending and hash 4 has no reference, so neither counts. The other user's 1000 bytes bring
    // the global total to 1030 in 3 files.
    EXPECT_EQ(db->blobs().userUsage(kUser).bytes, 30);
    EXPECT_EQ(db->blobs().userUsage(kUser).files, 2);
    EXPECT_EQ(db->blobs().userUsage("nobody").bytes, 0);
    EXPECT_EQ(db->blobs().userUsage("nobody").files, 0);
    EXPECT_EQ(db->blobs().globalUsage().bytes, 1030);
    EXPECT_EQ(db->blobs().globalUsage().files, 3);

    std::vector<std::string> order;
    for (const auto& b : db->blobs().list()) order.push_back(b.hash);
    // Ordered by last access across users: 400, 200, 110, 50. Hash 4 is listed despite its zero
    // count, since listing goes by state alone; pending hash 3 is left out.
    EXPECT_EQ(order, (std::vector<std::string>{hashOf(4), hashOf(2), hashOf(1), hashOf(5)}));

    EXPECT_EQ(db->blobs().lastAccessOf(kUser), 400);
    db->blobs().touch(kUser, hashOf(3), 500);  // rows of any state count
    EXPECT_EQ(db->blobs().lastAccessOf(kUser), 500);
    EXPECT_EQ(db->blobs().lastAccessOf("nobody"), std::nullopt);

    db->blobs().removeAllOf(kUser);
    EXPECT_EQ(db->blobs().lastAccessOf(kUser), std::nullopt);
    // Removing a user's blobs takes the pending rows too, not just the ones that were listed.
    EXPECT_FALSE(rawRow(kUser, hashOf(3)));
    EXPECT_EQ(db->blobs().globalUsage().files, 1);
}

TEST_F(MetaDbTest, ListBlobsReturnsThe500MostRecent) {
    sqlite::Connection raw((fs::path(root) / "meta.db").string());
    raw.exec("BEGIN;");
    // Access times run from 10000 to 10500. With 501 rows and a limit of 500, only the oldest,
    // 10000, drops out, so the last one listed is 10001.
    for (int i = 0; i < 501; ++i)
        raw.prepare("INSERT INTO blobs (user_uuid, hash, size, created_at, last_access) VALUES (?, ?, 1, 1, ?);")
            ->bind(1, kUser).bind(2, hashOf(i)).bind(3, std::int64_t(10000 + i)).run();
    raw.exec("COMMIT;");
    auto listed = db->blobs().list();
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front().lastAccess, 10500);
    EXPECT_EQ(listed.back().lastAccess, 10001);
}

TEST_F(MetaDbTest, RepairingARevokedDeviceRestoresItButKeepsItsFirstPairing) {
    db->peers().upsert({kUser, "ed25519:old", "Phone", 100, 0, false});
    db->peers().upsert({kOther, "ed25519:other", "Tablet", 200, 0, false});
    // A quota of 0 belongs to a paired device, while a revoked or unknown one has no quota at all;
    // callers must keep the two apart.
    EXPECT_EQ(db->peers().quota(kUser), 0);
    EXPECT_TRUE(db->peers().isPairedIdentity(kUser, "ed25519:old"));

    db->peers().revoke(kUser);
    // Revoking an unknown device is no error and changes nothing.
    db->peers().revoke("nobody");
    EXPECT_EQ(db->peers().quota(kUser), std::nullopt);
    EXPECT_FALSE(db->peers().isPairedIdentity(kUser, "ed25519:old"));
    ASSERT_EQ(db->peers().list().size(), 1u);
    EXPECT_EQ(db->peers().list()[0].userUuid, kOther);

    // Pairing again replaces the key, the name and the quota and lifts the revocation. The pairing
    // time 999 is ignored in favour of the first one, 100, which is why this device still sorts
    // after the one paired at 200.
    db->peers().upsert({kUser, "ed25519:new", "New phone", 999, 5000, false});
    EXPECT_EQ(db->peers().quota(kUser), 5000);
    // The old key must stop working once a new one is paired, or a device replaced this way could
    // still come in with it.
    EXPECT_FALSE(db->peers().isPairedIdentity(kUser, "ed25519:old"));
    EXPECT_TRUE(db->peers().isPairedIdentity(kUser, "ed25519:new"));
    EXPECT_FALSE(db->peers().isPairedIdentity(kOther, "ed25519:new"));
    auto peers = db->peers().list();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].userUuid, kOther);  // newest pairing first: 200 > 100
    EXPECT_EQ(peers[1].userUuid, kUser);
    EXPECT_EQ(peers[1].pubkey, "ed25519:new");
    EXPECT_EQ(peers[1].name, "New phone");
    EXPECT_EQ(peers[1].addedAt, 100);
    EXPECT_EQ(peers[1].quotaBytes, 5000);
    EXPECT_FALSE(peers[1].revoked);
    EXPECT_EQ(db->peers().quota("nobody"), std::nullopt);
}

TEST_F(MetaDbTest, AuditKeepsTheNewest5000AndListsTheNewest200) {
    db->audit().append(1, "PAIR", kUser, std::nullopt, 0, "ok", "Phone");
    db->audit().append(2, "PUT", kUser, hashOf(1), 123, "ok");
    // Listed newest first, so the PUT comes before the PAIR. An absent hash stays absent and does
    // not turn into an empty string, while an omitted detail reads as empty.
    auto first = db->audit().list();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].op, "PUT");
    EXPECT_EQ(first[0].hash, hashOf(1));
    EXPECT_EQ(first[0].size, 123);
    EXPECT_EQ(first[0].detail, "");
    EXPECT_EQ(first[1].hash, std::nullopt);
    EXPECT_EQ(first[1].detail, "Phone");

    // Rows 3..4990 in one transaction (one flush instead of thousands), the
    // last eleven through appendAudit: 5,001 rows in all.
    sqlite::Connection raw((fs::path(root) / "meta.db").string());
    raw.exec("BEGIN;");
    // These 4,988 rows bypass the cap, which belongs to append(); with the first two the table now
    // has 4,990.
    for (int ts = 3; ts <= 4990; ++ts)
        raw.prepare("INSERT INTO audit_log (ts, op, result) VALUES (?, 'GET', 'ok');")->bind(1, std::int64_t(ts)).run();
    raw.exec("COMMIT;");
    for (int ts = 4991; ts <= 5001; ++ts) db->audit().append(ts, "GET", std::nullopt, std::nullopt, 0, "ok");
    auto st = raw.prepare("SELECT COUNT(*) AS n, MIN(ts) AS lo, MAX(ts) AS hi FROM audit_log;");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->integer("n"), 5000);
    // 4,990 rows and eleven more make 5,001, one over the cap, so only ts 1 is dropped.
    EXPECT_EQ(st->integer("lo"), 2);
    EXPECT_EQ(st->integer("hi"), 5001);

    auto listed = db->audit().list();
    ASSERT_EQ(listed.size(), 200u);
    EXPECT_EQ(listed.front().ts, 5001);
    // 200 rows down from 5001 end at 5001 - 199 = 4802.
    EXPECT_EQ(listed.back().ts, 4802);
    EXPECT_EQ(listed.front().userUuid, std::nullopt);
}

TEST_F(MetaDbTest, CollectGarbageTakesPendingRowsAndRowsPastTheTtl) {
    const std::int64_t now = 1'800'000'000, day = 86400;
    // A fixed clock, so that the boundary at exactly 30 days does not depend on how fast the test
    // runs.
    db->blobs().setClock([&] { return now; });
    struct Case {
        // Zero or a negative value switches the age rule off and leaves only pending rows to
        // collect. A row goes when it is older than the limit, not when it is exactly that old: at
        // 30 days stale goes and edge stays, at 29 both go. For 2^60 days the product with 86,400
        // seconds would not fit in 64 bits, and it must still act as a limit that no row reaches.
        std::int64_t ttlDays;
        std::set<std::string> collected;
    };
    // pending: pending delete; stale: 30 days + 1 s; edge: exactly 30 days; fresh: now.
    const Case cases[] = {
        {0, {"pending"}},
        {-3, {"pending"}},
        {30, {"pending", "stale"}},
        {29, {"pending", "stale", "edge"}},
        {31, {"pending"}},
        {std::int64_t(1) << 60, {"pending"}},  // a cutoff before any time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttlDays);
        // Rows that survived the previous case would otherwise gain references or keep old times.
        db->blobs().removeAllOf(kUser);
        db->blobs().insert(kUser, "pending", 1, now);
        db->blobs().decrementRef(kUser, "pending");
        db->blobs().insert(kUser, "stale", 1, now - 30 * day - 1);
        db->blobs().insert(kUser, "stale", 1, now - 30 * day - 1);  // references do not protect it
        db->blobs().insert(kUser, "edge", 1, now - 30 * day);
        db->blobs().insert(kUser, "fresh", 1, now);

        std::set<std::string> collected;
        for (const auto& g : db->blobs().collectGarbage(c.ttlDays)) {
            EXPECT_EQ(g.userUuid, kUser);
            collected.insert(g.hash);
        }
        // The returned list and the table have to agree: what is reported as collected must be
        // gone, and everything else must still be there, which the loop below checks hash by hash.
        EXPECT_EQ(collected, c.collected);
        for (const char* h : {"pending", "stale", "edge", "fresh"})
            EXPECT_EQ(db->blobs().stat(kUser, h).has_value(), !c.collected.count(h)) << h;
    }
}

TEST_F(MetaDbTest, ValuesAreBoundNeverSpliced) {
    const std::string user = "x'); DROP TABLE blobs; --";
    // If the values were pasted into the SQL, the user would end the statement and drop the table,
    // and the hash would turn the condition into one that matches every row.
    db->blobs().insert(user, "h' OR '1'='1", 7, 1);
    EXPECT_EQ(db->blobs().stat(user, "h' OR '1'='1")->size, 7);
    EXPECT_FALSE(db->blobs().stat(user, "anything"));
    EXPECT_EQ(db->blobs().userUsage(user).bytes, 7);
}

TEST_F(MetaDbTest, SqliteProblemsReachTheCallerAsSqliteError) {
    db->blobs().insert(kUser, hashOf(1), 5, 1);
    // SQLite keeps text that is no number as text even in an INTEGER column, so the row can be
    // written, and the mismatch only shows when the size is read.
    rawExec("UPDATE blobs SET size = 'five' WHERE user_uuid = ? AND hash = ?;", kUser, hashOf(1));
    EXPECT_THROW(db->blobs().list(), SqliteError);
    EXPECT_THROW(db->blobs().stat(kUser, hashOf(1)), SqliteError);
    // The failed read left no statement half-way: the database still works and closes.
    EXPECT_TRUE(db->peers().list().empty());
}

TEST_F(MetaDbAtRestTest, CloseLeavesOnlyTheEncryptedFileAndReopeningRestoresTheData) {
    ASSERT_TRUE(db->database().hasKey());
    EXPECT_TRUE(entries().count("meta.db"));
    db->peers().upsert({kUser, "ed25519:k", "Phone", 100, 0, false});
    db->blobs().insert(kUser, hashOf(1), 42, 100);
    db->audit().append(100, "PUT", kUser, hashOf(1), 42, "ok");
    test::run(io, db->database().close());
    // Beside it only the space kept back for the database (DiskHeadroom).
    const std::set<std::string> atRest{"meta.db.enc", ".vex-storage.headroom"};
    EXPECT_EQ(entries(), atRest);
    // TearDown relies on this as well, since it closes databases that a test has closed before.
    test::run(io, db->database().close());  // a second close does nothing
    EXPECT_EQ(entries(), atRest);
    const Bytes packed = files::readFile(fs::path(root) / "meta.db.enc");
    EXPECT_EQ(asString(ByteView(packed).first(5)), std::string("RYX1\x01", 5));

    // A fresh process: the key comes from the keychain again.
    SecureKeyStore::resetCacheForTests();
    db = test::run(io, MetaDb::open(root));
    // Once the plaintext is restored the encrypted file is gone, so a normal open does not find
    // two copies and have to choose.
    EXPECT_FALSE(entries().count("meta.db.enc"));
    ASSERT_EQ(db->peers().list().size(), 1u);
    EXPECT_EQ(db->peers().list()[0].name, "Phone");
    EXPECT_EQ(db->blobs().stat(kUser, hashOf(1))->size, 42);
    EXPECT_EQ(db->audit().list().size(), 1u);
}

TEST_F(MetaDbAtRestTest, OpenFailsOnAnUnreadableEncryptedFileAndLeavesIt) {
    test::run(io, db->database().close());
    db.reset();
    const fs::path enc = fs::path(root) / "meta.db.enc";
    Bytes packed = files::readFile(enc);
    // The last byte belongs to the authentication tag, so decryption fails although the length and
    // the header are intact.
    packed.back() ^= 1;
    files::writeFileSynced(enc, packed);
    EXPECT_THROW(test::run(io, MetaDb::open(root)), FormatError);
    // A failed open must not cost the user the only copy: the encrypted file keeps its bytes and
    // no plaintext is left beside it.
    EXPECT_EQ(files::readFile(enc), packed);
    EXPECT_FALSE(fs::exists(fs::path(root) / "meta.db"));

    // Another key cannot read it either.
    keychain->write("ryx.meta_db_key", base64Encode(crypto::randomBytes(32)));
    SecureKeyStore::resetCacheForTests();
    // Ten bytes are fewer than a nonce and a tag, 28, so the file is refused for its length, as
    // the message shows.
    files::writeFileSynced(enc, Bytes(10, 0));
    try {
        test::run(io, MetaDb::open(root));
        FAIL() << "opened";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "meta.db.enc: truncated legacy ciphertext");
    }
}

TEST_F(MetaDbAtRestTest, OpenRecoversWhenBothFilesExist) {
    db->peers().upsert({kUser, "ed25519:k", "Phone", 100, 0, false});
    test::run(io, db->database().close());
    db.reset();
    // A stop that left a damaged plaintext beside the encrypted database.
    files::writeFileSynced(fs::path(root) / "meta.db", Bytes(100, 'x'));
    db = test::run(io, MetaDb::open(root));
    // The plaintext has no SQLite header, so recovery takes the encrypted copy, which must then be
    // gone; the paired device proves whose data was kept.
    EXPECT_FALSE(fs::exists(fs::path(root) / "meta.db.enc"));
    ASSERT_EQ(db->peers().list().size(), 1u);
}

TEST_F(MetaDbTest, WithoutAKeyTheDatabaseStaysPlaintext) {
    EXPECT_FALSE(db->database().hasKey());
    test::run(io, db->database().close());
    // An encrypted file from another time is left alone.
    files::writeFileSynced(fs::path(root) / "meta.db.enc", asBytes("not ours to read"));

    // In plaintext mode an open must ignore the encrypted file entirely: reading it would fail,
    // and treating the two files as a crash to recover from could replace or delete one of them.
    db = test::run(io, MetaDb::open(root));
    db->blobs().insert(kUser, hashOf(1), 9, 1);
    test::run(io, db->database().close());
    // The first 16 bytes, closing zero included, show that the file was left unencrypted by the
    // close.
    EXPECT_EQ(asString(ByteView(files::readFile(fs::path(root) / "meta.db")).first(16)),
              std::string("SQLite format 3\0", 16));
    EXPECT_EQ(asString(files::readFile(fs::path(root) / "meta.db.enc")), "not ours to read");

    db = test::run(io, MetaDb::open(root));
    EXPECT_EQ(db->blobs().stat(kUser, hashOf(1))->size, 9);
}

// Reads' bookkeeping (group commit): queued, then written in one transaction.
namespace {

// Reads one integer through a second connection. The statement has to name its result column n; it
// need not be a count, as the tests also use it for a smallest time or a single access time.
std::int64_t rawCount(const std::string& root, const std::string& sql) {
    sqlite::Connection raw((fs::path(root) / "meta.db").string());
    auto st = raw.prepare(sql);
    st->step();
    return st->integer("n");
}

}  // namespace

TEST_F(MetaDbTest, QueuedReadsAreWrittenBeforeAnyReadAndKeepTheirOrder) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    db->audit().append(100, "PUT", kUser, hashOf(1), 10, "ok");
    // Queued after the store and the append above, which wrote directly, so the second connection
    // sees just the PUT row until something flushes the queue.
    db->blobs().touchLater(kUser, hashOf(1), 200);
    db->audit().appendLater(200, "GET", kUser, hashOf(1), 10, "ok");
    db->blobs().touchLater(kUser, hashOf(1), 300);  // the later access wins
    db->audit().appendLater(300, "GET", kUser, hashOf(1), 0, "range");
    // Nothing written yet: the queue waits for its flush.
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 1);
    // A direct append comes after the queued rows, as it would have.
    db->audit().append(400, "DELETE", kUser, hashOf(1), 0, "ok");
    // Newest first: DELETE at 400, the range read at 300, the GET at 200, the PUT at 100. The
    // direct append flushed the queue before writing its own row.
    auto listed = db->audit().list();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].op, "DELETE");
    EXPECT_EQ(listed[1].result, "range");
    EXPECT_EQ(listed[2].ts, 200);
    EXPECT_EQ(listed[2].size, 10);
    EXPECT_EQ(listed[3].op, "PUT");
    EXPECT_EQ(db->blobs().list().at(0).lastAccess, 300);

    // Reads that see access times write the queue first.
    db->blobs().touchLater(kUser, hashOf(1), 500);
    // The queue is refilled before each of the next checks, because each kind of read has to
    // trigger the flush by itself.
    EXPECT_EQ(db->blobs().lastAccessOf(kUser), 500);
    db->blobs().touchLater(kUser, hashOf(1), 600);
    EXPECT_EQ(db->blobs().summaryByUser().at(kUser).lastAccess, 600);
    db->blobs().touchLater(kUser, hashOf(1), 700);
    EXPECT_EQ(db->blobs().list().at(0).lastAccess, 700);
    // A store after a queued read keeps its own, later time.
    db->blobs().touchLater(kUser, hashOf(1), 800);
    db->blobs().insert(kUser, hashOf(1), 10, 750);
    // 750 is less than the queued 800: the order of the calls decides, not the larger time. A
    // queue flushed after the store would leave 800 here.
    EXPECT_EQ(db->blobs().list().at(0).lastAccess, 750);
}

TEST_F(MetaDbTest, QueuedReadsReachTheFileWithinTheFlushDelay) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    db->blobs().touchLater(kUser, hashOf(1), 200);
    db->audit().appendLater(200, "GET", kUser, hashOf(1), 10, "ok");
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 0);
    // Earlier runs leave the io_context stopped, and a stopped one returns at once without running
    // the flush timer.
    io.restart();
    // Nothing here reads through the API, which would flush the queue, so only the timer can have
    // written the rows. Three times the delay leaves it room to fire.
    io.run_for(Database::kFlushDelay * 3);
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 1);
    EXPECT_EQ(rawCount(root, "SELECT last_access AS n FROM blobs;"), 200);
}

TEST_F(MetaDbTest, AFullQueueIsWrittenAtOnceAndTheAuditCapHolds) {
    // The loop index doubles as the time, so the times that survive tell exactly which rows were
    // dropped.
    for (std::size_t i = 0; i < 6000; ++i)
        db->audit().appendLater(static_cast<std::int64_t>(i), "GET", kUser, hashOf(1), 1, "ok");
    // Batches of kFlushBatch went out on their own; at most one batch waits.
    EXPECT_GE(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 5000 - std::int64_t(Database::kFlushBatch));
    // Writes the batch that was still waiting. Of the times 0 to 5999 the newest 5,000 stay, so
    // the smallest is 1000.
    db->database().flushPending();
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 5000);
    EXPECT_EQ(rawCount(root, "SELECT MIN(ts) AS n FROM audit_log;"), 1000);
    EXPECT_EQ(db->audit().list().front().ts, 5999);
}

// The cap after append() rests on a number of rows the table keeps in
// memory. Each case changes the rows behind that number's back, then 5,000
// appends must leave exactly those 5,000: a number left stale by the change
// would keep too many or drop some of them.
TEST_F(MetaDbTest, AuditCapStaysExactWhenRowsChangeOutsideAppend) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a rolled-back transaction that had appended a row",
         [&] {
             // The row is appended and then rolled back with its transaction. If it were still
             // counted, the cap would see 5,002 rows in place of 5,001 and drop ts 100 along with
             // ts 1, leaving 4,999.
             const auto appendThenFail = [&] {
                 db->audit().append(2, "PUT", kUser, hashOf(1), 1, "ok");
                 throw StateError("the write after it failed");
             };
             EXPECT_THROW(db->database().inTransaction(appendThenFail), StateError);
         }},
        {"rows queued for the write-behind queue",
         [&] {
             // These rows may be written at any later point, so the count has to include them when
             // they reach the table and not when they are queued.
             for (int ts = 2; ts <= 4; ++ts) db->audit().appendLater(ts, "GET", kUser, hashOf(1), 1, "ok");
         }},
        {"rows another connection wrote",
         [&] {
             // Three rows the count has not seen: if they were missed, 5,003 rows would remain at
             // the end, not 5,000.
             sqlite::Connection raw((fs::path(root) / "meta.db").string());
             for (int ts = 2; ts <= 4; ++ts)
                 raw.prepare("INSERT INTO audit_log (ts, op, result) VALUES (?, 'GET', 'ok');")
                     ->bind(1, std::int64_t(ts))
                     .run();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        // Each case starts from an empty table, and this deletion itself happens on another
        // connection.
        raw.exec("DELETE FROM audit_log;");
        db->audit().append(1, "PAIR", kUser, std::nullopt, 0, "ok");  // the number is known from here on
        c.change();
        // One transaction saves 5,000 separate commits. The times 100 to 5099 are later than those
        // of all the earlier rows, so a smallest time of 100 means that none of the old ones
        // stayed and none of the new ones went.
        db->database().inTransaction([&] {
            for (int ts = 100; ts < 5100; ++ts) db->audit().append(ts, "GET", kUser, hashOf(1), 1, "ok");
        });
        db->database().flushPending();
        EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 5000);
        EXPECT_EQ(rawCount(root, "SELECT MIN(ts) AS n FROM audit_log;"), 100);
    }
}

TEST_F(MetaDbAtRestTest, QueuedReadsSurviveACleanStop) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    db->blobs().touchLater(kUser, hashOf(1), 200);
    db->audit().appendLater(200, "GET", kUser, hashOf(1), 10, "ok");
    // The close has to flush the queue before it encrypts the file, or the access time and the
    // audit row would be missing from the encrypted copy.
    test::run(io, db->database().close());
    db.reset();
    SecureKeyStore::resetCacheForTests();
    db = test::run(io, MetaDb::open(root));
    ASSERT_EQ(db->audit().list().size(), 1u);
    EXPECT_EQ(db->audit().list()[0].op, "GET");
    EXPECT_EQ(db->blobs().list().at(0).lastAccess, 200);
}

TEST_F(MetaDbTest, QueuedReadsSurviveADestructionWithoutClose) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    db->audit().appendLater(200, "GET", kUser, hashOf(1), 10, "ok");
    // No close here: the destructor itself must write the queue. db is empty afterwards, so
    // TearDown skips its close.
    db.reset();
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 1);
}

// A queued batch that the database refuses goes as a whole, and what the
// tables keep in memory forgets what it counted of it.
TEST_F(MetaDbTest, ARefusedFlushDropsItsBatchAndTheSummaryForgetsIt) {
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        // Only audit inserts are refused. The access time queued in the same batch is valid by
        // itself, so its loss shows that the batch stands or falls as one transaction.
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // Loads the summary into memory before anything is queued; the later checks are about this
    // remembered value.
    EXPECT_EQ(db->blobs().summaryOf(kUser).lastAccess, 100);
    db->blobs().touchLater(kUser, hashOf(1), 200);
    db->audit().appendLater(200, "GET", kUser, hashOf(1), 10, "ok");
    EXPECT_EQ(db->blobs().summaryOf(kUser).lastAccess, 200);  // counted while queued
    EXPECT_NO_THROW(db->database().flushPending());           // logged, not thrown
    EXPECT_EQ(rawCount(root, "SELECT last_access AS n FROM blobs;"), 100);
    EXPECT_EQ(rawCount(root, "SELECT COUNT(*) AS n FROM audit_log;"), 0);
    // The remembered 200 was never written, so the summary has to return to what the row says,
    // 100.
    EXPECT_EQ(db->blobs().summaryOf(kUser).lastAccess, 100);
}

// The usage totals kept in memory agree with the sums over the rows after
// every kind of write, after a reopen and after a change behind its back.
TEST_F(MetaDbTest, UsageTotalsFollowEveryWrite) {
    // Computes the sums afresh from the rows on a second connection and compares them with what
    // the API reports. COALESCE turns the empty sum of a user without rows into 0.
    const auto expectSums = [&](const std::string& user) {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        auto st = raw.prepare(
            "SELECT COALESCE(SUM(size),0) AS b, COUNT(*) AS c FROM blobs "
            "WHERE user_uuid = ? AND refcount > 0 AND state = 'present';");
        st->bind(1, user);
        st->step();
        const auto sums = db->blobs().userUsage(user);
        EXPECT_EQ(sums.bytes, st->integer("b")) << user;
        EXPECT_EQ(sums.files, st->integer("c")) << user;
    };
    const std::int64_t now = 1'800'000'000;
    db->blobs().setClock([&] { return now; });
    // The steps build on each other and must stay in this order: each one works on the rows that
    // those before it left.
    struct Step {
        const char* what;
        std::function<void()> write;
    };
    // The first three bring the user to 10, still 10 (a repeated store adds no second file) and 30
    // bytes. Decrementing a row that is already pending must not subtract its size a second time.
    // The stale row is 40 days old, past the 30-day limit of the collection after it.
    const Step steps[] = {
        {"store", [&] { db->blobs().insert(kUser, hashOf(1), 10, now); }},
        {"store again", [&] { db->blobs().insert(kUser, hashOf(1), 99, now); }},
        {"another", [&] { db->blobs().insert(kUser, hashOf(2), 20, now); }},
        {"other user", [&] { db->blobs().insert(kOther, hashOf(3), 40, now); }},
        {"decrement", [&] { db->blobs().decrementRef(kUser, hashOf(1)); }},
        {"decrement to pending", [&] { db->blobs().decrementRef(kUser, hashOf(1)); }},
        {"decrement pending", [&] { db->blobs().decrementRef(kUser, hashOf(1)); }},
        {"store pending again", [&] { db->blobs().insert(kUser, hashOf(1), 5, now); }},
        {"mark pending", [&] { db->blobs().markPendingDelete(kUser, hashOf(2)); }},
        {"collect", [&] { db->blobs().collectGarbage(0); }},
        {"delete row", [&] { db->blobs().remove(kUser, hashOf(1)); }},
        {"stale", [&] { db->blobs().insert(kUser, hashOf(4), 7, now - 40 * 86400); }},
        {"collect stale", [&] { db->blobs().collectGarbage(30); }},
        {"store", [&] { db->blobs().insert(kUser, hashOf(5), 8, now); }},
        {"behind its back",
         [&] { rawExec("UPDATE blobs SET size = 1000 WHERE user_uuid = ? AND hash = ?;", kUser, hashOf(5)); }},
        {"wipe", [&] { db->blobs().removeAllOf(kUser); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.write();
        expectSums(kUser);
        // Checked after the first user's steps too, so that a write that touches the wrong user's
        // total is noticed.
        expectSums(kOther);
        EXPECT_EQ(db->blobs().globalUsage().bytes,
                  db->blobs().userUsage(kUser).bytes + db->blobs().userUsage(kOther).bytes);
    }
    db->blobs().insert(kUser, hashOf(6), 16, now);
    test::run(io, db->database().close());
    db = test::run(io, MetaDb::open(root));
    expectSums(kUser);
    expectSums(kOther);
    // After the wipe the user has only the 16 bytes stored just above; the other user's single
    // file makes two in all.
    EXPECT_EQ(db->blobs().userUsage(kUser).bytes, 16);
    EXPECT_EQ(db->blobs().globalUsage().files, 2);
}

// A write-ahead log left beside an encrypted database is not replayed onto it.
TEST_F(MetaDbAtRestTest, AStaleWriteAheadLogIsNotReplayedOntoTheDecryptedDatabase) {
    db->blobs().insert(kUser, hashOf(1), 1, 100);
    const fs::path wal = fs::path(root) / "meta.db-wal";
    ASSERT_TRUE(fs::exists(wal));
    // Copied while the log still holds the insert of hash 1 and before that row is removed, so
    // replaying it would bring back a state that is out of date.
    const Bytes stale = files::readFile(wal);
    db->blobs().remove(kUser, hashOf(1));
    db->blobs().insert(kUser, hashOf(2), 2, 200);
    test::run(io, db->database().close());
    db.reset();
    // SQLite looks for a log by the name of the database and applies its frames when they check
    // out, so this one has to go before the decrypted file is opened.
    files::writeFileSynced(wal, stale);
    SecureKeyStore::resetCacheForTests();
    db = test::run(io, MetaDb::open(root));
    // Hash 1 exists only in the old log, hash 2 only in the encrypted database: finding the second
    // without the first shows which of them was used.
    EXPECT_FALSE(db->blobs().stat(kUser, hashOf(1)));
    ASSERT_TRUE(db->blobs().stat(kUser, hashOf(2)));
    EXPECT_EQ(db->blobs().userUsage(kUser).bytes, 2);
}

TEST_F(MetaDbTest, MakeDurableSyncsTheLog) {
    db->blobs().insert(kUser, hashOf(1), 1, 100);
    // On an open database this only has to finish without an error; the checks below are about the
    // same calls after a close.
    test::run(io, db->database().makeDurable());
    test::run(io, db->database().close());
    EXPECT_THROW(test::run(io, db->database().makeDurable()), SqliteError);
    EXPECT_THROW(db->blobs().userUsage(kUser), SqliteError);
    // Even a queued write is refused at the call, since after the close no flush would come to
    // write it.
    EXPECT_THROW(db->blobs().touchLater(kUser, hashOf(1), 1), SqliteError);
}

TEST_F(MetaDbTest, AGroupWhoseTransactionFailsKeepsNoneOfItsRowsAndFailsEveryCaller) {
    // Three uploads' rows that finish together; the database refuses one of
    // them (a trigger set behind the node's back), so the group's transaction
    // fails: no row of the group may stay, and no caller may think it stored.
    const std::string refused = hashOf(2);
    {
        // SQLite does not accept bound parameters inside a trigger, so the hash is put into the
        // text. The inner scope closes this connection before the uploads start.
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON blobs WHEN NEW.hash = '" + refused +
                 "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // They are started while another group is in flight, so that all
    // three gather into the next group.
    std::map<std::string, std::string> outcomes;
    // Runs as the write of the first group. It only spawns the three coroutines, which go on
    // within the same io_context while that group is being committed.
    std::function<void()> startThree = [&] {
        for (int i : {1, 2, 3}) {
            const std::string h = hashOf(i);
            // The hash is captured by value because the function runs later, when the loop
            // variable is gone.
            std::function<void()> write = [this, h] {
                db->blobs().insert(kUser, h, 10, 100);
                db->audit().append(100, "PUT", kUser, h, 10, "ok");
            };
            asio::co_spawn(io, db->database().commitDurably(std::move(write)),
                           [&outcomes, h](std::exception_ptr e) { outcomes[h] = e ? "failed" : "stored"; });
        }
    };
    // Returns once the first group is done; the three it started may still be waiting for theirs.
    test::run(io, db->database().commitDurably(std::move(startThree)));
    // The io_context has stopped after the run above and must be restarted, or run_one would
    // return at once and the loop would spin without end.
    io.restart();
    while (outcomes.size() < 3) io.run_one();
    // Only hash 2 was refused, yet 1 and 3 share its transaction: their rows are rolled back with
    // it, so their callers must hear of a failure too.
    for (int i : {1, 2, 3}) EXPECT_EQ(outcomes[hashOf(i)], "failed") << i;
    for (int i : {1, 2, 3}) EXPECT_FALSE(rawRow(kUser, hashOf(i))) << i;
    EXPECT_TRUE(db->audit().list().empty());
    EXPECT_EQ(db->blobs().userUsage(kUser).files, 0);  // the totals forget the rows that went

    // The next group commits as usual.
    std::function<void()> write = [this] { db->blobs().insert(kUser, hashOf(1), 10, 100); };
    test::run(io, db->database().commitDurably(std::move(write)));
    EXPECT_TRUE(rawRow(kUser, hashOf(1)));
    EXPECT_EQ(db->blobs().userUsage(kUser).files, 1);
}

// A file of an earlier version has no usage table: the first open fills it
// from the rows (one scan, in the upgrade's transaction); later opens read it
// as the triggers kept it, without counting again.
TEST_F(MetaDbTest, AnEarlierVersionsFileGetsItsUsageTotalsOnceAtTheFirstOpen) {
    test::run(io, db->database().close());
    db.reset();
    // Plaintext mode leaves meta.db after the close. All three files go, so that no log of the new
    // schema is applied to the old-style database built next; removing a file that does not exist
    // is no error.
    for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"}) fs::remove(fs::path(root) / name);
    {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        // Only the blobs table and one index, with no device_usage, so the open has to create the
        // totals and fill them.
        raw.exec(
            "CREATE TABLE blobs (user_uuid TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, "
            "created_at INTEGER NOT NULL, last_access INTEGER NOT NULL, refcount INTEGER NOT NULL DEFAULT 1, "
            "state TEXT NOT NULL DEFAULT 'present', PRIMARY KEY (user_uuid, hash));");
        raw.exec("CREATE INDEX idx_blobs_user ON blobs(user_uuid);");
        struct Row {
            const std::string& user;
            int hash;
            std::int64_t size, refcount;
            const char* state;
        };
        // For the first user only hashes 1 and 2 count, 10 + 20 = 30 bytes in 2 files, the double
        // reference counting once. Hash 1 appears again for the other user, since the key is the
        // pair of user and hash.
        const Row rows[] = {
            {kUser, 1, 10, 2, "present"},        {kUser, 2, 20, 1, "present"},
            {kUser, 3, 40, 0, "pending_delete"}, {kUser, 4, 80, 0, "present"},  // no reference: not counted
            {kOther, 1, 5, 1, "present"},
        };
        for (const Row& r : rows) {
            auto st = raw.prepare("INSERT INTO blobs VALUES (?, ?, ?, 1, 1, ?, ?);");
            st->bind(1, r.user).bind(2, hashOf(r.hash)).bind(3, r.size).bind(4, r.refcount).bind(5, r.state);
            st->run();
        }
    }
    db = test::run(io, MetaDb::open(root));
    EXPECT_EQ(db->blobs().userUsage(kUser).bytes, 30);
    EXPECT_EQ(db->blobs().userUsage(kUser).files, 2);
    EXPECT_EQ(db->blobs().userUsage(kOther).bytes, 5);
    EXPECT_EQ(db->blobs().globalUsage().files, 3);
    // Added after the upgrade, so the other user's total goes from 5 to 105 by ordinary upkeep and
    // not by the first count.
    db->blobs().insert(kOther, hashOf(9), 100, 2);
    test::run(io, db->database().close());

    {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        // Plants a wrong total on purpose: a second count at the next open would put it back to
        // 30, so reading 1 afterwards proves that the stored value was used.
        auto st = raw.prepare("UPDATE device_usage SET bytes = 1 WHERE user_uuid = ?;");
        st->bind(1, kUser);
        st->run();
    }
    db = test::run(io, MetaDb::open(root));
    EXPECT_EQ(db->blobs().userUsage(kUser).bytes, 1);
    EXPECT_EQ(db->blobs().userUsage(kOther).bytes, 105);
}
