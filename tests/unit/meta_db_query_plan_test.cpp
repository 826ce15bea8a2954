// Every statement the blob table runs on a request's path goes through an
// index: a full scan of the blobs holds the node's loop for as long as the
// store is large. The statements checked are the ones the node's own
// connection ran (a trace on every connection records them), each explained
// by a second connection.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "storage/sqlite.h"
#include "support/sample_data.h"
#include "support/test_support.h"

using namespace vex;
namespace fs = std::filesystem;

namespace {

using test::hashOf;
using test::kOther;
using test::kUser;

// The statements traced since the last clear (node loop only, as the tests).
std::vector<std::string> gTracedStatements;

int recordStatement(unsigned type, void*, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    // Trigger bodies come as "-- TRIGGER name" comments: their statements are
    // on device_usage's key.
    if (type == SQLITE_TRACE_STMT && sql && std::string_view(sql).rfind("--", 0) != 0)
        gTracedStatements.emplace_back(sql);
    return 0;
}

int traceConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, recordStatement, nullptr);
    return SQLITE_OK;
}

using EntryPoint = void (*)();

class MetaDbQueryPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3_auto_extension(reinterpret_cast<EntryPoint>(traceConnection));
        keychain = test::installMemoryKeychain();
        db = test::run(io, MetaDb::open(root));
        // Enough rows of two devices that a plan has something to choose from.
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        raw.exec("BEGIN;");
        for (int i = 0; i < 200; ++i) {
            auto st = raw.prepare(
                "INSERT INTO blobs (user_uuid, hash, size, created_at, last_access, refcount, state) "
                "VALUES (?, ?, 10, ?, ?, ?, ?);");
            st->bind(1, i % 2 ? kUser : kOther).bind(2, hashOf(1000 + i)).bind(3, std::int64_t(i)).bind(4, std::int64_t(i));
            st->bind(5, std::int64_t(i % 10 ? 1 : 0)).bind(6, i % 10 ? "present" : "pending_delete");
            st->run();
        }
        raw.exec("COMMIT;");
    }
    void TearDown() override {
        if (db) test::run(io, db->database().close());
        sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(traceConnection));
        gTracedStatements.clear();
    }

    // The query plan's lines of sql, as a second connection explains it.
    std::vector<std::string> planOf(const std::string& sql) {
        sqlite::Connection raw((fs::path(root) / "meta.db").string());
        auto st = raw.prepare("EXPLAIN QUERY PLAN " + sql);
        std::vector<std::string> lines;
        while (st->step()) lines.push_back(st->text("detail"));
        return lines;
    }

    test::TempDir tmp;
    std::string root = tmp.str();
    test::ScopedEnv harness{SecureKeyStore::testHarnessVariable, "true"};
    test::ScopedEnv insecure{"RYX_INSECURE_KEYS", nullptr};
    std::shared_ptr<Keychain> keychain;
    asio::io_context io;
    std::unique_ptr<MetaDb> db;
};

}  // namespace

TEST_F(MetaDbQueryPlanTest, NoStatementOnARequestsPathScansTheBlobs) {
    const std::int64_t now = 1'800'000'000;
    db->blobs().setClock([&] { return now; });
    struct Case {
        const char* name;
        std::function<void()> run;
        // An index that one of its statements must use ("" when SQLite
        // plans none, as for an INSERT).
        const char* index;
        // Whether it may walk an index in order ("SCAN blobs USING INDEX"),
        // which only a LIMIT keeps from reading every row. Anything else
        // must look rows up ("SEARCH blobs").
        bool orderedWalk = false;
    };
    const Case cases[] = {
        {"stat", [&] { db->blobs().stat(kUser, hashOf(1001)); }, "sqlite_autoindex_blobs_1"},
        {"insert", [&] { db->blobs().insert(kUser, hashOf(1), 10, now); }, ""},
        {"insert again", [&] { db->blobs().insert(kUser, hashOf(1), 10, now); }, ""},
        {"touch", [&] { db->blobs().touch(kUser, hashOf(1), now); }, "sqlite_autoindex_blobs_1"},
        {"queued touch",
         [&] {
             db->blobs().touchLater(kUser, hashOf(1), now + 1);
             db->database().flushPending();
         },
         "sqlite_autoindex_blobs_1"},
        {"decrement", [&] { db->blobs().decrementRef(kUser, hashOf(1)); }, "sqlite_autoindex_blobs_1"},
        {"mark pending", [&] { db->blobs().markPendingDelete(kUser, hashOf(1003)); }, "sqlite_autoindex_blobs_1"},
        {"usage", [&] { db->blobs().userUsage(kUser); }, "sqlite_autoindex_device_usage_1"},
        {"global usage", [&] { db->blobs().globalUsage(); }, ""},
        {"summary", [&] { db->blobs().summaryOf(kOther); }, "idx_blobs_user_access"},
        {"last access", [&] { db->blobs().lastAccessOf(kUser); }, "idx_blobs_user_access"},
        {"hashes", [&] { db->blobs().hashesOf(kUser); }, "sqlite_autoindex_blobs_1"},
        {"newest 500", [&] { db->blobs().list(); }, "idx_blobs_last_access", true},
        {"collect pending", [&] { db->blobs().collectGarbage(0); }, "idx_blobs_pending"},
        {"collect expired", [&] { db->blobs().collectGarbage(30); }, "idx_blobs_last_access"},
        {"remove", [&] { db->blobs().remove(kUser, hashOf(1005)); }, "sqlite_autoindex_blobs_1"},
        {"wipe", [&] { db->blobs().removeAllOf(kOther); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gTracedStatements.clear();
        c.run();
        ASSERT_FALSE(gTracedStatements.empty());
        bool indexSeen = *c.index == '\0';
        for (const std::string& sql : std::set<std::string>(gTracedStatements.begin(), gTracedStatements.end())) {
            for (const std::string& line : planOf(sql)) {
                SCOPED_TRACE(sql + " -> " + line);
                if (line.rfind("SCAN blobs", 0) == 0)
                    EXPECT_TRUE(c.orderedWalk && line.rfind("SCAN blobs USING INDEX", 0) == 0) << "a full scan";
                if (*c.index && line.find(c.index) != std::string::npos) indexSeen = true;
            }
        }
        EXPECT_TRUE(indexSeen) << "no statement used " << c.index;
    }
}
