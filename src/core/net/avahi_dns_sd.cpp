// The DNS-SD platform on Linux: the Avahi daemon, reached through the Avahi
// client library over the system D-Bus. The client runs on the node loop
// through AvahiAsioPoll. Its calls to the daemon are short blocking D-Bus
// round trips to a local process; they stay on the loop because the client
// library is not thread-safe.
#include "net/dns_sd_platform.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/avahi_asio_poll.h"

namespace vex {
namespace {

using Clock = std::chrono::steady_clock;

// How long prepare and start wait for the daemon: its own host name probing,
// then the probing of the service name (about a second each on a quiet LAN).
constexpr auto kDaemonPatience = std::chrono::seconds(20);
// Collisions are resolved with Avahi's alternative names ("storage-app #2");
// needing more renames than this means something else is wrong.
constexpr int kMaxRenames = 64;

std::string avahiText(int error) { return avahi_strerror(error); }

class Announcement;

// One connection to the Avahi daemon, shared by a platform and the
// announcements made through it.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(asio::any_io_executor executor) : _executor(executor), _poll(executor) {}
    ~Session() {
        if (_client) avahi_client_free(_client);
    }

    const asio::any_io_executor& executor() const { return _executor; }
    // Connects on first use, failing when no daemon is reachable; AVAHI_OK or the error.
    int connect() { return _client ? AVAHI_OK : _createClient(static_cast<AvahiClientFlags>(0)); }
    AvahiClient* client() const { return _client; }
    AvahiClientState state() const { return _client ? avahi_client_get_state(_client) : AVAHI_CLIENT_FAILURE; }
    int lastError() const { return _lastError; }

    void attach(Announcement* a) { _announcements.push_back(a); }
    void detach(Announcement* a) { std::erase(_announcements, a); }

private:
    int _createClient(AvahiClientFlags flags);
    static void _onClientState(AvahiClient* c, AvahiClientState state, void* userdata);
    void _handleState(AvahiClient* c, AvahiClientState state);
    void _lose(int error);
    void _reconnectIfWanted();

    asio::any_io_executor _executor;
    AvahiAsioPoll _poll;  // outlives the client: members go after the destructor's body
    AvahiClient* _client = nullptr;
    bool _creating = false;
    int _lastError = AVAHI_ERR_NO_DAEMON;
    std::vector<Announcement*> _announcements;
};

// The state of one service registration: an entry group of the current
// client holding the service under its current name.
class Announcement : public std::enable_shared_from_this<Announcement> {
public:
    Announcement(std::shared_ptr<Session> session, DnsSdServiceDescription description)
        : _session(std::move(session)), _description(std::move(description)), _name(_description.instanceName),
          _signal(_session->executor()) {
        _session->attach(this);
    }
    ~Announcement() {
        _withdraw();
        _session->detach(this);
    }

    static Task<void> prepare(std::shared_ptr<Announcement> self);
    static Task<void> start(std::shared_ptr<Announcement> self);
    // Withdraws the service for good and ends any wait with an error.
    void stop() {
        _stopped = true;
        _wanted = false;
        _withdraw();
        _wake();
    }

    bool wanted() const { return _wanted; }

    // From the session, on changes of the daemon's state.
    void serverRunning(AvahiClient* c) {
        if (!_wanted || _committed) return;
        if (const int r = _registerAndCommit(c); r < 0) _failure = avahiText(r);
        _wake();
    }
    void serverBusy() {
        // A host name change: the records go and come back once it is settled.
        if (_group && _added) avahi_entry_group_reset(_group);
        _added = _committed = _established = false;
        _wake();
    }
    void clientLost(int error) {
        _group = nullptr;  // freed with the client
        _added = _committed = _established = false;
        _failure = avahiText(error);
        _wake();
    }
    void wake() { _wake(); }

private:
    static void _onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata);
    int _register(AvahiClient* c);
    int _registerAndCommit(AvahiClient* c);
    void _rename();
    void _withdraw();
    void _wake() { _signal.cancel(); }
    // Waits for the next change of state; returns at the deadline at the latest.
    Task<void> _wait(Clock::time_point deadline);
    void _checkUsable() const {
        if (_stopped) throw DnsSdError("announcement withdrawn");
        if (_waiting) throw StateError("DNS-SD announcement is busy");
    }

