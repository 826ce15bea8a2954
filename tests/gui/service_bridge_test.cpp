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

#include "service_bridge.h"
#include "services/app_settings.h"
#include "services/preferences_store.h"
#include "services/storage_service.h"
#include "storage/keychain.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"

using namespace vex;
using namespace vex::gui;

class ServiceBridgeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> _dir;

    std::filesystem::path settingsFile() const { return _dir->path() / "settings.json"; }

    // The last view that satisfies pred, waiting for it.
    static std::optional<NodeView> waitView(QSignalSpy& spy, const std::function<bool(const NodeView&)>& pred,
                                            int timeoutMs = 20000) {
        QElapsedTimer t;
        t.start();
        int seen = 0;
        while (t.elapsed() < timeoutMs) {
            for (; seen < spy.count(); ++seen) {
                const auto v = spy.at(seen).at(0).value<NodeView>();
                if (pred(v)) return v;
            }
            spy.wait(100);
        }
        return std::nullopt;
    }

private slots:
    void init() {
        _dir = std::make_unique<test::TempDir>();
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((_dir->path() / "data").string()));
        qunsetenv("VEX_STORAGE_TEST");
        qunsetenv("RYX_STORAGE_NODE_ID");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");  // no real Avahi
    }
    void cleanup() { _dir.reset(); }

    void firstStartShowsOnboardingOnTheGuiThread() {
        ServiceBridge bridge(settingsFile());
        QThread* guiThread = QThread::currentThread();
        std::atomic<int> offThread{0};
        connect(&bridge, &ServiceBridge::viewChanged, this, [&] {
            if (QThread::currentThread() != guiThread) ++offThread;
        });
        QSignalSpy views(&bridge, &ServiceBridge::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::onboarding; }));
        QCOMPARE(offThread.load(), 0);

        QSignalSpy path(&bridge, &ServiceBridge::defaultStoragePathReady);
        bridge.requestDefaultStoragePath();
        QVERIFY(path.wait(5000));
        QVERIFY(path[0][0].toString().endsWith("/data/vex-storage/storage-app/data"));
    }

    void callsRunOnTheLoopThreadAndFailuresArriveAsText() {
        ServiceBridge bridge(settingsFile());
        bridge.start();
        std::promise<std::thread::id> first, second;
        bridge.post("probe", [&](StorageService&) { first.set_value(std::this_thread::get_id()); });
        bridge.post("probe", [&](StorageService&) { second.set_value(std::this_thread::get_id()); });
        const auto a = first.get_future().get();
        const auto b = second.get_future().get();
        QVERIFY(a != std::this_thread::get_id());
        QCOMPARE(a, b);

        // No node during onboarding: the service refuses, and the refusal arrives as its text form.
        QSignalSpy failed(&bridge, &ServiceBridge::callFailed);
        QThread* deliveredOn = nullptr;
        connect(&bridge, &ServiceBridge::callFailed, this, [&] { deliveredOn = QThread::currentThread(); });
        bridge.issuePairingCode();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed[0][0].toString(), QStringLiteral("issuePairingCode"));
        QVERIFY2(failed[0][1].toString().startsWith("StateError: "), qPrintable(failed[0][1].toString()));
        QCOMPARE(deliveredOn, QThread::currentThread());
    }

    void aBusyLoopNeverHoldsTheGuiUp() {
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &ServiceBridge::viewChanged);
        bridge.start();
        QVERIFY(waitView(views, [](const NodeView& v) { return v.snapshot.phase == StorageUiPhase::onboarding; }));
        // A slow database call on the loop: the GUI thread keeps running its events meanwhile.
        std::atomic<bool> busy{true};
        bridge.post("slow", [&](StorageService&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            busy = false;
        });
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
        timer.start(20);
        // Asking for views while the loop is busy returns at once; they arrive afterwards.
        const int before = views.count();
        for (int i = 0; i < 50; ++i) bridge.refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!busy, 5000);
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QTRY_VERIFY_WITH_TIMEOUT(views.count() > before, 5000);
    }

    void configuredNodeGoesReadyAndPairs() {
        const int port = test::freePort();
        {
            PreferencesStore prefs(settingsFile());
            AppSettings::save(prefs, (_dir->path() / "root").string(), true, port);
            std::filesystem::create_directories(_dir->path() / "root");
        }
        ServiceBridge bridge(settingsFile());
        QSignalSpy views(&bridge, &ServiceBridge::viewChanged);
        bridge.start();
        const auto ready = waitView(views, [](const NodeView& v) { return v.snapshot.phase != StorageUiPhase::loading; });
        QVERIFY(ready);
        QVERIFY2(ready->snapshot.phase == StorageUiPhase::ready, ready->snapshot.errorMessage.value_or("").c_str());
        QVERIFY(ready->snapshot.serverRunning);
        QCOMPARE(ready->snapshot.port, port);

        // A new code: the view with it comes before the signal that opens the dialog.
        QSignalSpy issued(&bridge, &ServiceBridge::pairingCodeIssued);
        const int before = views.count();
        bridge.issuePairingCode();
        QVERIFY(issued.wait(5000));
        QVERIFY(views.count() > before);
        const auto v = views.last().at(0).value<NodeView>();
        QVERIFY(v.snapshot.activePairCode);
        QVERIFY(v.qrPayload && v.qrPayload->find("\"qr_secret\"") != std::string::npos);
        QVERIFY(v.manualPayload && v.manualPayload->find("\"qr_secret\"") == std::string::npos);

        QSignalSpy done(&bridge, &ServiceBridge::shutdownFinished);
        bridge.shutdownGracefully();
        QVERIFY(done.wait(10000));
        QCOMPARE(done[0][0].toBool(), true);
        QVERIFY(std::filesystem::exists(_dir->path() / "root" / "meta.db.enc"));
    }
};

QTEST_MAIN(ServiceBridgeTest)
#include "service_bridge_test.moc"
