// The screens above the home screen on a real node in a temporary folder:
// revocation with and without wiping (checked on disk and in the database),
// a refused PIN and a port change, where the blobs live (checked against a
// store that does not answer, and against a real gateway when run under
// tests/tools/ceph-s3), all through the bridge.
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
#include "services/preferences_store.h"
#include "services/settings_file.h"
#include "pairing/storage_keys.h"
#include "storage/blob_backend_settings.h"
#include "storage/blob_store.h"
#include "storage/keychain.h"
#include "storage/meta_db.h"
#include "storage/secure_key_store.h"
#include "support/test_support.h"
#include "test_registry.h"
#include "theme/vex_components.h"
#include "ui/home_screen.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/vex_dialog.h"
#include "util/crypto.h"

using namespace vex;
using namespace vex::gui;

// Drives the window's screens by clicking their widgets and then reads the result back from the
// snapshots the bridge publishes, from the folder on disk and from settings.json. A test calls
// seed() before it builds a Shell, because the Shell starts the bridge in its constructor with the
// settings file that seed() has written. init() gives every test a new folder and an in-memory
// keychain, so no identity or secret carries over. The bridge answers asynchronously, so the tests
// wait on a view, on isBusy() or on a text before they compare.
class ShellScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<vex::test::TempDir> _dir;
    // One level below the temporary folder, so that settings.json and the data folder lie beside
    // the storage root and not in it.
    std::filesystem::path root() const { return _dir->path() / "root"; }
    // seed() creates this directory itself, so the check after a wipe passes only if the node
    // deletes exactly this path.
    std::filesystem::path userDir(const char* user) const { return root() / "users" / user; }

    // Two phones, each with one object (a row and a file).
    void seed(int port) {
        // Must come first: the keys and the database below are both opened in this folder.
        std::filesystem::create_directories(root());
        boost::asio::io_context io;
        vex::test::run(io, StorageKeys::loadOrCreate(root().string()));  // a folder with a database has an identity
        auto db = vex::test::run(io, MetaDb::open(root().string()));
        // Gives the two rows different numbers: 1 for keep, 2 for wipe.
        int added = 1;
        for (const char* user : {"keep", "wipe"}) {
            db->peers().upsert(Peer{user, "ed25519:x", std::string(user) + "-phone", added++, 0, false});
            // Both users get the same 64-character name, so a wipe that matched rows by name and
            // not by user would also take the other user's row. The size 3 agrees with the "abc"
            // written below.
            db->blobs().insert(user, std::string(64, 'b'), 3, 1);
            std::filesystem::create_directories(userDir(user));
            std::ofstream(userDir(user) / "blob") << "abc";
        }
        // Closes the seeding connection while its io_context still exists and before the node
        // opens the same database.
        vex::test::run(io, db->database().close());
        PreferencesStore prefs(_dir->path() / "settings.json");
        // Ties the folder and the port to the file that Shell reads. The port comes from the
        // caller, so a test that needs it later can keep it.
        vex::test::saveOnboarded(prefs, root().string(), true, port);
    }

    // The order of the members matters: the window and the spy are built on the bridge and, being
    // destroyed in reverse order, go before it.
    struct Shell {
        ServiceBridge bridge;
        StorageAppEntry window{bridge};
        QSignalSpy views{&bridge, &ServiceBridge::viewChanged};
        explicit Shell(const std::filesystem::path& settings) : bridge(settings) {
            // The hooks are replaced before initDesktopWindow(), so the window finds them in place
            // from the start. An exit request does nothing here and cannot end the test process.
            window.exitApp = [](int) {};
            // With no tray reported, the tests run the same on a desktop that has one and on a
            // machine that does not.
            window.systemTrayAvailable = [] { return false; };
            window.initDesktopWindow();
            // Started last, when the spy and the window already exist, so the first view is not
            // missed.
            bridge.start();
        }
        // Waits for a view that satisfies pred.
        bool waitFor(const std::function<bool(const StorageSnapshot&)>& pred) {
            // Tests the newest view only, so a state that lasts for a moment between two views can
            // go unseen. A view that arrived before the call also counts. After refresh(), a
            // caller that needs a newer one must first wait on the spy itself, as the revocation
            // test does.
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 20000) {
                if (!views.isEmpty() && pred(views.last().at(0).value<NodeView>().snapshot)) return true;
                // Runs the event loop and returns early when a view arrives. The 100 ms limit lets
                // the loop look at the 20 s deadline again.
                views.wait(100);
            }
            return false;
        }
        // Turns the callback into a return value by running the event loop for up to 5 s. The
        // optional tells an empty list, which ends the wait, from no answer yet.
        std::vector<StoredBlobMetadata> blobs() {
            std::optional<std::vector<StoredBlobMetadata>> out;
            bridge.listStoredBlobs(&window, [&](std::vector<StoredBlobMetadata> b) { out = std::move(b); });
            QElapsedTimer t;
            t.start();
            while (!out && t.elapsed() < 5000) QTest::qWait(20);
            // A timeout gives an empty list, which the callers' comparisons with 2 and 1 turn into
            // a failure.
            return out.value_or(std::vector<StoredBlobMetadata>{});
        }
    };

    // Fills "Где хранить" with an S3 bucket.
    static void fillS3(SettingsScreen* settings, const QString& endpoint, const QString& bucket, const QString& keyId,
                       const QString& secret) {
        // Chooses the kind of store first, then fills its fields. Nothing is checked or saved
        // here: the caller presses the button.
        gui::test::named(settings, "Объектное хранилище S3")->click();
        gui::test::named<QLineEdit>(settings, "Адрес хранилища")->setText(endpoint);
        gui::test::named<QLineEdit>(settings, "Корзина")->setText(bucket);
        gui::test::named<QLineEdit>(settings, "Идентификатор ключа доступа")->setText(keyId);
        gui::test::named<QLineEdit>(settings, "Секретный ключ")->setText(secret);
    }

    // Returns the raw text and not parsed settings, so a search finds a leaked secret under
    // whatever key it was written.
    std::string settingsText() const {
        std::ifstream in(_dir->path() / "settings.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private slots:
    // Runs once, before the first test; the theme is shared by all of them.
    void initTestCase() { gui::test::installTheme(); }
    void init() {
        _dir = std::make_unique<vex::test::TempDir>();
        // Secrets go to memory and not to the keychain of the person who runs the test. A test can
        // read them back, since the node runs in the same process.
        SecureKeyStore::setKeychain(makeMemoryKeychain());
        // A key cached by the previous test belongs to a folder that has been deleted, so the
        // cache must go together with the keychain.
        SecureKeyStore::resetCacheForTests();
        // Sends data files that follow the XDG convention into the temporary folder as well.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((_dir->path() / "data").string()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");  // no real Avahi
    }
    // The Shell is a local of the test function, so its bridge has been destroyed by the time the
    // folder is removed.
    void cleanup() { _dir.reset(); }

    // Three answers in a fixed order, each starting from the state the last one left: cancel
    // changes nothing, a plain revocation drops the peer but keeps its object, and a revocation
    // with the box ticked removes both.
    void revokeCancelledKeptAndWiped() {
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.peers.size() == 2; }));
        s.window.openPeers();
        auto* peers = s.window.findChild<PeersScreen*>();
        QVERIFY(peers);
        peers->show();
        // askRevoke() returns the open dialog instead of blocking in it, so the lambda can tick
        // and click. The "-phone" ending matches the names that seed() gives.
        auto answer = [&](const char* user, bool tick, const char* button) {
            VexDialog* d = peers->askRevoke(user, QString(user) + "-phone");
            if (tick) gui::test::named(d, "Удалить зашифрованные объекты устройства")->click();
            gui::test::named(d, button)->click();
        };

        // The box is ticked although the dialog is cancelled: the tick alone must not delete
        // anything.
        answer("wipe", true, "Отмена");
        s.bridge.refresh();
        // Waits for one new view. Without this the next line would be satisfied by the view from
        // before the cancel, which also has two peers.
        QVERIFY(s.views.wait(5000));
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.size() == 2; }));
        // The file and the row are checked separately, because seed() made them separately and
        // either could be lost alone.
        QVERIFY(std::filesystem::exists(userDir("wipe") / "blob"));
        QCOMPARE(s.blobs().size(), std::size_t(2));

        answer("keep", false, "Отозвать");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.size() == 1 && v.peers[0].peer.userUuid == "wipe"; }));
        QVERIFY(std::filesystem::exists(userDir("keep") / "blob"));
        // Still two rows with one peer left: revoking without the tick does not touch the objects.
        QCOMPARE(s.blobs().size(), std::size_t(2));

        answer("wipe", true, "Отозвать");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.peers.empty(); }));
        // The view follows the node's DeviceRevoked event, which may come before the wipe's files are gone.
        QTRY_VERIFY_WITH_TIMEOUT(!std::filesystem::exists(userDir("wipe")), 5000);
        // The wipe must stay within one user's directory.
        QVERIFY(std::filesystem::exists(userDir("keep") / "blob"));
        const auto left = s.blobs();
        // QCOMPARE leaves the function when the size differs, so left[0] is not reached on an
        // empty list.
        QCOMPARE(left.size(), std::size_t(1));
        QCOMPARE(left[0].userUuid, std::string("keep"));
        QTRY_VERIFY(gui::test::showsText(peers, "Нет подключённых устройств"));
    }

    void refusedPinAndPortChange() {
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        // Waits for the running server too, since the second half of the test moves its port.
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        QVERIFY(settings);
        // Each value breaks one rule: "1234567" is all digits but one short of eight, and
        // "abcdefgh" has eight characters but no digit.
        for (const char* pin : {"1234567", "abcdefgh"}) {
            VexDialog* d = settings->configurePin();
            gui::test::named<QLineEdit>(d, "8–12 цифр")->setText(pin);
            gui::test::named(d, "Сохранить")->click();
            QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 5000);
            // Checks the start and the reason, leaving open what stands between them.
            QVERIFY2(settings->snackBar()->text().startsWith("Ошибка: ") &&
                         settings->snackBar()->text().contains("PIN должен содержать 8–12 цифр"),
                     qPrintable(settings->snackBar()->text()));
        }
        const int port = vex::test::freePort();
        gui::test::named(settings, "Расширенные настройки")->click();
        gui::test::named<QLineEdit>(settings, "Порт HTTP")->setText(QString::number(port));
        gui::test::named(settings, "Применить")->click();
        // Checked straight after the click, before the event loop runs. If the screen became busy
        // later, the wait on the next line could end at once, before the change had begun.
        QVERIFY(settings->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 20000);
        QCOMPARE(settings->snackBar()->text(), QStringLiteral("Порт обновлён: %1").arg(port));
        // The snack bar shows what the screen believes; the snapshot shows the port the server
        // reports.
        QVERIFY(s.waitFor([port](const StorageSnapshot& v) { return v.serverRunning && v.port == port; }));
    }

    // A store that does not answer is named in words; a switch away from a
    // folder that holds blobs is refused with the way to move them, and the
    // node goes on serving from the folder. The secret is written nowhere.
    void blobStoreCheckAndRefusedSwitch() {
        seed(vex::test::freePort());
        {
            // Puts one object in through BlobStore itself, under the SHA-256 of its bytes. This is
            // what makes the later switch refused: in the gateway test, with the plain file from
            // seed() alone, the switch goes through. The block ends the store before the node
            // opens the folder.
            boost::asio::io_context io;
            BlobStore store(root().string());
            const Bytes bytes{'c', 'i', 'p', 'h', 'e', 'r'};
            vex::test::run(io, store.put("keep", crypto::sha256Hex(bytes), bytes));
        }
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        // Nobody listens on this port, so the connection is refused at once and the check does not
        // have to run into a timeout.
        const int closed = vex::test::freePort();
        fillS3(settings, QStringLiteral("http://127.0.0.1:%1").arg(closed), "vex-bucket", "AKID", "TOPSECRET-123");

        gui::test::named(settings, "Проверить подключение")->click();
        // Compared before the event loop runs, so the click itself must set this text.
        QCOMPARE(settings->blobStoreResult(), QStringLiteral("Проверяем подключение…"));
        QTRY_COMPARE_WITH_TIMEOUT(
            settings->blobStoreResult(),
            QStringLiteral("Нет подключения: нет связи с 127.0.0.1:%1: соединение отклонено").arg(closed), 15000);

        // Saving is tried although the check has just failed. The expected answer speaks of the
        // blobs in the folder and not of the dead endpoint, which shows which obstacle is
        // reported.
        gui::test::named(settings, "Сохранить место хранения")->click();
        QVERIFY(settings->isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 15000);
        QCOMPARE(settings->blobStoreResult(),
                 QStringLiteral("Не сохранено: в текущем хранилище (папка на этом компьютере) есть блобы; перенесите "
                                "их командой vex-storage-node migrate-blobs --to s3://vex-bucket при остановленном "
                                "узле"));
        s.bridge.refresh();
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.serverRunning && !v.settings.blobBackend.isS3(); }));
        QVERIFY(settingsText().find("TOPSECRET") == std::string::npos);
        // The bucket name is no secret, but finding it would mean that the refused form had been
        // saved in part.
        QVERIFY(settingsText().find("vex-bucket") == std::string::npos);
    }

    // With a real gateway (VEX_S3_* set by tests/tools/ceph-s3 run): the
    // check passes, a wrong secret is refused by the store, and a folder
    // without blobs switches to the bucket, the node serving from it.
    void blobStoreOnARealGateway() {
        const QString endpoint = qEnvironmentVariable("VEX_S3_ENDPOINT");
        // Without a gateway the test is reported as skipped, not as passed, and returns here.
        if (endpoint.isEmpty()) QSKIP("no S3 gateway (run under tests/tools/ceph-s3 run)");
        const QString keyId = qEnvironmentVariable("VEX_S3_ACCESS_KEY");
        const QString secret = qEnvironmentVariable("VEX_S3_SECRET_KEY");
        seed(vex::test::freePort());
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();

        // The key id and the bucket are right and the secret has five letters too many, so the 403
        // expected below comes from the secret.
        fillS3(settings, endpoint, "vex-settings-check", keyId, secret + "wrong");
        gui::test::named(settings, "Проверить подключение")->click();
        // Ends on any outcome, so the check below can print the text that really came.
        QTRY_VERIFY_WITH_TIMEOUT(!settings->blobStoreResult().startsWith("Проверяем"), 30000);
        QVERIFY2(settings->blobStoreResult().startsWith("Нет подключения: хранилище 127.0.0.1:") &&
                     settings->blobStoreResult().contains("отказало: 403"),
                 qPrintable(settings->blobStoreResult()));

        // Replaces the secret alone; the other fields keep what fillS3() typed.
        gui::test::named<QLineEdit>(settings, "Секретный ключ")->setText(secret);
        gui::test::named(settings, "Проверить подключение")->click();
        QTRY_COMPARE_WITH_TIMEOUT(settings->blobStoreResult(), QStringLiteral("Подключение работает"), 30000);

        gui::test::named(settings, "Сохранить место хранения")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 30000);
        // A successful save leaves the check's line empty and reports in the snack bar instead.
        QCOMPARE(settings->blobStoreResult(), QString());
        QCOMPARE(settings->snackBar()->text(), QStringLiteral("Место хранения сохранено"));
        QVERIFY(s.waitFor([](const StorageSnapshot& v) {
            return v.serverRunning && v.settings.blobBackend.isS3() && v.settings.blobBackend.bucket == "vex-settings-check";
        }));
        // The secret went to the keychain: not into the settings, nor back into the form.
        QVERIFY(settingsText().find(secret.toStdString()) == std::string::npos);
        QCOMPARE(gui::test::named<QLineEdit>(settings, "Секретный ключ")->text(), QString());
        boost::asio::io_context io;
        // Reads the secret back under the same storage root that the node uses, which shows where
        // it went.
        QCOMPARE(vex::test::run(io, loadS3SecretKey(root().string())), std::optional<std::string>(secret.toStdString()));
    }

    // A port another program listens on: refused in words, the old port keeps serving.
    void takenPortIsRefusedAndTheOldPortKeepsServing() {
        // Kept in a variable because the end of the test connects to this port.
        const int old = vex::test::freePort();
        seed(old);
        Shell s(_dir->path() / "settings.json");
        QVERIFY(s.waitFor([](const StorageSnapshot& v) { return v.phase == StorageUiPhase::ready && v.serverRunning; }));
        boost::asio::io_context io;
        const int taken = vex::test::freePort();
        // Bound to all IPv4 addresses, so it collides with the node whichever of them the node
        // would take.
        boost::asio::ip::tcp::acceptor holder(
            io, {boost::asio::ip::make_address("0.0.0.0"), static_cast<std::uint16_t>(taken)});
        // Binding alone may not hold the port: asio's acceptor turns on address reuse, and on
        // Linux two such sockets can share a port until one of them listens.
        holder.listen();

        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        gui::test::named(settings, "Расширенные настройки")->click();
        gui::test::named<QLineEdit>(settings, "Порт HTTP")->setText(QString::number(taken));
        gui::test::named(settings, "Применить")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!settings->isBusy(), 20000);
        QCOMPARE(settings->snackBar()->text(), QStringLiteral("Ошибка: порт %1 занят другой программой").arg(taken));
        s.bridge.refresh();
        // Compares the port in use and the saved one. A change that was saved before it failed
        // would leave the two different.
        QVERIFY(s.waitFor([old](const StorageSnapshot& v) {
            return v.phase == StorageUiPhase::ready && v.serverRunning && v.port == old && v.settings.port == old;
        }));
        boost::asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        // A real connection, since the snapshot alone would only repeat what the node says of
        // itself. The call blocks, so the io_context need not run.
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
        // Emits the screen's signal directly, because the seeded node has no pending request and
        // so no card to press. An id the node does not know stands for one that has expired.
        emit home->approveRequested(QStringLiteral("expired-request"));
        QTRY_VERIFY_WITH_TIMEOUT(s.window.snackBar()->isVisible(), 5000);
        QCOMPARE(s.window.snackBar()->text(),
                 QStringLiteral("Ошибка: запрос уже не действует: попросите телефон подключиться ещё раз"));

        // A device revoked elsewhere while its card was shown; the card itself survives views.
        s.window.openPeers();
        auto* peers = s.window.findChild<PeersScreen*>();
        // Keeps the pointer itself: the comparisons below are about the identity of the widget,
        // not about its content.
        QWidget* card = peers->cardOf(QStringLiteral("keep"));
        QVERIFY(card);
        s.bridge.refresh();
        QVERIFY(s.views.wait(5000));
        QCOMPARE(peers->cardOf(QStringLiteral("keep")), card);  // updated in place, not made again
        // The first error may still be showing. Without hiding it the wait below could end at once
        // and the old text would be compared.
        s.window.snackBar()->hide();
        // No such user was seeded, so the node meets the same state as after a revocation made
        // elsewhere.
        VexDialog* d = peers->askRevoke(QStringLiteral("gone-device"), QStringLiteral("Old phone"));
        gui::test::named(d, "Отозвать")->click();
        QTRY_VERIFY_WITH_TIMEOUT(s.window.snackBar()->isVisible(), 5000);
        QCOMPARE(s.window.snackBar()->text(), QStringLiteral("Ошибка: устройство уже отключено"));
        // A failed revocation must not rebuild the cards of the other devices.
        QCOMPARE(peers->cardOf(QStringLiteral("keep")), card);
    }
};

VEX_GUI_TEST_MAIN("shell_screens_test", ShellScreensTest)
#include "shell_screens_test.moc"
