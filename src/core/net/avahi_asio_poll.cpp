#include "net/avahi_asio_poll.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

// Avahi declares these types opaque and leaves their definition to each
// main-loop implementation.
struct AvahiWatch : std::enable_shared_from_this<AvahiWatch> {
    AvahiWatch(vex::AvahiAsioPoll::Registry* registry, const boost::asio::any_io_executor& executor, int fd,
               int duplicate, int wanted, AvahiWatchCallback callback, void* userdata)
        : registry(registry), fd(fd), descriptor(executor, duplicate), wanted(wanted), callback(callback),
          userdata(userdata) {}

    vex::AvahiAsioPoll::Registry* registry;
    int fd;  // Avahi's descriptor, handed back in callbacks
    // A duplicate of fd: asio registers a descriptor with epoll only once,
    // while D-Bus watches one socket twice (for reading and for writing).
    boost::asio::posix::stream_descriptor descriptor;
    int wanted;
    int happened = 0;
    AvahiWatchCallback callback;
    void* userdata;
    bool freed = false;
    bool readWaiting = false;
    bool writeWaiting = false;
    bool dispatchQueued = false;
};

struct AvahiTimeout : std::enable_shared_from_this<AvahiTimeout> {
    AvahiTimeout(vex::AvahiAsioPoll::Registry* registry, const boost::asio::any_io_executor& executor,
                 AvahiTimeoutCallback callback, void* userdata)
        : registry(registry), timer(executor), callback(callback), userdata(userdata) {}

    vex::AvahiAsioPoll::Registry* registry;
    boost::asio::steady_timer timer;
    AvahiTimeoutCallback callback;
    void* userdata;
    bool freed = false;
    // Bumped by every update, so that a wait that completed before the
    // timeout was moved or disabled does not fire.
    std::uint64_t generation = 0;
};

namespace vex {

struct AvahiAsioPoll::Registry {
    asio::any_io_executor executor;
    // Owning references; pending waits hold their own until they complete.
    std::unordered_map<AvahiWatch*, std::shared_ptr<AvahiWatch>> watches;
    std::unordered_map<AvahiTimeout*, std::shared_ptr<AvahiTimeout>> timeouts;
};

namespace {

using Registry = AvahiAsioPoll::Registry;
constexpr int kIoEvents = AVAHI_WATCH_IN | AVAHI_WATCH_OUT;
constexpr int kAllEvents = AVAHI_WATCH_IN | AVAHI_WATCH_OUT | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP;

// The wanted events that are ready right now, as poll(2) reports them.
int readyEvents(AvahiWatch& w) {
    pollfd p{w.descriptor.native_handle(), static_cast<short>(w.wanted & kIoEvents), 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    int events = p.revents & kAllEvents;
    if (p.revents & POLLNVAL) events |= AVAHI_WATCH_ERR;
    return events;
}

void dispatch(const std::shared_ptr<AvahiWatch>& w);

// asio's reactor is edge-triggered: readiness that nobody waited for is not
// reported again. Checking with poll(2) before each wait keeps Avahi's
// level-triggered contract.
void arm(const std::shared_ptr<AvahiWatch>& w) {
    if (w->freed || w->dispatchQueued || w->wanted == 0) return;
    if (readyEvents(*w)) {
        w->dispatchQueued = true;
        asio::post(w->descriptor.get_executor(), [w] {
            w->dispatchQueued = false;
            dispatch(w);
        });
        return;
    }
    using Wait = asio::posix::descriptor_base::wait_type;
    // Errors and hang-ups complete a read wait.
    if ((w->wanted & ~AVAHI_WATCH_OUT) && !w->readWaiting) {
        w->readWaiting = true;
        w->descriptor.async_wait(Wait::wait_read, [w](const boost::system::error_code&) {
            w->readWaiting = false;
            dispatch(w);
        });
    }
    if ((w->wanted & AVAHI_WATCH_OUT) && !w->writeWaiting) {
        w->writeWaiting = true;
        w->descriptor.async_wait(Wait::wait_write, [w](const boost::system::error_code&) {
            w->writeWaiting = false;
            dispatch(w);
        });
    }
}

void dispatch(const std::shared_ptr<AvahiWatch>& w) {
    if (w->freed || w->wanted == 0) return;
    if (const int events = readyEvents(*w)) {
        w->happened = events;
        // w stays alive through the callback even if Avahi frees the watch in it.
        w->callback(w.get(), w->fd, static_cast<AvahiWatchEvent>(events), w->userdata);
    }
    arm(w);
}

void release(AvahiWatch& w) {
    w.freed = true;
    boost::system::error_code ignored;
    w.descriptor.close(ignored);  // our duplicate; pending waits end as aborted
}

void release(AvahiTimeout& t) {
    t.freed = true;
    t.timer.cancel();
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
    auto& registry = *static_cast<Registry*>(api->userdata);
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    std::shared_ptr<AvahiWatch> w;
    try {
        w = std::make_shared<AvahiWatch>(&registry, registry.executor, fd, duplicate, event, callback, userdata);
        registry.watches.emplace(w.get(), w);
    } catch (...) {
        if (w) release(*w);
        else ::close(duplicate);
        return nullptr;
    }
    arm(w);
    return w.get();
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
    w->wanted = event;
    arm(w->shared_from_this());
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return static_cast<AvahiWatchEvent>(w->happened); }

void watchFree(AvahiWatch* w) {
    release(*w);
    w->registry->watches.erase(w);  // may destroy w, unless a wait or a callback still holds it
}

void setTimeout(const std::shared_ptr<AvahiTimeout>& t, const timeval* tv) {
    const std::uint64_t generation = ++t->generation;
    t->timer.cancel();
    if (!tv) return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const std::int64_t micros =
        (static_cast<std::int64_t>(tv->tv_sec) - now.tv_sec) * 1000000 + (tv->tv_usec - now.tv_usec);
    t->timer.expires_after(std::chrono::microseconds(micros > 0 ? micros : 0));
    t->timer.async_wait([t, generation](const boost::system::error_code&) {
        if (t->freed || t->generation != generation) return;
        t->callback(t.get(), t->userdata);  // Avahi may free or re-arm t in here
    });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback, void* userdata) {
    auto& registry = *static_cast<Registry*>(api->userdata);
    std::shared_ptr<AvahiTimeout> t;
    try {
        t = std::make_shared<AvahiTimeout>(&registry, registry.executor, callback, userdata);
        registry.timeouts.emplace(t.get(), t);
    } catch (...) {
        return nullptr;
    }
    setTimeout(t, tv);
    return t.get();
}

void timeoutUpdate(AvahiTimeout* t, const timeval* tv) { setTimeout(t->shared_from_this(), tv); }

void timeoutFree(AvahiTimeout* t) {
    release(*t);
    t->registry->timeouts.erase(t);
}

}  // namespace

AvahiAsioPoll::AvahiAsioPoll(asio::any_io_executor executor) : _api{}, _registry(std::make_unique<Registry>()) {
    _registry->executor = std::move(executor);
    _api.userdata = _registry.get();
    _api.watch_new = watchNew;
    _api.watch_update = watchUpdate;
    _api.watch_get_events = watchGetEvents;
    _api.watch_free = watchFree;
    _api.timeout_new = timeoutNew;
    _api.timeout_update = timeoutUpdate;
    _api.timeout_free = timeoutFree;
}

AvahiAsioPoll::~AvahiAsioPoll() {
    for (auto& [raw, w] : _registry->watches) release(*w);
    for (auto& [raw, t] : _registry->timeouts) release(*t);
}

}  // namespace vex
