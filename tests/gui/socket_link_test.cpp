// The link to a node of another process, against a fake node on a local
// socket that answers as the test says: attaching, views, events, operations,
// and what a peer that misbehaves or goes away leaves behind.
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>

#include <boost/json.hpp>

#include "control/snapshot_json.h"
#include "control/web_page_control.h"
#include "gui_test_support.h"
#include "control_channel.h"
#include "socket_link.h"
#include "test_registry.h"
#include "util/language.h"

using namespace vex;
using namespace vex::gui;
namespace json = boost::json;

namespace {

// A control socket with a scripted node behind it. Each request line goes to
// the handler of its command, which writes whatever bytes it likes.
class FakeNode : public QObject {
public:
    using Handler = std::function<void(QLocalSocket*, std::int64_t id, const json::array& args)>;

    // Installs the two commands that a link uses to attach; a test adds the others it needs. The
    // server listens before the constructor returns, so a link may be started right after it.
    explicit FakeNode(const QString& path) : _path(path) {
        handlers["watch"] = [](QLocalSocket* s, std::int64_t id, const json::array&) {
            answer(s, id, json::object{{"watching", true}});
        };
        // Reads the view and web members when the request comes, not when the handler is
        // installed. A test changes the next answer by assigning to them.
        handlers["view"] = [this](QLocalSocket* s, std::int64_t id, const json::array&) {
            answer(s, id, json::object{{"snapshot", snapshotJson(view.snapshot)},
                                       {"lan_addresses", json::array{"192.168.1.20"}},
                                       {"payload", nullptr},
                                       {"manual_payload", nullptr},
                                       {"web", webPageStatusJson(web)}});
        };
        listen();
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left. The sockets stay children of the server, and the lists below hold
            // plain pointers to them.
            while (QLocalSocket* s = _server.nextPendingConnection()) {
                clients.push_back(s);
                connect(s, &QLocalSocket::readyRead, this, [this, s] { _read(s); });
            }
        });
    }

    // Called again after stop() to bring the node back on the same path. A failed QVERIFY here
    // marks the test as failed but returns only from this method.
    void listen() {
        // On Unix a socket file left behind would make listen() fail because the address is in
        // use.
        QLocalServer::removeServer(_path);
        QVERIFY(_server.listen(_path));
    }
    // Goes away as a stopped node does: every connection and the socket.
    void stop() {
        // abort() drops the connection at once, without sending what is still buffered, so the
        // link sees a sudden end. Handlers, view and recorded commands survive for a later
        // listen().
        for (QLocalSocket* s : clients) s->abort();
        clients.clear();
        watchers.clear();
        _server.close();
    }
    // Reaches only the connections that have sent "watch". One event is one line, as with answers.
    void emitEvent(const json::object& event) {
        for (QLocalSocket* s : watchers) s->write(QByteArray::fromStdString(json::serialize(event) + "\n"));
    }

    // The id is the one from the request, by which the link can match the answer. The newline ends
    // the message; without it the reader would go on waiting.
    static void answer(QLocalSocket* s, std::int64_t id, json::value result) {
        s->write(QByteArray::fromStdString(json::serialize(json::object{{"id", id}, {"ok", true}, {"result", result}}) + "\n"));
    }
    // The error and the message travel separately. The port test gives them different texts,
    // "StateError: ..." and the plain sentence, to show which of them reaches the person.
    static void refuse(QLocalSocket* s, std::int64_t id, const std::string& error, const std::string& message) {
        s->write(QByteArray::fromStdString(
            json::serialize(json::object{{"id", id}, {"ok", false}, {"error", error}, {"refused", false}, {"message", message}}) +
            "\n"));
    }

    // Looked up anew for each request, so a test may add or replace a handler while the link is
    // attached.
    std::map<std::string, Handler> handlers;
    QStringList commands;  // "port 7400", in the order they came
    QStringList languages;  // the "language" of every request, "" when absent
    std::vector<QLocalSocket*> clients;
    // Filled by _read() on "watch" and emptied by stop().
    std::vector<QLocalSocket*> watchers;
    NodeView view = gui::test::readyView();
    // The last value is the fingerprint that the attach test looks for in the view.
    WebPageStatus web{WebPageStatus::State::running, "0.0.0.0:7346", "https://192.168.1.20:7346/", std::nullopt, true,
                      "AB:CD"};

