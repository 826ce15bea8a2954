// The bridge: calls run on the node loop's thread, results, failures and
// views arrive on the GUI thread, and a busy loop never holds the GUI up.
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <atomic>
#include <future>
#include <thread>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "pairing/storage_keys.h"
#include "service_bridge.h"
#include "services/preferences_store.h"
#include "services/settings_file.h"
#include "web/web_address.h"
#include "services/storage_service.h"
#include "storage/keychain.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "test_registry.h"
#include "util/crypto.h"

using namespace vex;
using namespace vex::gui;

// Runs a real ServiceBridge on a settings file in a fresh temporary directory and judges it by the
// signals it sends. init() must prepare the keychain and environment before a bridge is built, and
// each test then attaches its view spy before start(), so that no early view is lost. waitView()
// turns the stream of views into a wait for one state, and the calls under test follow once that
// state is reached. The tests cover onboarding, refusals, merged refreshes, a configured node, its
// web page and a pairing over HTTP.
class ServiceBridgeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<vex::test::TempDir> _dir;

    // Nothing exists at this path until a test writes it. Tests that skip that step get the
    // onboarding phase, those that save settings first get a running node.
    std::filesystem::path settingsFile() const { return _dir->path() / "settings.json"; }

    // The last view that satisfies pred, waiting for it.
    static std::optional<NodeView> waitView(QSignalSpy& spy, const std::function<bool(const NodeView&)>& pred,
                                            int timeoutMs = 20000) {
        QElapsedTimer t;
        t.start();
        // Index of the first view not yet examined. It lives outside the outer loop, so each
        // recorded view is tested once, in arrival order, and a state that lasted for a single
        // view between two waits is still found.
        int seen = 0;
        while (t.elapsed() < timeoutMs) {
            for (; seen < spy.count(); ++seen) {
                const auto v = spy.at(seen).at(0).value<NodeView>();
                if (pred(v)) return v;
            }
            // Runs the event loop, which is what lets views from the node's thread arrive. The
            // result is ignored because the loop above looks at the count itself; the 100 ms slice
            // bounds how late the timeout is noticed.
            spy.wait(100);
        }
        // Timing out gives an empty optional, and the caller's QVERIFY fails on it. QVERIFY cannot
        // stand in here, since on failure it returns without a value.
        return std::nullopt;
    }

