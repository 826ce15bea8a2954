// The root view: screen by phase, the tray once ready, the close button and the quit sequence.
#include <QMenu>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "app.h"
#include "close_policy.h"
#include "gui_test_support.h"
#include "test_registry.h"
#include <QLineEdit>

#include "fake_node_link.h"
#include "theme/vex_components.h"
#include "tray_controller.h"
#include "ui/detached_view.h"
#include "ui/error_view.h"
#include "ui/home_screen.h"
#include "ui/loading_view.h"
#include "ui/settings_screen.h"
#include "ui/setup_wizard_screen.h"
#include <QLabel>
#include <algorithm>

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

// Runs the real root window against FakeNodeLink and checks what it shows, what it asks of the
// link and when it asks the process to exit. Data enters as NodeView values emitted on the link's
// viewChanged signal; commands leave as strings in the link's calls list. A fake operation ends
// when the test calls answer() or emits a failure itself, so each step between request and reply
// can be inspected. Every test with a window builds its own Shell, so no window state passes from
// one test to another.
class AppTest : public QObject {
    Q_OBJECT

    // No node: the views come from the test, and calls are only recorded.
    struct Shell {
        // Declared before the window that holds a reference to it: members are destroyed in
        // reverse order, so the link is still alive while the window is torn down.
        FakeNodeLink bridge;
        StorageAppEntry window{bridge};
        // Empty means that the window has not asked to exit, which is distinct from a request with
        // code 0.
        std::optional<int> exitCode;
        bool trayAvailable = true;
        // The hooks go in before initDesktopWindow, so the window sees the test's versions from
        // its first step. exitApp stores the code instead of ending the test process, and
        // systemTrayAvailable reads the flag at each call, so a test can change it later.
        Shell() {
            window.exitApp = [this](int code) { exitCode = code; };
            window.systemTrayAvailable = [this] { return trayAvailable; };
            window.initDesktopWindow();
        }
        // Delivers a view as the link would, then runs the event loop once so that work the window
        // has queued is done before the caller checks the result.
        void view(const NodeView& v) {
            emit bridge.viewChanged(v);
            QCoreApplication::processEvents();
        }
    };

    // Sets the phase and leaves every other field at its default: no error message, no taken port,
    // reach and settings as NodeView defines them.
    static NodeView phase(StorageUiPhase p) {
        NodeView v;
        v.snapshot.phase = p;
        return v;
    }

private slots:
    void initTestCase() { installTheme(); }

