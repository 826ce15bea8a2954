// The per-device summary that snapshots read after every change: it must
// answer what the grouped query over every row answers, without that scan.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>

#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/sample_data.h"
#include "support/test_support.h"
#include "util/bytes.h"
#include "util/crypto.h"

using namespace vex;

namespace {

using test::hashOf;
using test::kOther;
using test::kUser;

// Each test runs against a real MetaDb in a temporary folder and compares two answers for the same
// state after every step.
class MetaDbUsageSummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness.emplace(SecureKeyStore::testHarnessVariable, "true");
        keychain = test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(root));
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed, and then db may still be null.
        if (db) test::run(io, db->database().close());
    }

    // The in-memory answer equals the scanning one for both devices.
    void expectAgrees(const char* step) {
        SCOPED_TRACE(step);
        for (const std::string& user : {kUser, kOther}) {
            const UserBlobSummary fast = db->blobs().summaryOf(user);
            const auto all = db->blobs().summaryByUser();
            const auto it = all.find(user);
            // A user without rows has no entry in the scan's map, so an empty summary stands in
            // for it. summaryOf has to give the same zeros.
            const UserBlobSummary slow = it == all.end() ? UserBlobSummary{} : it->second;
            EXPECT_EQ(fast.usage.bytes, slow.usage.bytes) << user;
            EXPECT_EQ(fast.usage.files, slow.usage.files) << user;
            EXPECT_EQ(fast.lastAccess, slow.lastAccess) << user;
        }
    }

    boost::asio::io_context io;
    test::TempDir tmp;
    // Members are initialised in declaration order, so tmp has to stay above root.
    std::string root = tmp.str();
    test::ScopedEnv insecure{"RYX_INSECURE_KEYS", nullptr};
    std::optional<test::ScopedEnv> harness;
    std::shared_ptr<Keychain> keychain;
    std::unique_ptr<MetaDb> db;
};

}  // namespace

TEST_F(MetaDbUsageSummaryTest, FollowsEveryWriteWithoutScanning) {
    expectAgrees("empty");
    db->blobs().insert(kUser, hashOf(1), 10, 100);
    expectAgrees("first insert, latest access read once");
    // kUser has been summarised by now, so these inserts test the upkeep of a summary already
    // read, not its first load.
    db->blobs().insert(kUser, hashOf(2), 20, 150);
    db->blobs().insert(kOther, hashOf(1), 5, 120);
    expectAgrees("inserts after the first read");
    db->blobs().touchLater(kUser, hashOf(1), 300);
    EXPECT_EQ(db->blobs().summaryOf(kUser).lastAccess, 300) << "a queued read counts before its flush";
    db->blobs().touch(kOther, hashOf(1), 400);
    expectAgrees("queued and direct touches");
    db->blobs().insert(kUser, hashOf(2), 20, 500);  // a second reference
    expectAgrees("second reference");
    // The hash was inserted twice, so one reference is left and the row stays.
    db->blobs().decrementRef(kUser, hashOf(2));
    db->blobs().markPendingDelete(kUser, hashOf(1));
    expectAgrees("pending delete keeps the row's access time, not its usage");
    // The removed row held the latest access, 500. What remains for kUser is the first blob's 300,
    // so keeping a running maximum would not be enough here.
    db->blobs().remove(kUser, hashOf(2));
    expectAgrees("row gone: the latest access falls back to what remains");
    db->blobs().removeAllOf(kOther);
    expectAgrees("wiped device");
}
