// The screens above the home screen on a real node in a temporary folder:
// revocation with and without wiping (checked on disk and in the database),
// a refused PIN and a port change, all through the bridge.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "app.h"
#include "gui_test_support.h"
#include "service_bridge.h"
#include "services/app_settings.h"
#include "services/preferences_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "theme/vex_components.h"
#include "ui/home_screen.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/vex_dialog.h"

using namespace vex;
using namespace vex::gui;

class ShellScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<vex::test::TempDir> _dir;
    std::filesystem::path root() const { return _dir->path() / "root"; }
    std::filesystem::path userDir(const char* user) const { return root() / "users" / user; }

    // Two phones, each with one object (a row and a file).
    void seed(int port) {
        std::filesystem::create_directories(root());
        boost::asio::io_context io;
        auto db = vex::test::run(io, MetaDb::open(root().string()));
        int added = 1;
        for (const char* user : {"keep", "wipe"}) {
            db->upsertPeer(Peer{user, "ed25519:x", std::string(user) + "-phone", added++, 0, false});
            db->insertBlob(user, std::string(64, 'b'), 3, 1);
            std::filesystem::create_directories(userDir(user));
            std::ofstream(userDir(user) / "blob") << "abc";
        }
        vex::test::run(io, db->close());
        PreferencesStore prefs(_dir->path() / "settings.json");
        AppSettings::save(prefs, root().string(), true, port);
    }

    struct Shell {
        ServiceBridge bridge;
        StorageAppEntry window{bridge};
        QSignalSpy views{&bridge, &ServiceBridge::viewChanged};
        explicit Shell(const std::filesystem::path& settings) : bridge(settings) {
            window.exitApp = [](int) {};
            window.systemTrayAvailable = [] { return false; };
            window.initDesktopWindow();
            bridge.start();
        }
        // Waits for a view that satisfies pred.
        bool waitFor(const std::function<bool(const StorageSnapshot&)>& pred) {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 20000) {
                if (!views.isEmpty() && pred(views.last().at(0).value<NodeView>().snapshot)) return true;
                views.wait(100);
            }
            return false;
        }
        std::vector<StoredBlobMetadata> blobs() {
            std::optional<std::vector<StoredBlobMetadata>> out;
            bridge.listStoredBlobs(&window, [&](std::vector<StoredBlobMetadata> b) { out = std::move(b); });
            QElapsedTimer t;
            t.start();
            while (!out && t.elapsed() < 5000) QTest::qWait(20);
            return out.value_or(std::vector<StoredBlobMetadata>{});
        }
    };

