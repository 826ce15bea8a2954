#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"
#include "util/sync_pool.h"

using namespace vex;

namespace {

// A disk that does not answer: jobs block until the test lets them go.
struct StuckDisk {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> waiting{0};

    void wait() {
        ++waiting;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

// Every thread of the pool waits for a flush, and more flushes queue behind
// them: the database's log is still flushed at once on its own thread (a
// group of uploads must not wait for other uploads' file flushes), and the
// queued flushes all run once the disk answers.
TEST(SyncPoolTest, TheLogIsFlushedWhileEveryFileFlushWaits) {
    StuckDisk disk;
    asio::io_context io;  // joins the pool when it goes, after the guard let the jobs go
    struct Release {
        StuckDisk& disk;
        ~Release() { disk.release(); }
    } guard{disk};
    int finished = 0;
    const int files = SyncPool::kThreads + 8;
    for (int i = 0; i < files; ++i)
        asio::co_spawn(io, offloadSync([&disk] { disk.wait(); }), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            ++finished;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (disk.waiting < SyncPool::kThreads && std::chrono::steady_clock::now() < deadline) {
        io.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(disk.waiting, SyncPool::kThreads);  // the rest are queued

    EXPECT_EQ(test::run(io, offloadLogSync([] { return 7; })), 7);
    EXPECT_EQ(finished, 0);

    disk.release();
    while (finished < files && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished, files);
}

// A failure on the log's thread reaches its caller, as offload() does.
TEST(SyncPoolTest, TheLogThreadPassesItsErrorOn) {
    asio::io_context io;
    EXPECT_THROW(test::run(io, offloadLogSync([] { throw std::runtime_error("flush failed"); })), std::runtime_error);
}
