// The program's place on the desktop: pairing requests noticed while the
// window sits in the tray (notifications on a private session bus with a
// notification service of our own, the tray badge), the hidden start at login
// and the start-at-login entry.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <set>

#include "app.h"
#include "autostart.h"
#include "fake_node_link.h"
#include "gui_test_support.h"
#include "pairing_notifier.h"
#include "test_registry.h"
#include "theme/vex_components.h"
#include "tray_controller.h"
#include "ui/settings_screen.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

// Records Notify and CloseNotification like a desktop's notification daemon.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One Notify call, reduced to the arguments the tests compare. The id is the one returned to
    // the caller, so a later ActionInvoked or CloseNotification can be matched to it.
    struct Shown {
        QString summary, body;
        QStringList actions;
        uint id;
    };
    QList<Shown> shown;
    QList<uint> closed;

public slots:
    // The parameter types form the D-Bus signature, so the unused ones must stay. The second
    // argument, the id to replace, is ignored: a replacing call would also be recorded as a new
    // entry.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        shown.append({summary, body, actions, _next});
        return _next++;
    }
    // Only records the id; NotificationClosed is not sent back, unlike from a real service.
    void CloseNotification(uint id) { closed.append(id); }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }

signals:
    // Emitted by a test to play the user's click; ExportAllSignals carries it over the bus to the
    // program's connection.
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);

private:
    // The first notification gets 7, the second 8. Zero is not a valid id in the notification
    // protocol.
    uint _next = 7;
};

// The tests share one bus daemon and one config folder, while windows and bus connections are made
// afresh inside the tests that need them.
class AppDesktopIntegrationTest : public QObject {
    Q_OBJECT

    // A private session bus for this test only.
    QProcess _daemon;
    // Read from the daemon's output in initTestCase; busConnection cannot connect before that.
    QString _address;
    // Becomes XDG_CONFIG_HOME, so the start-at-login entry is written here and not in the user's
    // own configuration.
    QTemporaryDir _config;

    // A window wired to a fake node. The bridge is declared first because the window refers to it:
    // it is built before the window and destroyed after it.
    struct Shell {
        FakeNodeLink bridge;
        StorageAppEntry window{bridge};
        explicit Shell(bool startHidden = false, bool tray = true) {
            // Both hooks are set before initDesktopWindow so that start-up already sees them: an
            // exit request cannot end the test process, and the tray answer does not depend on the
            // machine.
            window.exitApp = [](int) {};
            window.systemTrayAvailable = [tray] { return tray; };
            window.initDesktopWindow(startHidden);
        }
        // The node's events for the requests not reported yet, then the view, as the link delivers them.
        void view(const NodeView& v) {
            // The tests list the newest request first, so walking backwards emits the oldest
            // first. insert().second is true only for an id not seen before: after a view with r1,
            // the list {r2, r1} emits r2 alone.
            for (auto it = v.snapshot.pendingRequests.rbegin(); it != v.snapshot.pendingRequests.rend(); ++it)
                if (reported.insert(it->requestId).second)
                    emit bridge.pairRequestCreated(QString::fromStdString(it->requestId),
                                                   QString::fromStdString(it->nodeId), QString::fromStdString(it->name));
            emit bridge.viewChanged(v);
            QCoreApplication::processEvents();
        }
        // Kept for the life of the shell, so an id that leaves the list and returns is not
        // announced again.
        std::set<std::string> reported;
    };

    // The list replaces the whole set of pending requests; leaving one out of the next view is how
    // a test says it was decided.
    static NodeView withRequests(std::vector<PendingPairRequest> requests) {
        NodeView v = readyView();
        v.snapshot.pendingRequests = std::move(requests);
        return v;
    }

    // A connection to the private bus, under its own name so every test starts afresh.
    QDBusConnection busConnection(const QString& name) {
        // connectToBus hands back the existing connection when the name is already in use, so
        // without this a test would inherit the previous one's connection.
        QDBusConnection::disconnectFromBus(name);
        return QDBusConnection::connectToBus(_address, name);
    }

    // Serves FakeNotifications on the private bus; the notifier of shell talks to it.
    std::unique_ptr<FakeNotifications> serveNotifications(Shell& s) {
        // Service and program use separate connections and meet through the daemon, as two
        // processes would. The caller must keep the returned object alive, since its registration
        // ends with it.
        auto fake = std::make_unique<FakeNotifications>();
        QDBusConnection server = busConnection(QStringLiteral("notification-service"));
        // The object is registered before the service name, so whoever sees the name finds the
        // object already there.
        if (!server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), fake.get(),
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
            !server.registerService(QStringLiteral("org.freedesktop.Notifications")))
            qFatal("cannot serve the notifications: %s", qPrintable(server.lastError().message()));
        s.window.notifier()->setBus(busConnection(QStringLiteral("program")));
        return fake;
    }

    // Waits at least 200 ms in all (20 rounds of 10 ms). A fixed wait is needed where a test
    // proves that nothing arrived, as there is no condition to poll for.
    static void settle() {
        // Our calls are asynchronous; the service answers on this thread's loop.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(10);
        }
    }