private slots:
    void initTestCase() { gui::test::installTheme(); }
    void init() {
        _dir = std::make_unique<vex::test::TempDir>();
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        SecureKeyStore::resetCacheForTests();
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((_dir->path() / "data").string()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");  // no real Avahi
    }
    void cleanup() { _dir.reset(); }

    void revokeCancelledKeptAndWiped() {
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.peers.size() == 2; }));
        s.window.openPeers();
        auto* peers = s.window.findChild<PeersScreen*>();
        QVERIFY(peers);
        peers->show();
        auto answer = [&](const char* user, bool tick, const char* button) {
            VexDialog* d = peers->askRevoke(user, QString(user) + "-phone");
            if (tick) gui::test::named(d, "Удалить зашифрованные объекты устройства")->click();
            gui::test::named(d, button)->click();
        };

        answer("wipe", true, "Отмена");
        s.bridge.refresh();
        QVERIFY(s.views.wait(5000));
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.size() == 2; }));
        QVERIFY(std::filesystem::exists(userDir("wipe") / "blob"));
        QCOMPARE(s.blobs().size(), std::size_t(2));

        answer("keep", false, "Отозвать");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.size() == 1 && v.peers[0].peer.userUuid == "wipe"; }));
        QVERIFY(std::filesystem::exists(userDir("keep") / "blob"));
        QCOMPARE(s.blobs().size(), std::size_t(2));

        answer("wipe", true, "Отозвать");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.empty(); }));
        // The view follows the node's DeviceRevoked event, which may come before the wipe's files are gone.
        QTRY_VERIFY_WITH_TIMEOUT(!std::filesystem::exists(userDir("wipe")), 5000);
        QVERIFY(std::filesystem::exists(userDir("keep") / "blob"));
        const auto left = s.blobs();
        QCOMPARE(left.size(), std::size_t(1));
        QCOMPARE(left[0].userUuid, std::string("keep"));
        QTRY_VERIFY(gui::test::showsText(peers, "Нет подключённых устройств"));
    }

    void refusedPinAndPortChange() {
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        QVERIFY(settings);
        for (const char* pin : {"1234567", "abcdefgh"}) {
            VexDialog* d = settings->configurePin();
            gui::test::named<QLineEdit>(d, "8–12 цифр")->setText(pin);
            gui::test::named(d, "Сохранить")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 5000);
            QVERIFY2(settings->snackBar()->text().startsWith("Ошибка: ") &&
                         settings->snackBar()->text().contains("PIN должен содержать 8–12 цифр"),
                     qPrintable(settings->snackBar()->text()));
        }
        const int port = vex::test::freePort();
        gui::test::named(settings, "Расширенные настройки")->click();
        gui::test::named<QLineEdit>(settings, "Порт HTTP")->setText(QString::number(port));
        gui::test::named(settings, "Применить")->click();
        QVERIFY(settings->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 20000);
        QCOMPARE(settings->snackBar()->text(), QStringLiteral("Порт обновлён: %1").arg(port));
        QVERIFY(s.waitFor([port](const StorageSnapshot& v) { return v.serverRunning && v.port == port; }));
    }

    // A port another program listens on: refused in words, the old port keeps serving.
    void takenPortIsRefusedAndTheOldPortKeepsServing() {
        const int old = vex::test::freePort();
        seed(old);
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        boost::asio::io_context io;
        const int taken = vex::test::freePort();
        boost::asio::ip::tcp::acceptor holder(
            io, {boost::asio::ip::make_address("0.0.0.0"), static_cast<std::uint16_t>(taken)});
        holder.listen();

        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        gui::test::named(settings, "Расширенные настройки")->click();
        gui::test::named<QLineEdit>(settings, "Порт HTTP")->setText(QString::number(taken));
        gui::test::named(settings, "Применить")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 20000);
        QCOMPARE(settings->snackBar()->text(), QStringLiteral("Ошибка: порт %1 занят другой программой").arg(taken));
        s.bridge.refresh();
        QVERIFY(s.waitFor([old](const StorageSnapshot& v) {
            return v.phase == StorageUiPhase::ready && v.serverRunning && v.port == old && v.settings.port == old;
        }));
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(old)}, ec);
        QVERIFY2(!ec, ec.message().c_str());
    }

    // Actions on rows that went meanwhile are refused, and the person sees why.
    void actionsOnRowsThatHaveGoneShowTheirFailure() {
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.peers.size() == 2; }));
        QVERIFY(s.window.snackBar());

        // A request that expired while its card was shown.
        auto* home = s.window.findChild<HomeScreen*>();
        QVERIFY(home);
        emit home->approveRequested(QStringLiteral("expired-request"));
        QTRY_VERIFY_WITH_TIMEOUT(s.window.snackBar()->isVisible(), 5000);
        QCOMPARE(s.window.snackBar()->text(),
                 QStringLiteral("Ошибка: запрос уже не действует: попросите телефон подключиться ещё раз"));

        // A device revoked elsewhere while its card was shown; the card itself survives views.
        s.window.openPeers();
        auto* peers = s.window.findChild<PeersScreen*>();
        QWidget* card = peers->cardOf(QStringLiteral("keep"));
        QVERIFY(card);
        s.bridge.refresh();
        QVERIFY(s.views.wait(5000));
        QCOMPARE(peers->cardOf(QStringLiteral("keep")), card);  // updated in place, not made again
        s.window.snackBar()->hide();
        VexDialog* d = peers->askRevoke(QStringLiteral("gone-device"), QStringLiteral("Old phone"));
        gui::test::named(d, "Отозвать")->click();
        QTRY_VERIFY_WITH_TIMEOUT(s.window.snackBar()->isVisible(), 5000);
        QCOMPARE(s.window.snackBar()->text(), QStringLiteral("Ошибка: устройство уже отключено"));
        QCOMPARE(peers->cardOf(QStringLiteral("keep")), card);
    }
};

QTEST_MAIN(ShellScreensTest)
#include "shell_screens_test.moc"