    std::shared_ptr<Session> _session;
    const DnsSdServiceDescription _description;
    std::string _name;  // the instance name, or its alternative after a collision
    AvahiEntryGroup* _group = nullptr;
    bool _added = false;  // the service is in _group
    bool _committed = false;
    bool _established = false;
    bool _wanted = false;  // started: announce again when the daemon comes back
    bool _stopped = false;
    bool _waiting = false;
    std::optional<std::string> _failure;
    asio::steady_timer _signal;
};

int Session::_createClient(AvahiClientFlags flags) {
    int error = AVAHI_OK;
    _creating = true;
    AvahiClient* c = avahi_client_new(_poll.api(), flags, _onClientState, this, &error);
    _creating = false;
    if (!c) {
        _lastError = error;
        return error;
    }
    _client = c;
    _handleState(c, avahi_client_get_state(c));
    return AVAHI_OK;
}

void Session::_onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    // Inside avahi_client_new: handled once it has returned the client.
    if (self->_creating) return;
    self->_handleState(c, state);
}

void Session::_handleState(AvahiClient* c, AvahiClientState state) {
    const auto announcements = _announcements;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        for (auto* a : announcements) a->serverRunning(c);
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        for (auto* a : announcements) a->serverBusy();
        break;
    case AVAHI_CLIENT_FAILURE:
        _lose(avahi_client_errno(c));
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
    for (auto* a : announcements) a->wake();
}

// The daemon went away (or D-Bus did): the client and its groups are dead.
void Session::_lose(int error) {
    _lastError = error;
    AvahiClient* dead = _client;
    _client = nullptr;
    for (auto* a : std::vector(_announcements)) a->clientLost(error);
    if (!dead) return;
    // Not from inside the client's own callback.
    asio::post(_executor, [self = shared_from_this(), dead] {
        avahi_client_free(dead);
        self->_reconnectIfWanted();
    });
}

// Avahi's own reconnection: a client that waits for the daemon to come back,
// then announces again what was announced.
void Session::_reconnectIfWanted() {
    if (_client) return;
    if (std::none_of(_announcements.begin(), _announcements.end(), [](auto* a) { return a->wanted(); })) return;
    _createClient(AVAHI_CLIENT_NO_FAIL);
}

void Announcement::_onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Announcement*>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->_established = true;
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host announces this name: take the next alternative.
        self->_established = false;
        if (self->_group != g) break;
        avahi_entry_group_reset(g);
        self->_added = self->_committed = false;
        self->_rename();
        if (const int r = self->_registerAndCommit(avahi_entry_group_get_client(g)); r < 0)
            self->_failure = avahiText(r);
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->_established = false;
        self->_failure = avahiText(avahi_client_errno(avahi_entry_group_get_client(g)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
    self->_wake();
}

void Announcement::_rename() {
    char* next = avahi_alternative_service_name(_name.c_str());
    if (!next) return;
    _name = next;
    avahi_free(next);
}

int Announcement::_register(AvahiClient* c) {
    if (!_group) {
        _group = avahi_entry_group_new(c, _onGroupState, this);
        if (!_group) return avahi_client_errno(c);
    }
    if (_added) return AVAHI_OK;

    // avahi_string_list_add prepends; Avahi publishes the list in the order
    // the entries were added.
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : _description.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());

    int r = AVAHI_OK;
    for (int renames = 0;; ++renames) {
        r = avahi_entry_group_add_service_strlst(_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), _name.c_str(),
                                                 _description.type.c_str(), nullptr, nullptr, _description.port, txt);
        // A second node on this host holds the name already.
        if (r != AVAHI_ERR_COLLISION || renames == kMaxRenames) break;
        avahi_entry_group_reset(_group);
        _rename();
    }
    avahi_string_list_free(txt);
    if (r == AVAHI_OK) _added = true;
    return r;
}

int Announcement::_registerAndCommit(AvahiClient* c) {
    int r = _register(c);
    if (r == AVAHI_OK) r = avahi_entry_group_commit(_group);
    if (r == AVAHI_OK) _committed = true;
    return r;
}

// Freeing the group withdraws its records (the daemon sends goodbyes).
void Announcement::_withdraw() {
    if (_group) avahi_entry_group_free(_group);
    _group = nullptr;
    _added = _committed = _established = false;
}

