#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/group_commit.h"

using namespace vex;

namespace {

// A GroupCommit whose transaction and sync are recorded, and whose sync
// waits until the test opens the gate, so that the test decides what arrives
// while a group is in flight.
class GroupCommitTest : public ::testing::Test {
protected:
    enum class Fault { none, batch, sync };

    Task<void> sync() {
        ++syncs;
        syncing = true;
        while (!gateOpen) {
            boost::system::error_code ec;
            gate.expires_at(asio::steady_timer::time_point::max());
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        syncing = false;
        gateOpen = false;
        if (fault == Fault::sync && faulty()) throw std::runtime_error("sync failed");
    }
    // The group of the last transaction is the one with "x" in it.
    bool faulty() const {
        return !batches.empty() && std::find(batches.back().begin(), batches.back().end(), "x") != batches.back().end();
    }
    void openGate() {
        gateOpen = true;
        gate.cancel();
    }

    // Starts a caller that writes name; its outcome lands in outcomes[name].
    void start(const std::string& name) {
        outcomes[name] = "waiting";
        GroupCommit::Write write = [this, name] { written.push_back(name); };
        asio::co_spawn(io, commits.commit(std::move(write)), [this, name](std::exception_ptr e) {
            outcomes[name] = e ? "failed" : "durable";
        });
    }
    void settle() {
        io.restart();
        io.poll();
    }

    asio::io_context io;
    asio::steady_timer gate{io};
    bool gateOpen = false;
    bool syncing = false;
    Fault fault = Fault::none;
    int syncs = 0;
    std::vector<std::string> written;
    std::vector<std::vector<std::string>> batches;
    std::map<std::string, std::string> outcomes;
    // Last: it uses the members above.
    GroupCommit commits{io.get_executor(),
                        [this](const std::vector<GroupCommit::Write>& writes) {
                            written.clear();
                            for (const auto& w : writes) w();
                            batches.push_back(written);
                            if (fault == Fault::batch && faulty()) throw std::runtime_error("transaction failed");
                        },
                        [this]() -> Task<void> { return sync(); }};
};

}  // namespace

TEST_F(GroupCommitTest, WritesThatArriveDuringASyncShareTheNextTransactionAndSync) {
    start("a");
    settle();
    // "a" went alone, at once; its sync is under way.
    ASSERT_EQ(batches, (std::vector<std::vector<std::string>>{{"a"}}));
    ASSERT_TRUE(syncing);
    start("b");
    start("c");
    start("d");
    settle();
    EXPECT_EQ(outcomes["b"], "waiting");
    EXPECT_EQ(batches.size(), 1u);  // nothing is written while a sync runs
    openGate();
    settle();
    EXPECT_EQ(outcomes["a"], "durable");
    // b, c and d: one transaction, in order, and one sync.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(outcomes["b"], "waiting");  // not before its own group's sync
    openGate();
    settle();
    for (const char* name : {"b", "c", "d"}) EXPECT_EQ(outcomes[name], "durable") << name;
    EXPECT_FALSE(syncing);
    EXPECT_EQ(syncs, 2);
}

TEST_F(GroupCommitTest, AFailedGroupFailsEveryCallerInItAndNoOther) {
    for (Fault where : {Fault::batch, Fault::sync}) {
        SCOPED_TRACE(where == Fault::batch ? "transaction fails" : "sync fails");
        outcomes.clear();
        fault = where;  // the group of x, y and z fails
        start("before");
        settle();
        start("x");
        start("y");
        start("z");
        settle();
        openGate();
        settle();
        EXPECT_EQ(outcomes["before"], "durable");
        if (where == Fault::sync) openGate();
        settle();
        for (const char* name : {"x", "y", "z"}) EXPECT_EQ(outcomes[name], "failed") << name;
        start("after");
        settle();
        openGate();
        settle();
        EXPECT_EQ(outcomes["after"], "durable");
    }
}

TEST_F(GroupCommitTest, AnEmptyWriteWaitsForASyncThatStartsAfterIt) {
    start("a");
    settle();
    ASSERT_TRUE(syncing);
    // A durability request made while a sync runs is not answered by that sync.
    bool durable = false;
    asio::co_spawn(io, commits.commit({}), [&](std::exception_ptr e) { durable = !e; });
    settle();
    openGate();
    settle();
    EXPECT_EQ(outcomes["a"], "durable");
    EXPECT_FALSE(durable);
    EXPECT_EQ(syncs, 2);
    openGate();
    settle();
    EXPECT_TRUE(durable);
    EXPECT_EQ(batches.size(), 1u);  // no transaction for a group without writes
}
