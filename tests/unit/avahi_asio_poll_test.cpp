/*
 * Drives an adapter that offers Avahi's poll interface on top of an Asio io_context. Tests create
 * watches on pipes or sockets and timeouts at absolute times through the C function table, then
 * turn the loop by hand and count the callbacks. Callbacks record into a struct passed as user
 * data and can run an action that updates or frees the very watch or timeout being reported. The
 * cases cover repeated readiness, pausing, hang-up, rearming, and freeing before, during and after
 * a pending wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/avahi_asio_poll.h"

using namespace vex;

namespace {

// A pipe with both ends non-blocking, closed at the end of the test.
struct Pipe {
    // -1 marks an end that is not open. A test that closes an end itself must set it back to -1,
    // or the destructor would close that descriptor number again.
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // A short write would make later event counts meaningless, so the whole string must go in. The
    // ASSERT returns from this helper, not from the calling test.
    void put(const std::string& bytes) const { ASSERT_EQ(::write(write, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
};

// What a callback saw; the action runs inside the callback, as Avahi's would.
struct Seen {
    std::vector<int> events;
    std::vector<int> reported;  // watch_get_events inside the callback
    std::function<void(AvahiWatch*, int fd)> action;
};

void onWatch(AvahiWatch* w, int fd, AvahiWatchEvent event, void* userdata) {
    auto* seen = static_cast<Seen*>(userdata);
    // The event is recorded before the action runs, because the action may free the watch; nothing
    // here touches w afterwards.
    seen->events.push_back(event);
    if (seen->action) seen->action(w, fd);
}

struct Fired {
    int count = 0;
    std::function<void(AvahiTimeout*)> action;
};

void onTimeout(AvahiTimeout* t, void* userdata) {
    auto* fired = static_cast<Fired*>(userdata);
    // Counted before the action, so an action that reads the count sees the current call included.
    ++fired->count;
    if (fired->action) fired->action(t);
}

// Builds the absolute wall-clock time that timeouts expect; a negative argument gives a moment
// already past.
timeval fromNow(int milliseconds) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // The LL suffix keeps the product in 64 bits: one hour is 3,600,000 ms, or 3.6 billion
    // microseconds, too much for a 32-bit int.
    long long micros = tv.tv_usec + milliseconds * 1000LL;
    tv.tv_sec += micros / 1000000;
    tv.tv_usec = micros % 1000000;
    // Division and remainder truncate toward zero, so a past time can leave negative microseconds.
    // With 200,000 on the clock and -1000 ms, micros is -800,000: the seconds stay, the remainder
    // is -800,000, and borrowing one second gives 200,000.
    if (tv.tv_usec < 0) {
        tv.tv_usec += 1000000;
        tv.tv_sec -= 1;
    }
    return tv;
}

class AvahiAsioPollTest : public ::testing::Test {
protected:
    asio::io_context io;
    // Declared after io so that it is destroyed first, while the executor it uses still exists.
    AvahiAsioPoll poll{io.get_executor()};
    const AvahiPoll* api = poll.api();

    // Runs everything that is ready now, without waiting for anything new.
    void settle() {
        // An io_context that ran out of work stays stopped, and later calls would return at once
        // without this restart.
        io.restart();
        io.poll();
    }
    // Runs the loop until the predicate holds.
    void runUntil(const std::function<bool()>& done) {
        // The predicate is tested before each handler. run_one blocks until the next one, so the
        // condition must be something a pending watch or timeout will bring about.
        io.restart();
        while (!done()) io.run_one();
    }
};

TEST_F(AvahiAsioPollTest, ReadableDescriptorIsReportedUntilDrained) {
    Pipe pipe;
    Seen seen;
    // Reads one byte per callback, as D-Bus may: readiness that remains must
    // be reported again although no new data arrives.
    seen.action = [&](AvahiWatch* w, int fd) {
        EXPECT_EQ(fd, pipe.read);
        seen.reported.push_back(api->watch_get_events(w));
        char c;
        ASSERT_EQ(::read(fd, &c, 1), 1);
    };
    AvahiWatch* w = api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
    ASSERT_NE(w, nullptr);
    // An empty pipe is not readable, so creating the watch must not trigger a callback by itself.
    settle();
    EXPECT_TRUE(seen.events.empty());

    pipe.put("abc");
    // One write of three bytes, read one at a time, gives three events. The settle after it would
    // expose a fourth one from the drained pipe.
    runUntil([&] { return seen.events.size() == 3; });
    settle();
    EXPECT_EQ(seen.events, (std::vector<int>{AVAHI_WATCH_IN, AVAHI_WATCH_IN, AVAHI_WATCH_IN}));
    EXPECT_EQ(seen.reported, seen.events);

    // A drained watch stays active and reports new data without an update.
    pipe.put("d");
    runUntil([&] { return seen.events.size() == 4; });
    api->watch_free(w);
}

TEST_F(AvahiAsioPollTest, UpdateChangesTheEventsAndZeroPausesTheWatch) {
    Pipe pipe;
    Seen seen;
    // The byte is left unread on purpose: the descriptor stays readable, so silence afterwards can
    // come only from the pause.
    seen.action = [&](AvahiWatch* w, int) { api->watch_update(w, static_cast<AvahiWatchEvent>(0)); };
    AvahiWatch* w = api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
    pipe.put("x");
    runUntil([&] { return seen.events.size() == 1; });
    settle();
    EXPECT_EQ(seen.events.size(), 1u);  // paused although still readable

    seen.action = nullptr;
    // Asking for reading again must report the byte already waiting, although nothing new arrives.
    api->watch_update(w, AVAHI_WATCH_IN);
    runUntil([&] { return seen.events.size() == 2; });
    api->watch_free(w);
}

TEST_F(AvahiAsioPollTest, TwoWatchesOnOneDescriptorForReadingAndWriting) {
    // Both ends of a socket pair would do; one socket watched twice is what D-Bus does.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Seen reading, writing;
    // A socket with buffer space is writable all the time, so the write watch pauses itself after
    // one event; otherwise it would keep firing.
    writing.action = [&](AvahiWatch* w, int) { api->watch_update(w, static_cast<AvahiWatchEvent>(0)); };
    AvahiWatch* r = api->watch_new(api, fds[0], AVAHI_WATCH_IN, onWatch, &reading);
    AvahiWatch* wr = api->watch_new(api, fds[0], AVAHI_WATCH_OUT, onWatch, &writing);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(wr, nullptr);
    runUntil([&] { return writing.events.size() == 1; });
    EXPECT_EQ(writing.events[0], AVAHI_WATCH_OUT);
    // Writability must not leak into the read watch, even though both sit on the same descriptor.
    EXPECT_TRUE(reading.events.empty());

    ASSERT_EQ(::write(fds[1], "y", 1), 1);
    reading.action = [&](AvahiWatch*, int fd) {
        char c;
        ASSERT_EQ(::read(fd, &c, 1), 1);
    };
    runUntil([&] { return reading.events.size() == 1; });
    EXPECT_EQ(reading.events[0], AVAHI_WATCH_IN);
    api->watch_free(r);
    api->watch_free(wr);
    // The watches closed only their own duplicates: the socket still works.
    ASSERT_EQ(::write(fds[1], "z", 1), 1);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(AvahiAsioPollTest, HangUpIsReported) {
    Pipe pipe;
    Seen seen;
    // A hang-up is a lasting condition that would be reported again, so the callback frees the
    // watch.
    seen.action = [&](AvahiWatch* w, int) { api->watch_free(w); };
    api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
    ::close(pipe.write);
    pipe.write = -1;
    runUntil([&] { return seen.events.size() == 1; });
    // Tests the one bit, since other event bits may be set along with it.
    EXPECT_TRUE(seen.events[0] & AVAHI_WATCH_HUP);
}

TEST_F(AvahiAsioPollTest, WatchFreedInsideItsCallbackIsNotCalledAgain) {
    Pipe pipe;
    Seen seen;
    seen.action = [&](AvahiWatch* w, int) { api->watch_free(w); };
    api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
    // Neither byte is read, so the pipe stays readable after the callback. A watch that rearmed
    // itself after being freed would show up as a second event.
    pipe.put("xy");
    runUntil([&] { return seen.events.size() == 1; });
    settle();
    pipe.put("z");
    settle();
    EXPECT_EQ(seen.events.size(), 1u);
}

TEST_F(AvahiAsioPollTest, FreedWatchWithAWaitPendingStaysQuiet) {
    Pipe pipe;
    Seen seen;
    AvahiWatch* w = api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
    settle();  // a wait is pending now
    // The wait started by settle is still outstanding. Whatever completes it later must notice
    // that the watch is gone.
    api->watch_free(w);
    pipe.put("x");
    settle();
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(AvahiAsioPollTest, TimeoutFiresOnceAtItsAbsoluteTime) {
    Fired fired;
    // A time one second ago is due at once, so the timeout fires on the next turn of the loop.
    const timeval past = fromNow(-1000);
    AvahiTimeout* t = api->timeout_new(api, &past, onTimeout, &fired);
    ASSERT_NE(t, nullptr);
    runUntil([&] { return fired.count == 1; });
    settle();
    EXPECT_EQ(fired.count, 1);  // then disabled until updated

    const timeval soon = fromNow(20);
    // The same object can be armed again after it has fired, this time 20 ms ahead.
    api->timeout_update(t, &soon);
    runUntil([&] { return fired.count == 2; });
    api->timeout_free(t);
}

TEST_F(AvahiAsioPollTest, DisabledMovedAndFreedTimeoutsDoNotFire) {
    Fired disabled, moved, freed, armed;
    const timeval past = fromNow(-1);
    // A null time creates the timeout disabled.
    AvahiTimeout* never = api->timeout_new(api, nullptr, onTimeout, &disabled);
    AvahiTimeout* a = api->timeout_new(api, &past, onTimeout, &moved);
    AvahiTimeout* b = api->timeout_new(api, &past, onTimeout, &freed);
    const timeval later = fromNow(3600 * 1000);
    // Moving the overdue timeout an hour ahead must withdraw the expiry that was already due.
    api->timeout_update(a, &later);
    api->timeout_free(b);
    // A marker that fires after everything due now has run.
    AvahiTimeout* marker = api->timeout_new(api, &past, onTimeout, &armed);
    runUntil([&] { return armed.count == 1; });
    settle();
    // Counts cannot be negative, so a zero sum means that none of the three fired.
    EXPECT_EQ(disabled.count + moved.count + freed.count, 0);

    api->timeout_update(a, nullptr);
    api->timeout_free(never);
    api->timeout_free(a);
    api->timeout_free(marker);
}

TEST_F(AvahiAsioPollTest, TimeoutRearmedOrFreedInsideItsCallback) {
    Fired fired;
    fired.action = [&](AvahiTimeout* t) {
        // Calls one and two rearm the timeout for the current time; the third frees it. Both
        // happen while its callback is still running.
        if (fired.count < 3) {
            const timeval now = fromNow(0);
            api->timeout_update(t, &now);
        } else {
            api->timeout_free(t);
        }
    };
    const timeval now = fromNow(0);
    api->timeout_new(api, &now, onTimeout, &fired);
    runUntil([&] { return fired.count == 3; });
    settle();
    EXPECT_EQ(fired.count, 3);
}

TEST(AvahiAsioPollLifetime, PollDestroyedBeforeItsLoopRunsAgain) {
    asio::io_context io;
    Pipe pipe;
    Seen seen;
    Fired fired;
    {
        // The poll goes out of scope with a watch and a timeout that were not freed, one with data
        // waiting and the other overdue.
        AvahiAsioPoll poll(io.get_executor());
        const AvahiPoll* api = poll.api();
        api->watch_new(api, pipe.read, AVAHI_WATCH_IN, onWatch, &seen);
        const timeval past = fromNow(-1);
        api->timeout_new(api, &past, onTimeout, &fired);
        pipe.put("x");
    }
    // run must return, so no wait left by the destroyed poll may hold the loop open, and none may
    // call back into the test's structs.
    io.run();
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(fired.count, 0);
}

}  // namespace
