/*
 * Queued writes are carried out by one coroutine, _run, that lives while there is work and ends
 * when the queue is empty. commit adds its write to state->next, starts _run if none is running,
 * and sleeps on its group's timer; _run takes that group over, writes and syncs it, records the
 * outcome and wakes the sleepers. Both hold the State by shared_ptr, so it outlives the
 * GroupCommit, whose destructor just raises gone. No lock guards the State, so its users must
 * share the loop.
 */
#include "storage/group_commit.h"

#include <boost/asio/steady_timer.hpp>

#include "util/errors.h"

namespace vex {

struct GroupCommit::Group {
    explicit Group(const asio::any_io_executor& loop) : wake(loop, asio::steady_timer::time_point::max()) {}
    std::vector<Write> writes;
    bool done = false;
    std::exception_ptr error;
    asio::steady_timer wake;  // cancelled when the group is done: wakes all its callers
};

struct GroupCommit::State {
    State(asio::any_io_executor l, WriteBatch w, Sync s)
        : loop(std::move(l)), writeBatch(std::move(w)), sync(std::move(s)) {}
    asio::any_io_executor loop;
    WriteBatch writeBatch;
    Sync sync;
    std::shared_ptr<Group> next;  // gathering; becomes a group when the one in flight is done
    bool running = false;
    bool gone = false;  // the GroupCommit was destroyed
    asio::steady_timer idle{loop, asio::steady_timer::time_point::max()};
};

namespace {

// The flag decides, not the timer: a caller that gets here after the cancel would otherwise wait
// on a timer that never expires. Both references must outlive the wait; commit's own shared_ptr to
// the group sees to that.
Task<void> waitFor(asio::steady_timer& timer, const bool& done) {
    while (!done) {
        boost::system::error_code cancelled;  // the event cancels the wait
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
}

}  // namespace

GroupCommit::GroupCommit(asio::any_io_executor loop, WriteBatch writeBatch, Sync sync)
    : _state(std::make_shared<State>(std::move(loop), std::move(writeBatch), std::move(sync))) {}

GroupCommit::~GroupCommit() { _state->gone = true; }

Task<void> GroupCommit::commit(Write write) {
    auto state = _state;
    if (!state->next) state->next = std::make_shared<Group>(state->loop);
    auto group = state->next;
    group->writes.push_back(std::move(write));
    if (!state->running) {
        state->running = true;
        asio::co_spawn(state->loop, _run(state), asio::detached);
    }
    co_await waitFor(group->wake, group->done);
    if (group->error) std::rethrow_exception(group->error);
}

Task<void> GroupCommit::idle() {
    auto state = _state;
    while (state->running) {
        boost::system::error_code cancelled;
        state->idle.expires_at(asio::steady_timer::time_point::max());
        co_await state->idle.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
}

Task<void> GroupCommit::_run(std::shared_ptr<State> state) {
    while (state->next) {
        // Detached before the sync suspends, so a commit arriving meanwhile opens a new group
        // instead of joining one already written.
        auto group = std::move(state->next);
        state->next.reset();
        try {
            if (state->gone) throw StateError("database is closed");
            std::vector<Write> writes;
            // Empty writes are dropped; a group of nothing else skips the transaction but still
            // syncs.
            for (auto& w : group->writes)
                if (w) writes.push_back(std::move(w));
            if (!writes.empty()) state->writeBatch(writes);
            co_await state->sync();
        } catch (...) {
            group->error = std::current_exception();
        }
        group->done = true;
        group->wake.cancel();
    }
    // Nothing suspends between the loop's last test and this line, so no commit can queue a group
    // that nobody would run.
    state->running = false;
    state->idle.cancel();
}

}  // namespace vex