private slots:
    // Qt Test calls this before every test function, so no test sees another's directory, keys or
    // environment.
    void init() {
        _dir = std::make_unique<vex::test::TempDir>();
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        // Cleared after the keychain is swapped, so that keys cached by the previous test do not
        // outlive its keychain.
        SecureKeyStore::resetCacheForTests();
        // Moves the default storage path into the temporary directory. The "/data" at the start of
        // the suffix checked in the first test is this directory.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((_dir->path() / "data").string()));
        // Values set in the developer's shell would otherwise reach the node under test.
        qunsetenv("VEX_STORAGE_TEST");
        qunsetenv("RYX_STORAGE_NODE_ID");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");  // no real Avahi
    }
    // Runs after the test function has returned. The bridge is a local there, so it is already
    // destroyed when its files are removed.
    void cleanup() { _dir.reset(); }

    void firstStartShowsOnboardingOnTheGuiThread() {
        ServiceBridge bridge(settingsFile());
        QThread* guiThread = QThread::currentThread();
        std::atomic<int> offThread{0};
        connect(&bridge, &NodeLink::viewChanged, this, [&] {
            if (QThread::currentThread() != guiThread) ++offThread;
        });
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::onboarding; }));
        QCOMPARE(offThread.load(), 0);

        // wait() succeeds only for a signal that comes while it runs, so the answer has to arrive
        // through the event loop and not from inside the request itself.
        QSignalSpy path(&bridge, &NodeLink::defaultStoragePathReady);
        bridge.requestDefaultStoragePath();
        QVERIFY(path.wait(5000));
        QVERIFY(path[0][0].toString().endsWith("/data/vex-storage/storage-app/data"));
    }

    void failuresArriveInWordsOnTheGuiThread() {
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::onboarding; }));

        // No node during onboarding: the service refuses. Without a completion
        // the refusal arrives as callFailed, in words, never with a kind name.
        QSignalSpy failed(&bridge, &NodeLink::callFailed);
        QThread* deliveredOn = nullptr;
        connect(&bridge, &NodeLink::callFailed, this, [&] { deliveredOn = QThread::currentThread(); });
        bridge.issuePairingCode();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed[0][0].toString(), QStringLiteral("issuePairingCode"));
        const QString text = failed[0][1].toString();
        QVERIFY2(!text.isEmpty() && !text.contains("Error") && !text.contains("::"), qPrintable(text));
        QCOMPARE(deliveredOn, QThread::currentThread());

        // With a completion it goes there instead, and not at all once the context is gone.
        std::optional<QString> answer;
        // Declared after answer and therefore destroyed before it, so a completion bound to this
        // context cannot write to a variable that is gone.
        QObject context;
        // Two digits against a minimum of eight, so the call is refused. answer stays empty until
        // an error text arrives, which means the wait below ends only on a refusal.
        bridge.setPairingPin(QStringLiteral("12"), {&context, [&](const std::optional<QString>& e) { answer = e; }});
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(*answer, QStringLiteral("PIN должен содержать 8–12 цифр"));
        auto gone = std::make_unique<QObject>();
        bool called = false;
        bridge.setPairingPin(QStringLiteral("12"), {gone.get(), [&](const std::optional<QString>&) { called = true; }});
        // Destroyed before control returns to the event loop, so a completion queued for the GUI
        // thread finds its context gone.
        gone.reset();
        // That something does not happen can only be shown by giving it time: the refusal has 300
        // ms to arrive.
        QTest::qWait(300);
        QVERIFY(!called);
        // Still the one failure from issuePairingCode. Neither refused PIN fell back to
        // callFailed, not even the one whose context had died.
        QCOMPARE(failed.count(), 1);
    }

    void burstsOfRefreshesAreMergedIntoFewViews() {
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::onboarding; }));
        // Lets the views caused by the start itself run out, so they are not counted as part of
        // the burst.
        QTest::qWait(2 * NodeLink::kViewIntervalMs);
        const int before = bridge.viewsTaken();
        // The loop does not return to the event loop, so all 200 requests are made before the GUI
        // thread handles anything else.
        for (int i = 0; i < 200; ++i) bridge.refresh();
        QTRY_VERIFY(bridge.viewsTaken() > before);
        QTest::qWait(3 * NodeLink::kViewIntervalMs);
        // One at once, then the rest of the burst in one more at the end of the interval.
        QVERIFY2(bridge.viewsTaken() - before <= 2, qPrintable(QString::number(bridge.viewsTaken() - before)));
        // Nothing more without a reason: no view on a timer of its own.
        const int settled = bridge.viewsTaken();
        // Five quiet intervals must leave the counter where it was.
        QTest::qWait(5 * NodeLink::kViewIntervalMs);
        QCOMPARE(bridge.viewsTaken(), settled);
    }

    void configuredNodeGoesReadyAndPairs() {
        const int port = vex::test::freePort();
        {
            // The inner block destroys this store before the bridge opens the same settings file.
            PreferencesStore prefs(settingsFile());
            vex::test::saveOnboarded(prefs, (_dir->path() / "root").string(), true, port);
            std::filesystem::create_directories(_dir->path() / "root");
        }
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        // Waits for any phase but loading, not for ready. A node that fails to start is then
        // reported at once with its own message instead of as a 20 second timeout.
        const auto ready = waitView(views, [](const NodeView& v) { return v.snapshot.phase != StorageUiPhase::loading; });
        QVERIFY(ready);
        QVERIFY2(ready->snapshot.phase == StorageUiPhase::ready, ready->snapshot.errorMessage.value_or("").c_str());
        QVERIFY(ready->snapshot.serverRunning);
        QCOMPARE(ready->snapshot.port, port);

        // A new code: the view with it comes before the signal that opens the dialog.
        QSignalSpy issued(&bridge, &NodeLink::pairingCodeIssued);
        // Taken before the call, so the comparison after the wait proves that a view came in
        // between and last() is not an old one.
        const int before = views.count();
        bridge.issuePairingCode();
        QVERIFY(issued.wait(5000));
        QVERIFY(views.count() > before);
        const auto v = views.last().at(0).value<NodeView>();
        QVERIFY(v.snapshot.activePairCode);
        // Both payloads must exist, but only the QR one may carry the secret. A manual payload
        // containing it fails the next check.
        QVERIFY(v.qrPayload && v.qrPayload->find("\"qr_secret\"") != std::string::npos);
        QVERIFY(v.manualPayload && v.manualPayload->find("\"qr_secret\"") == std::string::npos);

        QSignalSpy done(&bridge, &NodeLink::shutdownFinished);
        // Returns before the node has stopped; the end is told by shutdownFinished, whose argument
        // must be true here. The file below is looked for only after that signal.
        bridge.shutdownGracefully();
        QVERIFY(done.wait(10000));
        QCOMPARE(done[0][0].toBool(), true);
        QVERIFY(std::filesystem::exists(_dir->path() / "root" / "meta.db.enc"));
    }

    // A window that serves the control socket serves the web page too, at the saved address.
    void theDesktopsNodeServesItsWebPage() {
        const int port = vex::test::freePort();
        const int webPort = vex::test::freePort();
        {
            PreferencesStore prefs(settingsFile());
            vex::test::saveOnboarded(prefs, (_dir->path() / "root").string(), true, port);
            // Saved before the bridge starts, because the page is expected at the address found in
            // the settings. Loopback keeps it on this machine.
            saveWebAddress(prefs, WebAddress{boost::asio::ip::make_address("127.0.0.1"),
                                             static_cast<std::uint16_t>(webPort)});
            std::filesystem::create_directories(_dir->path() / "root");
        }
        ServiceBridge bridge(settingsFile());
        bridge.serveControlSocket((_dir->path() / "control.sock").string());
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        // Views sent before the page is up have no webPage or another state, so they are passed
        // over.
        const auto served = waitView(views, [](const NodeView& v) {
            return v.webPage && v.webPage->state == WebPageStatus::State::running;
        });
        QVERIFY(served);
        const QString url = QString::fromStdString(served->webPage->url.value_or(""));
        QCOMPARE(url, QStringLiteral("http://127.0.0.1:%1/").arg(webPort));
        QVERIFY(std::filesystem::exists(_dir->path() / "control.sock"));

        // The listener is the real page: its figures need a session.
        QNetworkAccessManager network;
        // The address ends in a slash, so appending "metrics" gives /metrics. The reply is
        // declared after the manager and so is deleted before it.
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url + "metrics"))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        // 401 shows that the page's own session check answered, which an open port alone would not
        // prove.
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);

        QSignalSpy done(&bridge, &NodeLink::shutdownFinished);
        bridge.shutdownGracefully();
        QVERIFY(done.wait(10000));
    }

    void aPhonePairingArrivesAsTypedEventsBeforeTheViewThatShowsIt() {
        const int port = vex::test::freePort();
        {
            PreferencesStore prefs(settingsFile());
            vex::test::saveOnboarded(prefs, (_dir->path() / "root").string(), true, port);
            std::filesystem::create_directories(_dir->path() / "root");
        }
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &NodeLink::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::ready; }));
        QSignalSpy issued(&bridge, &NodeLink::pairingCodeIssued);
        bridge.issuePairingCode();
        QVERIFY(issued.wait(5000));
        // The view with the code precedes pairingCodeIssued, so the last view holds it and can be
        // dereferenced. The code must be copied, since the NodeView it is taken from is a
        // temporary.
        const PairCode code = *views.last().at(0).value<NodeView>().snapshot.activePairCode;

        // What comes after the phone's request, in order.
        QStringList order;
        connect(&bridge, &NodeLink::devicePaired, this, [&](const QString& id, const QString& name) {
            order << QStringLiteral("paired %1 %2").arg(id, name);
        });
        // Views without peers are left out, so the list starts with whatever the pairing causes
        // first.
        connect(&bridge, &NodeLink::viewChanged, this, [&](const NodeView& v) {
            if (!v.snapshot.peers.empty()) order << QStringLiteral("view with the device");
        });
        QSignalSpy changed(&bridge, &NodeLink::serviceChanged);

        boost::json::object body;
        body["code"] = code.code;
        body["qr_secret"] = code.qrSecret;
        // A fresh key for each run; only the public half is sent. The node_id and name below come
        // back in the expected "paired gui-phone Pixel".
        body["peer_pubkey"] = StorageKeys::publicKeyText(crypto::ed25519Generate().publicKey);
        body["node_id"] = "gui-phone";
        body["name"] = "Pixel";
        QNetworkAccessManager net;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/ryx/pair").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = net.post(request, QByteArray::fromStdString(boost::json::serialize(body)));
        // This wait runs the event loop, so the bridge's signals may arrive before the reply is
        // finished. That is why the order is recorded from before the request.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        reply->deleteLater();

        // Waiting for the view comes first: once it is in the list, an event that had to precede
        // it must be there too, at the front.
        QTRY_VERIFY_WITH_TIMEOUT(order.contains(QStringLiteral("view with the device")), 5000);
        QCOMPARE(order.first(), QStringLiteral("paired gui-phone Pixel"));
        // Its place relative to the view is not fixed, so it gets a wait of its own, and more than
        // one is accepted.
        QTRY_VERIFY(changed.count() >= 1);
    }
};

VEX_GUI_TEST_MAIN("service_bridge_test", ServiceBridgeTest)
#include "service_bridge_test.moc"
