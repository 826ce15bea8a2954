/*
 * Exercises the node's local control channel, from the rule on who may connect to whole
 * conversations over a Unix socket. Plain tests cover what needs no running node: peer policy,
 * event and snapshot JSON, argument checks and the client's deadlines. The fixture brings up a
 * storage service, and its tests either call the command table directly or start a server and talk
 * to it in JSON lines, through raw sockets or ControlClient. Server, service and clients share one
 * io_context, so nothing moves unless the test is driving that context.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "control/control_access.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "control/node_commands.h"
#include "control/node_event_json.h"
#include "control/snapshot_json.h"
#include "services/settings_file.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "support/fake_dns_sd.h"
#include "support/test_support.h"
#include "util/errors.h"

using namespace vex;
namespace json = boost::json;
using local = asio::local::stream_protocol;

namespace {

TEST(ControlAccessTest, WhoIsServed) {
    // With no managing group set, only the node's own uid and root are served. Uid 1001 is refused
    // even with gid 1000, since sharing the node's primary group grants nothing.
    const PeerPolicy personal{1000, std::nullopt};
    // With group 997 set, membership counts both as the peer's running gid, {1001, 997, {}}, and
    // as a supplementary group, {27, 997}.
    const PeerPolicy system{998, gid_t{997}};
    struct Case {
        const char* what;
        PeerPolicy policy;
        // In order: uid, gid, supplementary groups.
        PeerCredentials peer;
        bool allowed;
    } cases[] = {
        {"the node's own user", personal, {1000, 1000, {}}, true},
        {"root", personal, {0, 0, {}}, true},
        {"another user", personal, {1001, 1001, {27, 100}}, false},
        {"another user of the node's primary group", personal, {1001, 1000, {1000}}, false},
        {"a member of the managing group (supplementary)", system, {1001, 1001, {27, 997}}, true},
        {"a process running with the managing group", system, {1001, 997, {}}, true},
        {"a user outside the managing group", system, {1001, 1001, {27, 100}}, false},
        {"the service's own user", system, {998, 998, {}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(peerAllowed(c.peer, c.policy), c.allowed) << c.what;
}

TEST(NodeEventJsonTest, EventsAsLines) {
    struct Case {
        NodeEvent event;
        const char* line;
    } cases[] = {
        {node_event::PairRequestCreated{"r1", "phone-1", "Pixel"},
         R"({"event":"pair_request_created","request_id":"r1","node_id":"phone-1","name":"Pixel"})"},
        {node_event::DevicePaired{"phone-1", "Pixel"}, R"({"event":"device_paired","user_id":"phone-1","name":"Pixel"})"},
        {node_event::DeviceRevoked{"phone-1", true}, R"({"event":"device_revoked","user_id":"phone-1","wiped":true})"},
        {node_event::BlobStored{"phone-1", "ab", 5},
         R"({"event":"blob_stored","user_id":"phone-1","hash":"ab","size":5})"},
        {node_event::BlobDeleted{"phone-1", "ab"}, R"({"event":"blob_deleted","user_id":"phone-1","hash":"ab"})"},
        {node_event::RelayConnected{}, R"({"event":"relay_connected"})"},
        {node_event::RelayLost{}, R"({"event":"relay_lost"})"},
        {node_event::DiscoveryRegistered{}, R"({"event":"discovery_registered"})"},
        {node_event::DiscoveryFailed{"timeout"}, R"({"event":"discovery_failed","error":"timeout"})"},
        {node_event::ServerStarted{7345}, R"({"event":"server_started","port":7345})"},
        {node_event::ServerStopped{}, R"({"event":"server_stopped"})"},
        {node_event::PhaseChanged{StorageUiPhase::error}, R"({"event":"phase_changed","phase":"error"})"},
        {node_event::StateChanged{}, R"({"event":"state_changed"})"},
    };
    // The comparison is on serialized text, so key names and their order both count; Boost.JSON
    // writes keys in the order they were inserted.
    for (const auto& c : cases) EXPECT_EQ(json::serialize(nodeEventJson(c.event)), c.line);
}

TEST(NodeCommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // nullopt means the name is not one of the node's commands, which is a different outcome
        // from a known command whose arguments do not fit: that one yields its usage text.
        std::optional<std::string> problem;
    } cases[] = {
        {"status", {}, ""},
        {"status", {"x"}, "status"},
        {"approve", {}, "approve ID"},
        {"approve", {"r1"}, ""},
        {"revoke", {"phone", "wipe"}, ""},
        {"revoke", {"phone", "all"}, "revoke ID [wipe]"},
        {"open-pairing", {"yes"}, "open-pairing on|off"},
        {"pin", {"12345678"}, ""},
        {"port", {}, "port NUMBER"},
        {"local-only", {"1"}, "local-only on|off"},
        {"view", {}, ""},
        {"watch", {}, ""},
        {"frobnicate", {}, std::nullopt},
        {"help", {}, std::nullopt},  // the console's own, not the node's
    };
    for (const auto& c : cases) EXPECT_EQ(NodeCommands::usageProblem(c.name, c.args), c.problem) << c.name;
}

// A running node, its command table and a control server on a socket in a
// temporary folder; clients are raw sockets speaking the line protocol.
class ControlServerTest : public ::testing::Test {
protected:
    // init comes last because it works on what the earlier steps put in place: the replaced
    // keychain, the saved preferences with a free port, and the data folder. If the service is not
    // ready afterwards, the ASSERT fails SetUp and GoogleTest skips the test body.
    void SetUp() override {
        test::installMemoryKeychain();
        test::saveOnboarded(prefs, (dir.path() / "data").string(), true, test::freePort());
        std::filesystem::create_directories(dir.path() / "data");
        test::run(io, service.init());
        ASSERT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().value_or("");
    }
    // The server was built on the service and the command table, so it is destroyed before the
    // service shuts down. The shutdown is itself a coroutine and still needs io to run.
    void TearDown() override {
        server.reset();
        test::run(io, service.shutdownGracefully());
    }

    // Tests that expect bind to fail build their own ControlServer instead, so that the exception
    // reaches them. The fixture does not create the "run" folder; starting the server has to.
    void startServer(ControlLimits limits = {}) {
        server = std::make_unique<ControlServer>(io, service, commands, limits);
        server->bind(path());
        server->startAccepting();
    }
    std::string path() const { return (dir.path() / "run" / "control.sock").string(); }
    // Named, not braced in a co_await: GCC 12 miscompiles initializer lists there.
    std::vector<std::string> paths() const { return {path()}; }

    Task<local::socket> connect() {
        local::socket s(io);
        co_await s.async_connect(local::endpoint(path()), asio::use_awaitable);
        co_return s;
    }
    // One line from the server, parsed; null once the server has closed.
    Task<json::value> readLine(local::socket& s, std::string& buffer) {
        // One read may bring in more than a line. n counts up to and including the newline, and
        // whatever follows stays in buffer for the next call, so a socket must keep its buffer
        // from call to call.
        auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        // Any read error gives null, not just an orderly close. Callers can tell it from an answer
        // because the server's lines are JSON objects.
        if (ec) co_return nullptr;
        // For {"id":1} and its newline, n is 9: the line takes 8 characters and the erase below
        // removes all 9.
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        co_return json::parse(line);
    }
    // Returns the next line that arrives, whatever it is. On a watching connection that could be
    // an event rather than the answer. The temporary string with the newline lives until the
    // co_await expression ends, so the buffer stays valid during the write.
    Task<json::value> exchange(local::socket& s, std::string& buffer, const std::string& line) {
        co_await asio::async_write(s, asio::buffer(line + "\n"), asio::use_awaitable);
        co_return co_await readLine(s, buffer);
    }

    test::ScopedFakeDnsSd lan;  // nothing is announced on a real network
    // The order of these members matters: prefs takes its path from dir, service uses prefs and
    // io, and commands uses service. Destruction runs backwards, so each goes before what it was
    // built on.
    test::TempDir dir;
    asio::io_context io;
    PreferencesStore prefs{(dir.path() / "settings.json").string()};
    StorageService service{prefs, io.get_executor()};
    NodeCommands commands{service};
    std::unique_ptr<ControlServer> server;
};

TEST_F(ControlServerTest, AnswersCommandsAndKeepsServingAfterBadLines) {
    startServer();
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps only the permission and special bits.
    // 0600 on the socket and 0700 on its folder leave access to the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The lambda is a temporary that lives until this whole expression ends. Its captures stay
    // valid because test::run returns only once the coroutine is done.
    test::run(io, [&]() -> Task<void> {
        auto s = co_await connect();
        std::string buffer;
        json::value a = co_await exchange(s, buffer, R"({"id":1,"cmd":"status"})");
        EXPECT_EQ(a.at("id"), 1);
        EXPECT_EQ(a.at("ok"), true);
        EXPECT_EQ(a.at("result").at("server_running"), true);
        EXPECT_EQ(a.at("result").at("phase"), "ready");

        // A missing "cmd" is a format error, but "args" may be left out, as the status request
        // above shows. If present, it must hold strings only, so [7] is rejected.
        struct Case {
            const char* line;
            const char* error;
        } cases[] = {
            {"not json", "FormatError: строка не является объектом JSON"},
            {"[1,2]", "FormatError: строка не является объектом JSON"},
            {R"({"id":2})", "FormatError: нужны \"cmd\" (строка) и \"args\" (массив строк)"},
            {R"({"id":3,"cmd":"approve","args":[7]})", "FormatError: нужны \"cmd\" (строка) и \"args\" (массив строк)"},
            {R"({"id":4,"cmd":"frobnicate"})", "Неизвестная команда: frobnicate. Список команд: help"},
            {R"({"id":5,"cmd":"approve","args":[]})", "Использование: approve ID"},
            {R"({"id":6,"cmd":"approve","args":["nope"]})", "Запрос не найден: nope"},
            {R"({"id":7,"cmd":"shutdown"})", "Остановить хранилище отсюда нельзя."},
        };
        // All rows go down the same connection, so each answer also shows that the bad line before
        // it did not close it. Malformed lines, unknown commands, wrong usage and a command's own
        // "no" all count as refused.
        for (const auto& c : cases) {
            json::value e = co_await exchange(s, buffer, c.line);
            EXPECT_EQ(e.at("ok"), false) << c.line;
            EXPECT_EQ(e.at("error"), c.error) << c.line;
            EXPECT_EQ(e.at("refused"), true) << c.line;
        }
        // A failure of the node (not a refusal) carries its text form.
        json::value pin = co_await exchange(s, buffer, R"({"id":8,"cmd":"pin","args":["1234567"]})");
        // "error" puts the error's type before the text, while "message" below carries the text
        // alone.
        EXPECT_EQ(pin.at("error"), "ArgumentError: PIN должен содержать 8–12 цифр");
        EXPECT_EQ(pin.at("refused"), false);
        EXPECT_EQ(pin.at("message"), "PIN должен содержать 8–12 цифр");  // what a window shows
        json::value again = co_await exchange(s, buffer, R"({"id":9,"cmd":"requests","args":[]})");
        EXPECT_EQ(json::serialize(again), R"({"id":9,"ok":true,"result":{"requests":[]}})");
    }());
}

// What a window attached over the socket shows is what an in-process one
// would: the view reads back into the service's own snapshot.
TEST_F(ControlServerTest, TheViewReadsBackIntoTheNodesSnapshot) {
    test::run(io, [&]() -> Task<void> {
        // Open pairing and a pairing code are set first, so that the view has those values to
        // carry. No control server is started: the commands run in process.
        co_await service.setOpenPairing(true);
        service.issuePairingCode();
        // Named, not braced in a co_await: GCC 12 miscompiles initializer lists there.
        const std::vector<std::string> none, off{"off"}, badPort{"80x"};
        json::value view = co_await commands.run("view", none);
        // No co_await stands between the view's return and this snapshot, so no other work on io
        // can change the state in between.
        const StorageSnapshot expected = service.snapshot();
        const StorageSnapshot read = snapshotFromJson(view.at("snapshot").as_object());
        EXPECT_EQ(read.phase, StorageUiPhase::ready);
        EXPECT_EQ(read.serverRunning, expected.serverRunning);
        EXPECT_EQ(read.port, expected.port);
        EXPECT_EQ(read.root, expected.root);
        EXPECT_EQ(read.fingerprint, expected.fingerprint);
        EXPECT_EQ(read.settings.openPairing, true);
        EXPECT_EQ(read.settings.allowedRoot, expected.settings.allowedRoot);
        EXPECT_FALSE(read.settings.pinHash);  // the node's own
        // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow. Hence
        // the failure is recorded by hand and the coroutine left before the empty optional is
        // dereferenced.
        if (!read.activePairCode) {
            ADD_FAILURE() << "no pairing code in the view";
            co_return;
        }
        EXPECT_EQ(read.activePairCode->code, expected.activePairCode->code);
        EXPECT_EQ(read.activePairCode->qrSecret, expected.activePairCode->qrSecret);
        // Writing out what was read must give the same text again. This catches a written field
        // that gets lost or altered in reading, even one not compared above.
        EXPECT_EQ(json::serialize(snapshotJson(read)), json::serialize(view.at("snapshot")));
        EXPECT_TRUE(view.at("payload").is_string());
        EXPECT_TRUE(view.at("manual_payload").is_string());

        // Settings the node owns change through their commands.
        co_await commands.run("local-only", off);
        EXPECT_FALSE(service.snapshot().settings.localOnly);
        const int port = test::freePort();
        const std::vector<std::string> portArgs{std::to_string(port)};
        co_await commands.run("port", portArgs);
        EXPECT_EQ(service.snapshot().settings.port, port);
        bool refused = false;
        // "80x" starts with a valid number, so the refusal depends on the whole argument being
        // checked; a parser that stopped at the x would accept 80.
        try {
            co_await commands.run("port", badPort);
        } catch (const CommandRefused&) {
            refused = true;
        }
        EXPECT_TRUE(refused);
    }());
}

TEST(SnapshotJsonTest, TheRelaysLastWordAndProblemReadBack) {
    StorageSnapshot s;
    // A time that was never set has to come back as nullopt, not as zero or as a format error.
    EXPECT_EQ(snapshotFromJson(snapshotJson(s)).relayLastHeard, std::nullopt);
    s.relayActive = true;
    s.relayLastHeard = 1767225000;
    s.relayProblem = "реле не отвечает";
    const StorageSnapshot read = snapshotFromJson(snapshotJson(s));
    EXPECT_EQ(read.relayLastHeard, s.relayLastHeard);
    EXPECT_EQ(read.relayProblem, s.relayProblem);
}

TEST(SnapshotJsonTest, WhatIsNotASnapshotIsAFormatError) {
    // The rows start from a snapshot that is shown to read back, so a throw can be put down to the
    // one field each row spoils.
    const json::object good = snapshotJson(StorageSnapshot{});
    EXPECT_EQ(snapshotFromJson(good).phase, StorageUiPhase::loading);
    struct Case {
        const char* what;
        std::function<void(json::object&)> spoil;
    } cases[] = {
        {"missing field", [](json::object& o) { o.erase("phase"); }},
        {"unknown phase", [](json::object& o) { o["phase"] = "dancing"; }},
        {"wrong type", [](json::object& o) { o["server_running"] = "yes"; }},
        {"nested wrong type", [](json::object& o) { o["settings"].as_object()["port"] = "7346"; }},
        {"list item not an object", [](json::object& o) { o["peers"] = json::array{1}; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so that one row's damage does not carry over into the next.
        json::object o = good;
        c.spoil(o);
        EXPECT_THROW(snapshotFromJson(o), FormatError) << c.what;
    }
}

TEST_F(ControlServerTest, AnOverlongLineIsAnsweredAndItsConnectionClosed) {
    startServer(ControlLimits{.maxLine = 1024});
    test::run(io, [&]() -> Task<void> {
        auto s = co_await connect();
        std::string buffer;
        // 5000 characters against a limit of 1024. The client first gets the reason as a normal
        // line and only then sees the connection close.
        json::value e = co_await exchange(s, buffer, std::string(5000, 'x'));
        EXPECT_EQ(e.at("error"), "FormatError: строка длиннее 1024 байт");
        EXPECT_TRUE((co_await readLine(s, buffer)).is_null());  // closed
        // A line of exactly the limit is still read.
        auto t = co_await connect();
        std::string request = R"({"id":1,"cmd":"status","pad":")";
        // The 2 stands for the closing quote and brace. The opening part has 30 characters, so 992
        // letters are added, and 30 + 992 + 2 = 1024. The newline that exchange appends is not
        // counted against the limit.
        request += std::string(1024 - request.size() - 2, 'p') + "\"}";
        EXPECT_EQ(request.size(), 1024u);
        EXPECT_EQ((co_await exchange(t, buffer, request)).at("ok"), true);
    }());
}

TEST_F(ControlServerTest, IdleClientsGiveWayAndACommandStillAnswers) {
    startServer();  // the default cap
    test::run(io, [&]() -> Task<void> {
        std::vector<local::socket> idle;
        // This buffer serves two sockets in turn, so it is cleared before the switch; leftovers
        // from the first would otherwise be read as the start of the second's answer.
        std::string buffer;
        // With the client below this makes 21 connections. The default cap must stay under that,
        // or nobody has to give way and the checks on the first idle client no longer hold.
        for (int i = 0; i < 20; ++i) idle.push_back(co_await connect());
        // The newcomer is served: the client idle longest made room for it.
        auto client = co_await ControlClient::connect(io.get_executor(), paths());
        json::value status = co_await client->call("status");
        EXPECT_TRUE(status.is_object());
        // The first ones were told why, then closed.
        json::value told = co_await readLine(idle.front(), buffer);
        EXPECT_TRUE(told.is_object());
        // at() throws on a value that is not an object, so a missing line is left to the failed
        // check above instead of ending the coroutine.
        if (told.is_object()) {
            EXPECT_EQ(told.at("refused"), true);
            EXPECT_NE(std::string(told.at("message").as_string()).find("простаивало"), std::string::npos);
        }
        EXPECT_TRUE((co_await readLine(idle.front(), buffer)).is_null());
        // The latest idle one is still served.
        buffer.clear();
        EXPECT_EQ((co_await exchange(idle.back(), buffer, R"({"id":7,"cmd":"status"})")).at("ok"), true);
    }());
}

TEST_F(ControlServerTest, WhenNoClientIsIdleANewcomerIsToldWhy) {
    startServer(ControlLimits{.maxClients = 3});
    test::run(io, [&]() -> Task<void> {
        std::vector<local::socket> watchers;
        std::string buffer;
        // A watching client does not count as idle, so none of these three can be closed to make
        // room. Waiting for each answer makes sure the watch is in force before the next step.
        for (int i = 0; i < 3; ++i) {
            watchers.push_back(co_await connect());
            EXPECT_EQ((co_await exchange(watchers.back(), buffer, R"({"id":1,"cmd":"watch"})")).at("ok"), true);
        }
        // The client reads the node's reason instead of failing on its closed socket.
        auto client = co_await ControlClient::connect(io.get_executor(), paths());
        // connect has already succeeded although the cap is reached. The refusal shows only at the
        // first call, as an error of kind refused with the node's own words.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);  // the refusal is sent and the socket closed
        try {
            co_await client->call("status");
            ADD_FAILURE() << "a fourth client was served";
        } catch (const ControlClientError& e) {
            EXPECT_EQ(e.kind, ControlClientError::Kind::refused);
            EXPECT_STREQ(e.what(), "слишком много подключений к узлу: все заняты командами или наблюдением (watch)");
        }
        watchers.pop_back();  // one leaves: a newcomer is served again
        co_await pause.async_wait(asio::use_awaitable);
        // Once expired, the timer lets further waits return at once, so it is set again. The wait
        // gives the server time to notice the closed watcher and free its place.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        auto next = co_await connect();
        EXPECT_EQ((co_await exchange(next, buffer, R"({"id":2,"cmd":"status"})")).at("ok"), true);
    }());
}

TEST(ControlClientDeadlineTest, ANodeSilentMidLineOrNotAnsweringIsADeadlineInWords) {
    asio::io_context io;
    test::TempDir dir;
    const std::string path = (dir.path() / "node.sock").string();
    // A bare acceptor plays the node: it takes the connection but has no command table behind it,
    // so nothing answers unless the test writes it.
    local::acceptor acceptor(io, local::endpoint(path));
    const std::vector<std::string> paths(1, path);
    ControlClient::Deadlines deadlines;
    // Both deadlines are under a second, yet both messages say 1 s: the wording gives whole
    // seconds and does not drop to 0.
    deadlines.answer = std::chrono::milliseconds(300);
    deadlines.stall = std::chrono::milliseconds(200);
    struct Case {
        // A line cut off before its newline runs into the stall deadline; sending nothing at all
        // runs into the answer deadline.
        const char* sent;  // what the stuck node writes after reading the request
        const char* words;
    } cases[] = {
        {R"({"id":1,"ok":tr)", "ответ узла оборвался: он молчит посреди строки уже 1 с"},
        {"", "узел не ответил за 1 с"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        test::run(io, [&]() -> Task<void> {
            auto client = co_await ControlClient::connect(io.get_executor(), paths);
            client->setDeadlines(deadlines);
            // Connecting to a listening Unix socket completes before accept is called, so one
            // coroutine can play both sides in turn. node then stays open until the coroutine
            // ends, and the client meets silence instead of a closed connection.
            local::socket node = co_await acceptor.async_accept(asio::use_awaitable);
            std::string sent = c.sent;
            if (!sent.empty()) co_await asio::async_write(node, asio::buffer(sent), asio::use_awaitable);
            try {
                co_await client->call("status");
                ADD_FAILURE() << "answered";
            } catch (const ControlClientError& e) {
                EXPECT_EQ(e.kind, ControlClientError::Kind::timedOut);
                EXPECT_STREQ(e.what(), c.words);
            }
        }());
    }
}

TEST_F(ControlServerTest, IdleConnectionsAreClosedButWatchersStay) {
    startServer(ControlLimits{.idleTimeout = std::chrono::milliseconds(100)});
    test::run(io, [&]() -> Task<void> {
        // Each connection has its own buffer, because the watcher's may already hold events that
        // followed its answer.
        std::string idleBuffer, watchBuffer, buffer;
        auto idle = co_await connect();
        auto watcher = co_await connect();
        // (No braced initializers inside these coroutines: GCC 12 rejects them.)
        EXPECT_EQ(json::serialize(co_await exchange(watcher, watchBuffer, R"({"id":1,"cmd":"watch"})")),
                  R"({"id":1,"ok":true,"result":{"watching":true}})");
        EXPECT_TRUE((co_await readLine(idle, idleBuffer)).is_null());  // closed after 100 ms

        // Three times the idle timeout: a watcher that was subject to it would be gone by the end
        // of this wait.
        asio::steady_timer pause(io, std::chrono::milliseconds(300));
        co_await pause.async_wait(asio::use_awaitable);
        // The watcher is still there and hears what another client changes.
        auto other = co_await connect();
        EXPECT_EQ((co_await exchange(other, buffer, R"({"id":2,"cmd":"stop"})")).at("result").at("changed"), true);
        std::string heard;
        // Other events may arrive before the awaited one, so up to five lines are read. If the
        // connection closes, readLine gives null and the check below fails.
        for (int i = 0; i < 5 && heard != R"({"event":"server_stopped"})"; ++i)
            heard = json::serialize(co_await readLine(watcher, watchBuffer));
        EXPECT_EQ(heard, R"({"event":"server_stopped"})");
    }());
}

TEST_F(ControlServerTest, ASocketHeldByALiveServerIsNotTaken) {
    startServer();
    ControlServer second(io, service, commands);
    try {
        second.bind(path());
        FAIL() << "a second server took the socket";
    } catch (const StateError& e) {
        // Only one word of the message ("занят", busy) is matched, so the rest of it may change.
        EXPECT_NE(std::string(e.what()).find("занят"), std::string::npos) << e.what();
    }
    // The first one still serves.
    test::run(io, [&]() -> Task<void> {
        // The client connects by path, so an answer here also shows that the failed bind did not
        // remove or replace the first server's socket file.
        auto client = co_await ControlClient::connect(io.get_executor(), paths());
        json::value r = co_await client->call("requests");
        EXPECT_EQ(json::serialize(r), R"({"requests":[]})");
    }());
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndOtherFilesAreLeftAlone) {
    // The mode given by create_directories depends on the umask, so it is then set outright to one
    // that bind accepts; bind refuses a folder that others may change.
    std::filesystem::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    {
        // A socket file whose node is gone: bound, never locked, closed.
        local::acceptor stale(io, local::endpoint(path()));
    }
    // Closing an Asio acceptor does not delete its socket file, which is how a dead node's file
    // comes to be left behind.
    ASSERT_TRUE(std::filesystem::exists(path()));
    startServer();
    test::run(io, [&]() -> Task<void> {
        auto client = co_await ControlClient::connect(io.get_executor(), paths());
        EXPECT_EQ((co_await client->call("stop")).at("changed"), true);
        // Stopping twice is not an error; the second answer just reports no change. The control
        // server also goes on answering after the storage server has stopped.
        EXPECT_EQ((co_await client->call("stop")).at("changed"), false);
        try {
            std::vector<std::string> args{"nobody"};
            co_await client->call("revoke", args);
            ADD_FAILURE() << "revoked an unknown device";
        } catch (const ControlClientError& e) {
            EXPECT_EQ(e.kind, ControlClientError::Kind::refused);
            EXPECT_STREQ(e.what(), "Устройство не найдено: nobody");
        }
        // An orderly close removes the socket file, which the check below relies on and which
        // leaves the path free for the plain file written next.
        co_await server->close();
    }());
    EXPECT_FALSE(std::filesystem::exists(path()));

    // Not a socket: never deleted.
    { std::ofstream(path()) << "keep me"; }
    ControlServer other(io, service, commands);
    EXPECT_THROW(other.bind(path()), StateError);
    EXPECT_TRUE(std::filesystem::is_regular_file(path()));
}

TEST_F(ControlServerTest, AFolderOthersMayChangeIsRefused) {
    std::filesystem::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0777);
    // Whoever can write to a folder can delete or replace the files in it, whatever the socket's
    // own mode, so bind checks the folder too.
    ControlServer s(io, service, commands);
    EXPECT_THROW(s.bind(path()), StateError);
}

TEST_F(ControlServerTest, TheClientTellsNoNodeFromARefusal) {
    test::run(io, [&]() -> Task<void> {
        try {
            // No server was started, so neither path has a listener. noNode is reported once the
            // candidates have failed, while refused is kept for a node that answered and said no.
            std::vector<std::string> two{path(), (dir.path() / "other.sock").string()};
            co_await ControlClient::connect(io.get_executor(), std::move(two));
            ADD_FAILURE() << "connected to nothing";
        } catch (const ControlClientError& e) {
            EXPECT_EQ(e.kind, ControlClientError::Kind::noNode);
        }
    }());
}

TEST_F(ControlServerTest, CommandsFromTwoClientsRunOneAtATime) {
    startServer();
    // Both counters are plain ints: the two coroutines run on this one thread and change them only
    // between their waits.
    int changed = 0;
    int done = 0;
    // Named: a coroutine lambda's captures live in the lambda, which must outlive it.
    auto stopOnce = [&]() -> Task<void> {
        auto client = co_await ControlClient::connect(io.get_executor(), paths());
        if ((co_await client->call("stop")).at("changed").as_bool()) ++changed;
        ++done;
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, stopOnce(), asio::detached);
    // A context that ran out of work in an earlier run counts as stopped, and run_one on it
    // returns at once. Without the restart the loop below would spin without end.
    io.restart();
    while (done < 2) io.run_one();
    // Whichever client comes first stops the server, and the other then finds it stopped. If the
    // two commands overlapped, both could see it running and the count could reach 2.
    EXPECT_EQ(changed, 1);
    EXPECT_FALSE(service.serverRunning());
}

}  // namespace