private:
    // Data arrives in pieces of any size: half a line stays in the socket's buffer until the next
    // readyRead, and two lines that come together are both handled in this loop.
    void _read(QLocalSocket* s) {
        while (s->canReadLine()) {
            // Throws if the line is not a JSON object. The other end is the link under test, so
            // its requests are expected to be well formed.
            const json::object request = json::parse(s->readLine().toStdString()).as_object();
            const std::string cmd(request.at("cmd").as_string());
            // if_contains() gives a null pointer when the field is absent, which the next line
            // records as an empty string instead of throwing.
            const json::value* language = request.if_contains("language");
            languages << (language && language->is_string() ? QString::fromUtf8(language->get_string().c_str()) : "");
            const json::array args = request.contains("args") ? request.at("args").as_array() : json::array{};
            QString line = QString::fromStdString(cmd);
            // Arguments must be JSON strings, numbers included: as_string() throws on anything
            // else. Port 7400 thus comes as "7400" and makes the line "port 7400".
            for (const auto& a : args) line += " " + QString::fromStdString(std::string(a.as_string()));
            // The link sends view and watch by itself, so they are left out. The tests can then
            // compare the whole list or require that it is empty.
            if (cmd != "view" && cmd != "watch") commands << line;
            // Registered before the handler answers, so an event sent right after the answer
            // already reaches this connection.
            if (cmd == "watch") watchers.push_back(s);
            auto h = handlers.find(cmd);
            // A command without a handler is still recorded above and then refused, which is
            // enough for a test that looks only at what was sent.
            if (h == handlers.end()) refuse(s, request.at("id").as_int64(), "unknown", "нет такой команды");
            else h->second(s, request.at("id").as_int64(), args);
        }
    }

    // Kept so that listen() can open the same path again.
    QString _path;
    QLocalServer _server;
};

// Gives nullopt before the first view, so waiting conditions test it before they look inside. Once
// a view has come, the tests dereference it directly, as a spy only grows.
std::optional<NodeView> lastView(QSignalSpy& spy) {
    if (spy.isEmpty()) return std::nullopt;
    return spy.last().at(0).value<NodeView>();
}

// The error an operation finishes with, once it does.
struct Outcome {
    QObject context;
    // Needed beside the error, because an empty error means success and would look the same before
    // the operation has finished.
    bool done = false;
    std::optional<QString> error;
    NodeLink::Completion completion() {
        // The callback writes into this object, so the Outcome has to stay where it is until the
        // operation is done.
        return {&context, [this](const std::optional<QString>& e) {
                    done = true;
                    error = e;
                }};
    }
};

}  // namespace

// The usual course is a FakeNode, a SocketLink on the same path, a wait for a view that says
// attached, and then the operation. Both ends live in one thread, so a wait has to run the event
// loop, as the QTRY macros do; a blocking one would stop the node as well as the link.
class SocketLinkTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString socketPath() const { return _dir->filePath("control.sock"); }
    // The window's own preferences also go to the temporary folder, so the tray test does not
    // change those of the person who runs it.
    QString windowPrefs() const { return _dir->filePath("desktop.ini"); }

