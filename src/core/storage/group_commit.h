#pragma once
// Group commit: writes whose answers promise durability (an upload's row, a
// delete's reference) share one transaction and one sync of the log.
//
// A write is queued; if no group is in flight, the queue becomes a group at
// once (a write alone waits for nothing). Writes that arrive while a group's
// sync is under way gather into the next group, which starts as soon as that
// sync is done. A group: its writes run in order in one transaction on the
// loop (writeBatch), then one sync makes everything committed so far durable
// (sync, off the loop). Then every caller of the group resumes: all of them
// with success, or all of them with the group's error. There is no timer: the
// size of a group is what arrived during one sync.
//
// Loop only. The object may go away while a group is in flight: a group whose
// sync is under way still completes for its callers; the callers of groups
// not yet written get a StateError, and the callbacks are not called again.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/async.h"

namespace vex {

class GroupCommit {
public:
    using Write = std::function<void()>;
    // Runs the writes of one group in one transaction; throws when the
    // transaction failed, and then none of them may be kept.
    using WriteBatch = std::function<void(const std::vector<Write>&)>;
    // Makes everything committed before the call durable.
    using Sync = std::function<Task<void>()>;

    GroupCommit(asio::any_io_executor loop, WriteBatch writeBatch, Sync sync);
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Completes when write is committed and durable, together with its group;
    // rethrows the group's error (the transaction's or the sync's). An empty
    // write asks only for durability of what was committed before the call.
    Task<void> commit(Write write);
    // Completes when no group is in flight and none is waiting.
    Task<void> idle();

private:
    struct Group;
    struct State;
    static Task<void> _run(std::shared_ptr<State> state);

    std::shared_ptr<State> _state;
};

}  // namespace vex