Task<void> Announcement::_wait(Clock::time_point deadline) {
    struct Waiting {
        bool& flag;
        explicit Waiting(bool& f) : flag(f) { flag = true; }
        ~Waiting() { flag = false; }
    } waiting(_waiting);
    _signal.expires_at(deadline);
    boost::system::error_code ec;
    co_await _signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> Announcement::prepare(std::shared_ptr<Announcement> self) {
    self->_checkUsable();
    self->_failure.reset();
    if (const int r = self->_session->connect(); r < 0) throw DnsSdError(avahiText(r));
    const auto deadline = Clock::now() + kDaemonPatience;
    // The daemon announces its own host name first.
    for (;;) {
        if (self->_stopped) throw DnsSdError("announcement withdrawn");
        const AvahiClientState state = self->_session->state();
        if (state == AVAHI_CLIENT_S_RUNNING) break;
        if (state == AVAHI_CLIENT_CONNECTING) throw DnsSdError(avahiText(AVAHI_ERR_NO_DAEMON));
        if (state == AVAHI_CLIENT_FAILURE) throw DnsSdError(avahiText(self->_session->lastError()));
        if (Clock::now() >= deadline) throw DnsSdError(avahiText(AVAHI_ERR_TIMEOUT));
        co_await self->_wait(deadline);
    }
    if (const int r = self->_register(self->_session->client()); r < 0) throw DnsSdError(avahiText(r));
}

Task<void> Announcement::start(std::shared_ptr<Announcement> self) {
    self->_checkUsable();
    self->_failure.reset();
    self->_wanted = true;
    std::optional<DnsSdError> error;
    const auto deadline = Clock::now() + kDaemonPatience;
    const AvahiClientState state = self->_session->state();
    if (state == AVAHI_CLIENT_S_RUNNING) {
        if (const int r = self->_registerAndCommit(self->_session->client()); r < 0) error.emplace(avahiText(r));
    } else if (state == AVAHI_CLIENT_CONNECTING) {
        error.emplace(avahiText(AVAHI_ERR_NO_DAEMON));
    } else if (state == AVAHI_CLIENT_FAILURE) {
        error.emplace(avahiText(self->_session->lastError()));
    }
    // Otherwise the daemon is renaming itself; serverRunning commits when it is done.
    while (!error && !self->_established) {
        if (self->_stopped) error.emplace("announcement withdrawn");
        else if (self->_failure) error.emplace(*self->_failure);
        else if (Clock::now() >= deadline) error.emplace(avahiText(AVAHI_ERR_TIMEOUT));
        else co_await self->_wait(deadline);
    }
    if (error) {
        // Not announced, so nothing may appear later either.
        self->_wanted = false;
        if (self->_group && self->_added) avahi_entry_group_reset(self->_group);
        self->_added = self->_committed = self->_established = false;
        throw *error;
    }
}

Task<void> stopNow(std::shared_ptr<Announcement> announcement) {
    announcement->stop();
    co_return;
}

// The handle given out; the state it points to lives on while an operation
// still waits on it.
class AvahiAnnouncement : public DnsSdAnnouncement {
public:
    explicit AvahiAnnouncement(std::shared_ptr<Announcement> state) : _state(std::move(state)) {}
    ~AvahiAnnouncement() override { _state->stop(); }

    Task<void> prepare() override { return Announcement::prepare(_state); }
    Task<void> start() override { return Announcement::start(_state); }
    Task<void> stop() override { return stopNow(_state); }

private:
    std::shared_ptr<Announcement> _state;
};

class AvahiPlatform : public DnsSdPlatform {
public:
    explicit AvahiPlatform(asio::any_io_executor executor) : _session(std::make_shared<Session>(std::move(executor))) {}

    std::unique_ptr<DnsSdAnnouncement> createAnnouncement(DnsSdServiceDescription description) override {
        return std::make_unique<AvahiAnnouncement>(std::make_shared<Announcement>(_session, std::move(description)));
    }

private:
    std::shared_ptr<Session> _session;
};

}  // namespace

std::unique_ptr<DnsSdPlatform> makeSystemDnsSdPlatform(asio::any_io_executor executor) {
    return std::make_unique<AvahiPlatform>(std::move(executor));
}

}  // namespace vex