private slots:
    // Assigning a new folder deletes the one of the previous test, so a socket file cannot be
    // found by the next.
    void init() { _dir = std::make_unique<QTemporaryDir>(); }

    void withNoNodeTheWindowMayStartItsOwn() {
        // Two paths without a socket, yet one signal is expected: it speaks for the whole list,
        // not for one path.
        SocketLink link({_dir->filePath("none.sock"), _dir->filePath("neither.sock")}, windowPrefs());
        QSignalSpy none(&link, &SocketLink::noNodeFound);
        link.start();
        QTRY_COMPARE(none.count(), 1);
    }

    void attachesShowsViewsAndPassesEventsOn() {
        FakeNode node(socketPath());
        node.view.snapshot.peers = {gui::test::peer("phone-1", "Pixel")};
        // The first path has no socket, so the link has to go on to the second. attachedPath()
        // below shows which one it took.
        SocketLink link({_dir->filePath("none.sock"), socketPath()}, windowPrefs());
        QSignalSpy views(&link, &NodeLink::viewChanged);
        QSignalSpy requests(&link, &NodeLink::pairRequestCreated);
        QSignalSpy changed(&link, &NodeLink::serviceChanged);
        link.start();
        QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);
        QCOMPARE(link.attachedPath(), socketPath());
        QCOMPARE(lastView(views)->snapshot.peers.at(0).peer.name, std::string("Pixel"));
        QCOMPARE(lastView(views)->addresses, std::vector<std::string>{"192.168.1.20"});
        // The web page as the node serves it, for the settings screen.
        QVERIFY(lastView(views)->webPage.has_value());
        QCOMPARE(lastView(views)->webPage->fingerprint, std::optional<std::string>("AB:CD"));

        // An event: its signal, then a view that shows it, then serviceChanged.
        node.view.snapshot.pendingRequests = {gui::test::request("r1", "phone-2", "Galaxy")};
        const int before = views.count();
        node.emitEvent(json::object{{"event", "pair_request_created"}, {"request_id", "r1"}, {"node_id", "phone-2"},
                                    {"name", "Galaxy"}});
        QTRY_COMPARE(requests.count(), 1);
        QCOMPARE(requests.last().at(0).toString(), QStringLiteral("r1"));
        QTRY_VERIFY(views.count() > before && lastView(views)->snapshot.pendingRequests.size() == 1);
        QTRY_VERIFY(changed.count() >= 1);

        // Operations map to the node's commands; the view after one comes before its outcome.
        node.handlers["approve"] = [&node](QLocalSocket* s, std::int64_t id, const json::array&) {
            node.view.snapshot.pendingRequests.clear();
            FakeNode::answer(s, id, json::object{});
        };
        Outcome approved;
        link.approvePairRequest(QStringLiteral("r1"), approved.completion());
        QTRY_VERIFY(approved.done);
        QVERIFY(!approved.error);
        // Read without waiting: when the completion has run, the newer view must already be there.
        QVERIFY(lastView(views)->snapshot.pendingRequests.empty());

        node.handlers["port"] = [](QLocalSocket* s, std::int64_t id, const json::array&) {
            FakeNode::refuse(s, id, "StateError: порт 7400 занят другой программой", "порт 7400 занят другой программой");
        };
        Outcome port;
        link.updatePort(7400, port.completion());
        QTRY_VERIFY(port.done);
        // The message is shown and the "StateError:" text is not.
        QCOMPARE(port.error, std::optional<QString>(QStringLiteral("порт 7400 занят другой программой")));
        link.setLocalOnly(false);
        // The second argument becomes the trailing word "wipe", as false became "off" above.
        // Neither command has a handler here, and the two calls pass no completion, so only what
        // was sent counts.
        link.revokePeer(QStringLiteral("phone-1"), true);
        // Retried, because nothing has yet waited for the last two commands to arrive.
        QTRY_COMPARE(node.commands, (QStringList{"approve r1", "port 7400", "local-only off", "revoke phone-1 wipe"}));

        // What the node does not change from outside is refused in words; the
        // window's own setting stays with the window.
        Outcome folder;
        link.updateStoragePath(QStringLiteral("/srv/other"), folder.completion());
        QTRY_VERIFY(folder.done);
        QVERIFY(folder.error && folder.error->startsWith(QStringLiteral("узел работает отдельно от этого окна")));
        Outcome tray;
        link.setMinimizeToTray(false, tray.completion());
        QTRY_VERIFY(tray.done);
        // The change shows in the link's view although the node was never asked to make it.
        QVERIFY(!lastView(views)->snapshot.settings.minimizeToTray);
        QVERIFY(!node.commands.contains(QStringLiteral("updateStoragePath")));
    }

    // The node answers in the window's language, not in its own.
    void everyRequestNamesTheWindowsLanguage() {
        // Both languages are tried, so a link that sent a fixed one would fail in one of the
        // passes. The language is global to the process, and ending with Russian suits the later
        // tests, which compare Russian texts.
        for (const Language language : {Language::English, Language::Russian}) {
            setCurrentLanguage(language);
            // A new node in each pass starts with an empty list of languages; listen() clears the
            // path for it.
            FakeNode node(socketPath());
            SocketLink link({socketPath()}, windowPrefs());
            QSignalSpy views(&link, &NodeLink::viewChanged);
            link.start();
            QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);
            // Without this an empty list would pass the last comparison as 0 equal to 0.
            QVERIFY(!node.languages.isEmpty());
            const QString code = language == Language::English ? QStringLiteral("en") : QStringLiteral("ru");
            // Covers view and watch too, since _read() records the language before it filters the
            // commands.
            QCOMPARE(node.languages.count(code), node.languages.size());
        }
    }

    // Where the blobs live: saving is the node's own choice at start and is
    // refused in words; the check runs in this process with the typed secret
    // (here against a store that does not answer) and never reaches the node.
    void blobStoreCheckRunsHereAndSavingIsRefused() {
        FakeNode node(socketPath());
        SocketLink link({socketPath()}, windowPrefs());
        QSignalSpy views(&link, &NodeLink::viewChanged);
        link.start();
        QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);
        BlobBackendSettings s3;
        s3.kind = BlobBackendSettings::kS3;
        QTcpServer closed;  // a loopback port that nobody listens on once closed
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        // The port is read before close(), since a closed server reports 0.
        s3.endpoint = "http://127.0.0.1:" + std::to_string(closed.serverPort());
        closed.close();
        s3.bucket = "vex-bucket";
        s3.accessKeyId = "AKID";

        Outcome save;
        link.saveBlobStore(s3, QStringLiteral("secret"), save.completion());
        QTRY_VERIFY(save.done);
        QVERIFY(save.error && save.error->startsWith(QStringLiteral("узел работает отдельно от этого окна")));
        QVERIFY(save.error->contains(QStringLiteral("--blob-store")));

        Outcome noSecret;
        // With no secret typed, the check ends with a request to enter one and not with a
        // connection error, although the same store is closed here as well.
        link.checkBlobStore(s3, {}, noSecret.completion());
        QTRY_VERIFY(noSecret.done);
        QCOMPARE(noSecret.error,
                 std::optional<QString>(QStringLiteral("введите секретный ключ: ключ узла этому окну недоступен")));

        Outcome check;
        link.checkBlobStore(s3, QStringLiteral("secret"), check.completion());
        QTRY_VERIFY_WITH_TIMEOUT(check.done, 15000);
        QVERIFY2(check.error && check.error->startsWith(QStringLiteral("нет связи с 127.0.0.1:")),
                 qPrintable(check.error.value_or(QString())));
        // Neither the save nor the two checks left a command at the node.
        QVERIFY(node.commands.isEmpty());
    }

    // A peer that answers with garbage, or hangs up in the middle of an
    // answer, fails the operation in words; the link keeps serving.
    void aChannelHasADeadlineAndReadsTheNodesRefusal_data() {
        // QtTest runs the function of the same name without "_data" once for every row, and QFETCH
        // reads the columns by these names.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("error");
        // The line stops inside the word true and has no newline, so the channel has part of an
        // answer and no way to finish it.
        QTest::newRow("silent mid-line") << QByteArray(R"({"id":1,"ok":tr)")
                                         << QStringLiteral("ответ узла оборвался: он молчит посреди строки уже 1 с");
        QTest::newRow("no answer") << QByteArray() << QStringLiteral("узел не ответил за 1 с");
        // The id is null because the node turns the connection away before it has read a request.
        // The waiting call must still take this as its answer, though its own id does not match.
        QTest::newRow("refused before any request")
            << QByteArray(R"({"id":null,"ok":false,"error":"слишком много","refused":true,"message":"слишком много подключений к узлу"})"
                          "\n")
            << QStringLiteral("слишком много подключений к узлу");
    }
    void aChannelHasADeadlineAndReadsTheNodesRefusal() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, error);
        FakeNode node(socketPath());
        // Ignores the id and writes the row's bytes as they are; for the empty row it sends
        // nothing at all.
        node.handlers["status"] = [&](QLocalSocket* s, std::int64_t, const json::array&) {
            s->write(reply);
            s->flush();
        };
        ControlChannel channel;
        // Both limits are far below a second so that the test stays quick, yet the expected texts
        // speak of 1 s: the words never say 0 s.
        channel.setDeadlines(300, 200);
        std::optional<ControlAnswer> answer;
        channel.connectTo(socketPath());
        // Called right after connectTo(), before the event loop has run, so the channel has to
        // accept a request this early.
        channel.call("status", {}, [&answer](const ControlAnswer& a) { answer = a; });
        QTRY_VERIFY(answer);
        QVERIFY(!answer->ok);
        QCOMPARE(answer->message, error);
        // All three rows end with a closed channel, so the rest of a broken line cannot be read as
        // the answer to a later call.
        QVERIFY(channel.isClosed());
    }

    void aMisbehavingPeerFailsTheOperationNotTheWindow_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("hangUp");
        QTest::addColumn<QString>("error");
        QTest::newRow("malformed line") << QByteArray("{not json}\n") << false << QStringLiteral("узел ответил непонятно");
        QTest::newRow("not an answer") << QByteArray("[1,2,3]\n") << false << QStringLiteral("узел ответил непонятно");
        // The one row that hangs up: the line has begun, and the end of the connection, not a
        // parse error, must be what is reported.
        QTest::newRow("dropped mid-answer") << QByteArray(R"({"id":)") << true
                                            << QStringLiteral("узел закрыл соединение, не ответив");
    }
    void aMisbehavingPeerFailsTheOperationNotTheWindow() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, hangUp);
        QFETCH(QString, error);
        FakeNode node(socketPath());
        SocketLink link({socketPath()}, windowPrefs());
        QSignalSpy views(&link, &NodeLink::viewChanged);
        link.start();
        QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);

        // Installed after attaching, so the bad bytes hit this operation alone and not the first
        // view.
        node.handlers["open-pairing"] = [&](QLocalSocket* s, std::int64_t, const json::array&) {
            s->write(reply);
            s->flush();
            // Unlike abort(), this sends the bytes already written before it closes, so the link
            // does receive the half answer.
            if (hangUp) s->disconnectFromServer();
        };
        Outcome broken;
        link.setOpenPairing(true, broken.completion());
        QTRY_VERIFY(broken.done);
        QCOMPARE(broken.error, std::optional<QString>(error));

        // The event stream is intact: the node is still shown, and the next
        // operation goes out on a new connection.
        QCOMPARE(lastView(views)->reach, NodeReach::attached);
        // The same command now gets a proper answer, so a failure below would come from what the
        // bad reply left behind in the link.
        node.handlers["open-pairing"] = [](QLocalSocket* s, std::int64_t id, const json::array&) {
            FakeNode::answer(s, id, json::object{{"open_pairing", true}});
        };
        Outcome fine;
        link.setOpenPairing(true, fine.completion());
        QTRY_VERIFY(fine.done);
        QVERIFY(!fine.error);
    }

    // A list of another shape is refused in words, never shown as empty or zero.
    void aListOfAnotherShapeFailsInWords() {
        FakeNode node(socketPath());
        SocketLink link({socketPath()}, windowPrefs());
        QSignalSpy views(&link, &NodeLink::viewChanged);
        QSignalSpy failed(&link, &NodeLink::callFailed);
        link.start();
        QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);

        node.handlers["audit"] = [](QLocalSocket* s, std::int64_t id, const json::array&) {
            // The entry has ts and op but no user_id. One missing field is enough to refuse the
            // whole list.
            FakeNode::answer(s, id, json::object{{"entries", json::array{json::object{{"ts", 1}, {"op", "PUT"}}}}});
        };
        QObject context;
        // Must stay false: a callback with an empty list would look to the screen like an audit
        // without entries.
        bool listed = false;
        link.listAudit(&context, [&](std::vector<AuditEntry>) { listed = true; });
        QTRY_COMPARE(failed.count(), 1);
        QVERIFY(!listed);
        QCOMPARE(failed[0][0].toString(), QStringLiteral("listAudit"));
        // The text names the place and the missing field, which is how a mismatch between node and
        // window can be traced.
        QCOMPARE(failed[0][1].toString(), QStringLiteral("audit.entries: нет поля user_id"));
    }

    void aNodeThatGoesAwayIsShownStoppedAndFoundAgain() {
        FakeNode node(socketPath());
        SocketLink link({socketPath()}, windowPrefs());
        QSignalSpy views(&link, &NodeLink::viewChanged);
        QSignalSpy none(&link, &SocketLink::noNodeFound);
        link.start();
        QTRY_VERIFY(lastView(views) && lastView(views)->reach == NodeReach::attached);

        node.stop();
        QTRY_VERIFY(lastView(views)->reach == NodeReach::stopped);
        QCOMPARE(lastView(views)->snapshot.port, 7345);  // the last snapshot stays for the screens
        Outcome toggled;
        // With no node to ask, the operation has to end with an error and not wait for the node to
        // return.
        link.toggleServer(toggled.completion());
        QTRY_VERIFY(toggled.done);
        QCOMPARE(toggled.error, std::optional<QString>(QStringLiteral("узел остановлен")));

        // The path is the same and start() is not called again: the link has to find the node by
        // itself.
        node.listen();
        QTRY_VERIFY_WITH_TIMEOUT(lastView(views)->reach == NodeReach::attached, 5000);
        QCOMPARE(none.count(), 0);  // once attached, the window waits for its node

        // Quitting the window closes the connections only.
        QSignalSpy finished(&link, &NodeLink::shutdownFinished);
        link.shutdownGracefully();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.last().at(0).toBool(), true);
        // Neither the toggle while the node was stopped nor the shutdown of the window may send it
        // a command, so the node goes on running.
        QVERIFY(node.commands.isEmpty());
    }
};

VEX_GUI_TEST_MAIN("socket_link_test", SocketLinkTest)
#include "socket_link_test.moc"