private slots:
    void initTestCase() {
        installTheme();
        // With --nofork the daemon stays our direct child, so cleanupTestCase can kill it;
        // --print-address=1 writes the address to the standard output, read below.
        _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        // Skipping here skips every test of the class, including those that need no bus.
        if (!_daemon.waitForStarted(5000)) QSKIP("no dbus-daemon here");
        QVERIFY(_daemon.waitForReadyRead(5000));
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        QVERIFY(!_address.isEmpty());
        qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
    }
    void cleanupTestCase() {
        _daemon.kill();
        // Reaps the daemon before _daemon is destroyed, as QProcess must not go away while its
        // process runs.
        _daemon.waitForFinished();
    }

    void requestWhileHiddenNotifiesOnceWithTheNameAsText() {
        Shell s;
        auto fake = serveNotifications(s);
        s.view(readyView());  // the tray appears
        s.window.hide();
        const auto r = request("r1", "phone-1", "<b>Bob</b> & Co");
        s.view(withRequests({r}));
        settle();
        s.view(withRequests({r}));  // the same request again: no second notification
        settle();
        QCOMPARE(fake->shown.size(), 1);
        QCOMPARE(fake->shown[0].summary, QStringLiteral("Запрос доступа"));
        // The name is chosen by the requesting device and a service may read the body as markup,
        // so it must arrive escaped.
        QCOMPARE(fake->shown[0].body, QStringLiteral("&lt;b&gt;Bob&lt;/b&gt; &amp; Co просит доступ к хранилищу"));
        // "default" is the protocol's key for a click on the notification itself; the test sends
        // the same key back below.
        QVERIFY(fake->shown[0].actions.contains(QStringLiteral("default")));
        QCOMPARE(s.window.tray()->pendingRequests(), 1);
        QCOMPARE(s.window.tray()->icon()->toolTip(), QStringLiteral("VEX Storage — личное хранилище · запросов: 1"));

        // Clicking the notification brings the window back.
        emit fake->ActionInvoked(fake->shown[0].id, QStringLiteral("default"));
        settle();
        QVERIFY(s.window.isVisible());
    }

    void namelessRequestNamesTheNodeAndAVisibleWindowGetsNone() {
        QCOMPARE(PairingNotifier::text(request("r", "node-7", "")), QStringLiteral("node-7 просит доступ к хранилищу"));
        Shell s;
        auto fake = serveNotifications(s);
        s.view(readyView());
        QVERIFY(s.window.isVisible());
        s.view(withRequests({request("r1", "phone-1", "Bob")}));
        settle();
        QCOMPARE(fake->shown.size(), 0);
        // Hidden later: the request is not new any more.
        s.window.hide();
        // Shell does not emit pairRequestCreated again for r1, so this checks that a view alone
        // raises no notification.
        s.view(withRequests({request("r1", "phone-1", "Bob")}));
        settle();
        QCOMPARE(fake->shown.size(), 0);
    }

    void decidedRequestIsWithdrawnAndTheTrayCleared() {
        Shell s;
        auto fake = serveNotifications(s);
        s.view(readyView());
        s.window.hide();
        s.view(withRequests({request("r1", "phone-1", "Bob")}));
        settle();
        s.view(withRequests({request("r2", "phone-2", "Eve"), request("r1", "phone-1", "Bob")}));
        settle();
        QCOMPARE(fake->shown.size(), 2);
        QCOMPARE(s.window.tray()->icon()->toolTip(), QStringLiteral("VEX Storage — личное хранилище · запросов: 2"));
        // Approved from the window: r1 goes; its notification is withdrawn.
        s.view(withRequests({request("r2", "phone-2", "Eve")}));
        settle();
        // r1 was shown first and holds id 7, so exactly that one is closed; r2, with id 8, stays
        // until the empty view below.
        QCOMPARE(fake->closed, QList<uint>{fake->shown[0].id});
        s.view(readyView());
        settle();
        QCOMPARE(fake->closed.size(), 2);
        QCOMPARE(s.window.tray()->pendingRequests(), 0);
        QCOMPARE(s.window.tray()->icon()->toolTip(), QStringLiteral("VEX Storage — личное хранилище"));
    }

    void withoutANotificationServiceTheTrayShowsTheMessage() {
        Shell s;
        s.window.notifier()->setBus(busConnection(QStringLiteral("program")));  // nobody serves notifications
        QList<QStringList> fallback;
        s.window.notifier()->setFallback(
            [&](const QString& title, const QString& text) { fallback.append({title, text}); });
        s.view(readyView());
        s.window.hide();
        s.view(withRequests({request("r1", "phone-1", "<i>Bob</i>")}));
        // Polled, because the failure of the D-Bus call comes back asynchronously.
        QTRY_COMPARE(fallback.size(), 1);
        // The fallback gets the name unescaped, unlike the body sent over the bus.
        QCOMPARE(fallback[0], (QStringList{QStringLiteral("Запрос доступа"),
                                           QStringLiteral("<i>Bob</i> просит доступ к хранилищу")}));
    }

    void hiddenStartStaysInTheTrayOnlyWhenSetUp_data() {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("systemTray");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("minimized");
        QTest::newRow("set up: tray only") << int(StorageUiPhase::ready) << true << false << false;
        // Qt counts a minimised window as visible, hence true in both columns.
        QTest::newRow("set up, no system tray: minimised") << int(StorageUiPhase::ready) << false << true << true;
        QTest::newRow("not set up: the wizard shows") << int(StorageUiPhase::onboarding) << true << true << false;
        QTest::newRow("error: shows") << int(StorageUiPhase::error) << true << true << false;
    }
    void hiddenStartStaysInTheTrayOnlyWhenSetUp() {
        QFETCH(int, phase);
        QFETCH(bool, systemTray);
        QFETCH(bool, visible);
        QFETCH(bool, minimized);
        Shell s(/*startHidden=*/true, systemTray);
        QVERIFY(!s.window.isVisible());
        NodeView loading;
        s.view(loading);  // the phase is not known yet
        QVERIFY(!s.window.isVisible());
        NodeView v = readyView();
        v.snapshot.phase = StorageUiPhase(phase);
        s.view(v);
        QCOMPARE(s.window.isVisible(), visible);
        QCOMPARE(s.window.isMinimized(), minimized);
        // The tray controller must exist in both ready rows, even in the one without a system
        // tray.
        if (phase == int(StorageUiPhase::ready)) QVERIFY(s.window.tray());
        // Later views leave the window where the user put it.
        s.window.showWindow();
        // The same view that decided the hidden start comes again; in the first row it would hide
        // the window if that decision were taken more than once.
        s.view(v);
        QVERIFY(s.window.isVisible());
    }

    void startAtLoginSwitchWritesAndRemovesTheEntry() {
        const QString path = _config.path() + QStringLiteral("/autostart/vex-storage.desktop");
        QCOMPARE(autostart::entryPath(), path);
        Shell s;
        s.view(readyView());
        s.window.openSettings();
        auto* settings = s.window.findChild<SettingsScreen*>();
        QVERIFY(settings);
        auto* sw = named<VexSwitch>(settings, QStringLiteral("Запускать при входе в систему"));
        QVERIFY(sw);
        QVERIFY(!sw->isChecked());
        sw->click();
        QTRY_VERIFY(QFile::exists(path));
        QVERIFY(sw->isChecked());
        QVERIFY(autostart::isEnabled());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // Matching up to the line break proves that nothing follows --hidden. The path is expected
        // unquoted, which holds while the test program's own path has no characters that need
        // quoting.
        QVERIFY(text.contains(QStringLiteral("Exec=") + QCoreApplication::applicationFilePath() +
                              QStringLiteral(" --hidden\n")));
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (!validator.isEmpty()) {
            QProcess check;
            check.start(validator, {path});
            QVERIFY(check.waitForFinished(10000));
            // The validator prints warnings even when it exits with 0, so its output must be empty
            // too.
            QCOMPARE(check.readAll() + check.readAllStandardError(), QByteArray());
            QCOMPARE(check.exitCode(), 0);
        }
        sw->click();
        QTRY_VERIFY(!QFile::exists(path));
        QVERIFY(!sw->isChecked());
    }

    void autostartEntry_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/vex-storage" << "Exec=/usr/bin/vex-storage --hidden";
        QTest::newRow("space") << "/opt/My Apps/vex-storage" << "Exec=\"/opt/My Apps/vex-storage\" --hidden";
        // A percent sign starts a field code in an Exec line, so a literal one is doubled.
        QTest::newRow("percent") << "/opt/100%/vex" << "Exec=\"/opt/100%%/vex\" --hidden";
        // Two layers of escaping: inside the quotes a quote or dollar gets a backslash, then the
        // desktop file's string rules double that backslash. The file therefore holds two
        // backslashes before each; the rest belong to the C++ literal.
        QTest::newRow("quote and dollar") << "/opt/a\"b$c/vex" << "Exec=\"/opt/a\\\\\"b\\\\$c/vex\" --hidden";
    }
    void autostartEntry() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // Compares whole lines, so an Exec line with anything extra does not pass.
        QVERIFY(autostart::entryText(program).split(u'\n').contains(exec));
    }

    void entryMarkedHiddenCountsAsOff() {
        // A false result is the success case for setEnabled, both here and when switching off
        // below.
        QVERIFY(!autostart::setEnabled(true, QStringLiteral("/usr/bin/vex-storage")));
        QFile f(autostart::entryPath());
        QVERIFY(f.open(QIODevice::Append));
        // In a desktop entry Hidden=true means "treat as deleted". The file still exists, so
        // isEnabled has to look at its content.
        f.write("Hidden=true\n");
        // Closed first so that the appended line is on disk when isEnabled reads the file.
        f.close();
        QVERIFY(!autostart::isEnabled());
        // Switching off needs no program path, and it removes the file even though the entry
        // already counted as off.
        QVERIFY(!autostart::setEnabled(false, {}));
        QVERIFY(!QFile::exists(autostart::entryPath()));
    }
};

VEX_GUI_TEST_MAIN("app_desktop_integration_test", AppDesktopIntegrationTest)
#include "app_desktop_integration_test.moc"
