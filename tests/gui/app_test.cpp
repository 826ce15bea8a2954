// The root view: screen by phase, the tray once ready, the close button and the quit sequence.
#include <QMenu>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "app.h"
#include "close_policy.h"
#include "gui_test_support.h"
#include "service_bridge.h"
#include "tray_controller.h"
#include "ui/error_view.h"
#include "ui/home_screen.h"
#include "ui/loading_view.h"
#include "ui/setup_wizard_screen.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

class AppTest : public QObject {
    Q_OBJECT

    // The bridge is never started: the views come from the test, and calls go nowhere.
    struct Shell {
        ServiceBridge bridge{"/nonexistent/settings.json"};
        StorageAppEntry window{bridge};
        std::optional<int> exitCode;
        bool trayAvailable = true;
        Shell() {
            window.exitApp = [this](int code) { exitCode = code; };
            window.systemTrayAvailable = [this] { return trayAvailable; };
            window.initDesktopWindow();
        }
        void view(const NodeView& v) {
            emit bridge.viewChanged(v);
            QCoreApplication::processEvents();
        }
    };

    static NodeView phase(StorageUiPhase p) {
        NodeView v;
        v.snapshot.phase = p;
        return v;
    }

private slots:
    void initTestCase() { installTheme(); }

    void closePolicy_data() {
        QTest::addColumn<bool>("minimizeToTray");
        QTest::addColumn<bool>("trayExists");
        QTest::addColumn<bool>("systemTray");
        QTest::addColumn<int>("action");
        QTest::newRow("off: quit") << false << true << true << int(CloseAction::quit);
        QTest::newRow("off, before the tray: quit") << false << false << true << int(CloseAction::quit);
        QTest::newRow("on, before the tray: nothing") << true << false << true << int(CloseAction::ignore);
        QTest::newRow("on, with tray: hide") << true << true << true << int(CloseAction::hide);
        QTest::newRow("on, no system tray: minimise") << true << true << false << int(CloseAction::minimize);
    }
    void closePolicy() {
        QFETCH(bool, minimizeToTray);
        QFETCH(bool, trayExists);
        QFETCH(bool, systemTray);
        QFETCH(int, action);
        QCOMPARE(int(closeAction(minimizeToTray, trayExists, systemTray)), action);
    }

    void windowSettingsAndScreenByPhase() {
        Shell s;
        QCOMPARE(s.window.windowTitle(), QStringLiteral("VEX Storage"));
        QCOMPARE(s.window.size(), QSize(820, 760));
        QCOMPARE(s.window.minimumSize(), QSize(520, 620));
        QVERIFY(qobject_cast<LoadingView*>(s.window.currentPhaseScreen()));
        s.view(phase(StorageUiPhase::onboarding));
        QVERIFY(qobject_cast<SetupWizardScreen*>(s.window.currentPhaseScreen()));
        s.view(phase(StorageUiPhase::error));
        auto* error = qobject_cast<ErrorView*>(s.window.currentPhaseScreen());
        QVERIFY(error);
        QCOMPARE(error->message(), QStringLiteral("Неизвестная ошибка"));
        s.view(readyView());
        QVERIFY(qobject_cast<HomeScreen*>(s.window.currentPhaseScreen()));
    }

    void closeBeforeAndAfterTheTray() {
        Shell s;
        NodeView wizard = phase(StorageUiPhase::onboarding);  // minimizeToTray is on by default
        s.view(wizard);
        QVERIFY(!s.window.tray());
        s.window.close();
        QVERIFY(s.window.isVisible());  // no tray yet: the close button does nothing
        QVERIFY(!s.exitCode);

        s.view(readyView());
        QVERIFY(s.window.tray());
        s.window.close();
        QVERIFY(!s.window.isVisible());  // hidden to the tray
        QVERIFY(!s.exitCode);
        emit s.window.tray()->showWindowRequested();
        QVERIFY(s.window.isVisible());

        // A desktop without a system tray: minimise, never hide for good.
        s.trayAvailable = false;
        s.window.close();
        QVERIFY(s.window.isVisible());
        QVERIFY(s.window.isMinimized());
        QVERIFY(!s.exitCode);
    }

    void closeWithoutMinimizeToTrayQuitsAfterTheShutdown_data() {
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::newRow("before the tray") << false << true << 0;
        QTest::newRow("after the tray") << true << true << 0;
        QTest::newRow("shutdown failed") << true << false << 1;
    }
    void closeWithoutMinimizeToTrayQuitsAfterTheShutdown() {
        QFETCH(bool, ready);
        QFETCH(bool, ok);
        QFETCH(int, code);
        Shell s;
        NodeView v = ready ? readyView() : phase(StorageUiPhase::onboarding);
        v.snapshot.settings.minimizeToTray = false;
        s.view(v);
        s.window.close();
        QVERIFY(!s.exitCode);  // the process ends only once the node has shut down
        emit s.bridge.shutdownFinished(ok, ok ? QString() : QStringLiteral("StateError: x"));
        QCOMPARE(s.exitCode.value_or(-1), code);
    }

    void trayMenuFollowsTheServer() {
        Shell s;
        s.view(readyView());
        QMenu* menu = s.window.tray()->menu();
        auto labels = [menu] {
            QStringList out;
            for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
            return out;
        };
        QCOMPARE(labels(), (QStringList{"Показать окно", "Остановить сервер", "-", "Выход"}));
        NodeView stopped = readyView();
        stopped.snapshot.serverRunning = false;
        s.view(stopped);
        QCOMPARE(labels(), (QStringList{"Показать окно", "Запустить сервер", "-", "Выход"}));
        // The tray stays once created, whatever the phase.
        s.view(phase(StorageUiPhase::loading));
        QVERIFY(s.window.tray());
        QCOMPARE(s.window.tray()->icon()->toolTip(), QStringLiteral("VEX Storage — личное хранилище"));
    }

    void pushedScreenHasABackArrow() {
        Shell s;
        s.view(readyView());
        auto* screen = new QWidget;
        s.window.pushScreen(QStringLiteral("Устройства"), screen);
        QAbstractButton* back = named(&s.window, QStringLiteral("Назад"));
        QVERIFY(back);
        QTest::mouseClick(back, Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(qobject_cast<HomeScreen*>(s.window.currentPhaseScreen()));
        QVERIFY(!named(&s.window, QStringLiteral("Назад")));
    }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