    // The expected action travels as int, a type that Qt Test can store in a column and print on a
    // mismatch. With the setting off the answer is quit whether or not the tray exists; with it
    // on, the tray and then the desktop decide.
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
    // Checks the decision alone, without a window; the close tests below check that the window
    // acts on it.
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
        // No view has been emitted yet, so this is the screen the window starts with.
        QVERIFY(qobject_cast<LoadingView*>(s.window.currentPhaseScreen()));
        s.view(phase(StorageUiPhase::onboarding));
        QVERIFY(qobject_cast<SetupWizardScreen*>(s.window.currentPhaseScreen()));
        s.view(phase(StorageUiPhase::error));
        auto* error = qobject_cast<ErrorView*>(s.window.currentPhaseScreen());
        QVERIFY(error);
        // phase() leaves errorMessage empty, so the screen falls back to its general text.
        QCOMPARE(error->message(), QStringLiteral("Неизвестная ошибка"));
        s.view(readyView());
        QVERIFY(qobject_cast<HomeScreen*>(s.window.currentPhaseScreen()));
    }

    // Follows one window through three answers to the same close button: ignored during
    // onboarding, hidden once the tray exists, minimised when the desktop offers no tray. The
    // order matters, since the tray appears with the first ready view and stays.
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
        // Emitting the controller's signal stands for the click, so the test needs no real tray
        // icon on the desktop.
        emit s.window.tray()->showWindowRequested();
        QVERIFY(s.window.isVisible());

        // A desktop without a system tray: minimise, never hide for good.
        s.trayAvailable = false;
        // The tray object still exists here; just the desktop's answer has changed. The window
        // must therefore ask again at each close and not rely on what it learned when the tray was
        // made.
        s.window.close();
        QVERIFY(s.window.isVisible());
        QVERIFY(s.window.isMinimized());
        QVERIFY(!s.exitCode);
    }

    // The first two rows differ in whether a tray exists, which must not matter once the setting
    // is off. The third shows that a failed shutdown still ends the process, but with code 1.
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
        // Overrides the default, which is on; otherwise close() would be ignored or would hide the
        // window, and no shutdown would follow.
        v.snapshot.settings.minimizeToTray = false;
        s.view(v);
        s.window.close();
        QVERIFY(!s.exitCode);  // the process ends only once the node has shut down
        // The fake's shutdownGracefully only records the call, so the test has to send the end of
        // the shutdown. The error text is empty on success.
        emit s.bridge.shutdownFinished(ok, ok ? QString() : QStringLiteral("StateError: x"));
        // A missing exit code turns into -1, which matches no row, so a window that never asks to
        // exit fails here with a readable value.
        QCOMPARE(s.exitCode.value_or(-1), code);
    }

    void trayMenuFollowsTheServer() {
        Shell s;
        s.view(readyView());
        QMenu* menu = s.window.tray()->menu();
        // Reads the menu afresh at each call but through a pointer taken once, so the window has
        // to update the same menu in place. Separators become "-", which lets one list comparison
        // check texts, order and grouping.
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
        // A bare QWidget has no controls of its own, so the back button found next must come from
        // the window's frame around it.
        s.window.pushScreen(QStringLiteral("Устройства"), screen);
        QAbstractButton* back = named(&s.window, QStringLiteral("Назад"));
        QVERIFY(back);
        QTest::mouseClick(back, Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(qobject_cast<HomeScreen*>(s.window.currentPhaseScreen()));
        // Going back has to remove the arrow too, not just bring the home screen to the front.
        QVERIFY(!named(&s.window, QStringLiteral("Назад")));
    }

    // A stopped node replaced by one in this process: the window asks for it,
    // then hears and drives only the new link, on the screens already open.
    void aReplacedLinkIsTheOnlyOneHeardAndDriven() {
        FakeNodeLink here;  // outlives the window that speaks to it
        Shell s;
        NodeView stopped = readyView();
        // readyView() has the ready phase, yet the detached screen is expected: a stopped node
        // takes precedence over the phase in its last snapshot.
        stopped.reach = NodeReach::stopped;
        s.view(stopped);
        auto* detached = qobject_cast<DetachedView*>(s.window.currentPhaseScreen());
        QVERIFY(detached);
        // The spy is connected before the signal is sent, as it counts only what is emitted after
        // its creation.
        QSignalSpy asked(&s.window, &StorageAppEntry::startHereRequested);
        emit detached->startHereRequested();
        QCOMPARE(asked.count(), 1);

        s.window.useLink(here);
        // The fake sends no view by itself, so the test supplies the first one from the new link.
        // It moves the window from the detached screen to the home screen.
        emit here.viewChanged(readyView());
        QCoreApplication::processEvents();
        auto* home = qobject_cast<HomeScreen*>(s.window.currentPhaseScreen());
        QVERIFY(home);
        emit s.bridge.viewChanged(phase(StorageUiPhase::error));  // the old link is no longer heard
        QCoreApplication::processEvents();
        // Compares pointers, not types: the error phase from the old link must neither switch the
        // screen nor rebuild it.
        QCOMPARE(s.window.currentPhaseScreen(), home);
        emit home->toggleServerRequested();
        QCOMPARE(here.calls.last(), QStringLiteral("toggleServer"));
        // Together with the line above it shows that the command went to the new link instead of
        // to both.
        QVERIFY(!s.bridge.calls.contains(QStringLiteral("toggleServer")));
        emit s.bridge.callFailed(QStringLiteral("toggleServer"), QStringLiteral("старая ошибка"));
        // A late failure from the old link must stay silent; the same operation failing on the new
        // link is shown just below.
        QVERIFY(!s.window.snackBar()->isVisible());
        emit here.callFailed(QStringLiteral("toggleServer"), QStringLiteral("порт 7345 занят другой программой"));
        QCOMPARE(s.window.snackBar()->text(), QStringLiteral("Ошибка: порт 7345 занят другой программой"));
    }

    void failuresOfOnScreenActionsAreShownOnScreen() {
        Shell s;
        s.view(readyView());
        auto* home = qobject_cast<HomeScreen*>(s.window.currentPhaseScreen());
        emit home->toggleServerRequested();
        QCOMPARE(s.bridge.calls.last(), QStringLiteral("toggleServer"));
        // Failures reach the window through the link's callFailed signal. The completion passed
        // with the call is not run here, so the message cannot come from it.
        emit s.bridge.callFailed(QStringLiteral("toggleServer"), QStringLiteral("порт 7345 занят другой программой"));
        QVERIFY(s.window.snackBar()->isVisible());
        QCOMPARE(s.window.snackBar()->text(), QStringLiteral("Ошибка: порт 7345 занят другой программой"));
        // Above a pushed screen too.
        s.window.openActivity();
        // The second failure has another text than the first, so a message left over from the home
        // screen would not pass.
        emit s.bridge.callFailed(QStringLiteral("revokePeer"), QStringLiteral("устройство уже отключено"));
        QCOMPARE(s.window.snackBar()->text(), QStringLiteral("Ошибка: устройство уже отключено"));
        QVERIFY(s.window.snackBar()->isVisible());
    }

    // Walks through a taken port: the proposal, a refused change, a repeated view and finally a
    // different error, all on the same ErrorView, which has to be updated in place for the saved
    // pointer to stay valid.
    void errorScreenForATakenPortOffersAnotherPort() {
        Shell s;
        NodeView v = phase(StorageUiPhase::error);
        v.snapshot.errorMessage = "порт 7345 занят другой программой";
        v.snapshot.unavailablePort = 7345;
        s.view(v);
        auto* error = qobject_cast<ErrorView*>(s.window.currentPhaseScreen());
        QVERIFY(error);
        // The node's text starts in lower case and is shown as a sentence, so "порт 7345…" becomes
        // "Порт 7345…".
        QCOMPARE(error->message(), QStringLiteral("Порт 7345 занят другой программой"));
        auto* field = named<QLineEdit>(error, QStringLiteral("Порт HTTP"));
        QVERIFY(field);
        // The proposal is the taken port plus one: 7345 gives 7346.
        QCOMPARE(field->text(), QStringLiteral("7346"));
        named(error, QStringLiteral("Сменить порт"))->click();
        QCOMPARE(s.bridge.calls.last(), QStringLiteral("updatePort 7346"));
        // answer() runs the completion stored by updatePort and does nothing if there was none, so
        // the text checked next also proves that the screen passed one.
        s.bridge.answer(QStringLiteral("updatePort"), QStringLiteral("порт 7346 занят другой программой"));
        QVERIFY(showsText(error, QStringLiteral("Ошибка: порт 7346 занят другой программой")));
        // A later view of the same failure leaves what the person typed.
        field->setText(QStringLiteral("8080"));
        s.view(v);
        QCOMPARE(field->text(), QStringLiteral("8080"));
        // Another cause offers no port field.
        v.snapshot.unavailablePort.reset();
        v.snapshot.errorMessage = "нет прав на запись в папку «/srv/data»";
        s.view(v);
        // Looks the field up again instead of using the earlier pointer, since the screen is free
        // to delete it.
        QVERIFY(!named<QLineEdit>(error, QStringLiteral("Порт HTTP")));
        QCOMPARE(error->message(), QStringLiteral("Нет прав на запись в папку «/srv/data»"));
    }

    void errorScreenForMissingKeysImportsOrRecovers() {
        Shell s;
        NodeView v = phase(StorageUiPhase::error);
        v.snapshot.errorMessage = "в связке ключей нет ключей этой папки хранилища, а данные в ней есть";
        v.snapshot.keysUnavailable = true;
        s.view(v);
        auto* error = qobject_cast<ErrorView*>(s.window.currentPhaseScreen());
        QVERIFY(error);
        std::optional<QString> picked = QStringLiteral("/media/usb/keys.backup");
        // Replaces the file dialog, which would wait for a person. A request for writing is
        // answered as cancelled, so the import goes on only if the screen asks for a file to read.
        error->setBackupFilePicker([&picked](QWidget*, bool forWriting) {
            return forWriting ? std::nullopt : picked;
        });

        // Import: the file, then its passphrase once.
        named(error, QStringLiteral("Импортировать ключи…"))->click();
        auto* passphrase = named<QLineEdit>(error, QStringLiteral("Парольная фраза"));
        QVERIFY(passphrase);
        QCOMPARE(passphrase->echoMode(), QLineEdit::Password);
        // One entry is enough to open an existing backup; the repeat field belongs to making a new
        // one, as the settings test shows.
        QVERIFY(!named<QLineEdit>(error, QStringLiteral("Парольная фраза ещё раз")));
        QAbstractButton* importButton = named(error, QStringLiteral("Импортировать"));
        QVERIFY(!importButton->isEnabled());
        passphrase->setText(QStringLiteral("korova"));
        QVERIFY(importButton->isEnabled());
        importButton->click();
        // The file name appears in the recorded call, while the passphrase is kept apart in
        // lastSecret.
        QCOMPARE(s.bridge.calls.last(), QStringLiteral("importKeys /media/usb/keys.backup"));
        QCOMPARE(s.bridge.lastSecret, QStringLiteral("korova"));
        s.bridge.answer(QStringLiteral("importKeys"), QStringLiteral("неверная парольная фраза резервной копии ключей"));
        QVERIFY(showsText(error, QStringLiteral("Ошибка: неверная парольная фраза резервной копии ключей")));

        // Recovery asks first and says what is lost; "Отмена" does nothing.
        const int callsBefore = s.bridge.calls.size();
        named(error, QStringLiteral("Восстановить без ключей…"))->click();
        QVERIFY(named(error, QStringLiteral("Восстановить")));
        const QList<QLabel*> labels = error->findChildren<QLabel*>();
        // isVisibleTo(window) skips labels hidden inside the window, so a warning that exists but
        // is not displayed does not count.
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->isVisibleTo(l->window()) && l->text().contains(QStringLiteral("Будут потеряны подключения телефонов"));
        }));
        named(error, QStringLiteral("Отмена"))->click();
        QCoreApplication::processEvents();
        QCOMPARE(s.bridge.calls.size(), callsBefore);
        named(error, QStringLiteral("Восстановить без ключей…"))->click();
        named(error, QStringLiteral("Восстановить"))->click();
        QCOMPARE(s.bridge.calls.last(), QStringLiteral("recoverFolder"));
        // recoverFolder has been recorded but not answered, so the operation is still pending and
        // must not be started twice.
        QVERIFY(!named(error, QStringLiteral("Восстановить без ключей…"))->isEnabled());  // busy
        // The report callback was stored by the recoverFolder call, so it can be used only after
        // the button was clicked. The report comes first and the completion ends the operation.
        s.bridge.recoveryReported(QStringLiteral("Восстановлено объектов: 3 (60 B) для устройств: 2."));
        s.bridge.answer(QStringLiteral("recoverFolder"));
        // Searches the whole window, as the report need not be inside the error screen.
        QVERIFY(showsText(&s.window, QStringLiteral("Восстановлено объектов: 3 (60 B) для устройств: 2.")));

        // Another cause offers neither.
        v.snapshot.keysUnavailable = false;
        s.view(v);
        QVERIFY(!named(error, QStringLiteral("Импортировать ключи…")));
    }

    // Uses the settings screen by itself, with no window or link. The runner catches the change
    // the screen would send and never calls Done, so just the request is checked.
    void keyBackupFromTheSettingsAsksThePassphraseTwice() {
        SettingsScreen screen;
        std::optional<SettingsChange> asked;
        screen.setRunner([&asked](const SettingsChange& c, SettingsScreen::Done) { asked = c; });
        bool cancelled = true;
        // Captures the flag by reference, so the same picker first acts as a cancelled dialog and
        // later returns a path. It does so only for writing, which an export has to ask for.
        screen.setBackupFilePicker([&cancelled](QWidget*, bool forWriting) -> std::optional<QString> {
            if (cancelled || !forWriting) return std::nullopt;
            return QStringLiteral("/home/me/keys.backup");
        });
        screen.exportKeysAsked();  // the file chooser was cancelled: nothing asked
        QVERIFY(!named<QLineEdit>(&screen, QStringLiteral("Парольная фраза")));
        cancelled = false;
        screen.exportKeysAsked();
        auto* first = named<QLineEdit>(&screen, QStringLiteral("Парольная фраза"));
        auto* second = named<QLineEdit>(&screen, QStringLiteral("Парольная фраза ещё раз"));
        QVERIFY(first && second);
        QAbstractButton* save = named(&screen, QStringLiteral("Сохранить"));
        first->setText(QStringLiteral("one"));
        second->setText(QStringLiteral("two"));
        // "one" and "two" are both filled in, so it is the mismatch that blocks saving; making the
        // second "one" enables the button.
        QVERIFY(!save->isEnabled());
        QVERIFY(showsText(&screen, QStringLiteral("Фразы не совпадают")));
        second->setText(QStringLiteral("one"));
        QVERIFY(save->isEnabled());
        save->click();
        QVERIFY(asked);
        QCOMPARE(int(asked->op), int(SettingsChange::exportKeys));
        QCOMPARE(asked->text, QStringLiteral("/home/me/keys.backup"));
        QCOMPARE(asked->secret, QStringLiteral("one"));
    }

    void aHiddenWindowWantsNoViewsOfStoredBlobs() {
        Shell s;
        // The ready view creates the tray. Without it the close below would be ignored and the
        // window would stay visible.
        s.view(readyView());
        QVERIFY(s.bridge.viewsWanted);
        s.window.close();  // to the tray
        QVERIFY(!s.window.isVisible());
        // Hiding has to reach the link through setViewsWanted(false), and showing the window again
        // has to undo it.
        QVERIFY(!s.bridge.viewsWanted);
        s.window.showWindow();
        QVERIFY(s.bridge.viewsWanted);
    }

    void expiryAndDecisionsGoToTheLink() {
        Shell s;
        s.view(readyView());
        auto* home = qobject_cast<HomeScreen*>(s.window.currentPhaseScreen());
        emit home->codeExpired();
        emit home->approveRequested(QStringLiteral("r1"));
        emit home->denyRequested(QStringLiteral("r2"));
        // Compares the last three calls in order, so whatever the window asked of the link earlier
        // does not matter.
        QCOMPARE(s.bridge.calls.mid(s.bridge.calls.size() - 3),
                 (QStringList{"clearExpiredPairCode", "approvePairRequest r1", "denyPairRequest r2"}));
    }
};

VEX_GUI_TEST_MAIN("app_test", AppTest)
#include "app_test.moc"
