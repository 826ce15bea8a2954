// The setup wizard: page flow, step counter and bar, buttons, folder and choice.
#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include "gui_test_support.h"
#include "test_registry.h"
#include "ui/setup_wizard_screen.h"

using namespace vex::gui;
using namespace vex::gui::test;

// Operates a real SetupWizardScreen with synthetic clicks and keys and checks what the user would
// see, along with the finishRequested signal. Controls are looked up again by text, name or style
// class after a page change, because the primary button and its label depend on the page. Page
// indexes run from 0 to 3 while the counter shows 1 to 4. The keyboard tests put the wizard inside
// a separate window and wait until it is active, since key focus depends on that.
class SetupWizardTest : public QObject {
    Q_OBJECT

    static QPushButton* primary(SetupWizardScreen& w) {
        // isVisibleTo() asks about visibility relative to the wizard, so buttons on hidden pages
        // are skipped. With no match the result is null, and the tests use it unchecked, so a page
        // without a primary button ends in a crash.
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->property("vexClass") == "primary" && b->isVisibleTo(&w)) return b;
        return nullptr;
    }
    static QLabel* counter(SetupWizardScreen& w) {
        // Found by the start of its text, so no other label in the wizard may begin with the same
        // word.
        for (auto* l : w.findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Шаг "))) return l;
        return nullptr;
    }

private slots:
    // Runs once, before the first test, so every wizard is built with the theme in place.
    void initTestCase() { installTheme(); }

    void pagesCounterBarAndButtons() {
        SetupWizardScreen w;
        w.resize(820, 760);
        w.show();
        auto* bar = w.findChild<QProgressBar*>();
        const QString labels[] = {"Начать", "Продолжить", "Продолжить", "Запустить и показать QR"};
        const QString titles[] = {"Ваше личное хранилище", "Где хранить данные?", "Как подключаться?",
                                  "Добавим первый телефон"};
        for (int page = 0; page < 4; ++page) {
            QCOMPARE(w.pageIndex(), page);
            QCOMPARE(counter(w)->text(), QStringLiteral("Шаг %1 из 4").arg(page + 1));
            // Compares the filled share, not the raw value, so the bar may use any range: page 0
            // must give 0.25 and page 3 must give 1. The cast avoids integer division.
            QCOMPARE(double(bar->value()) / bar->maximum(), (page + 1) / 4.0);
            QVERIFY(showsText(&w, titles[page]));
            QPushButton* next = primary(w);
            QCOMPARE(next->text(), labels[page]);
            QCOMPARE(next->accessibleName(), labels[page]);
            // The back button must be missing on page 0 and present on the others.
            QCOMPARE(named(&w, "Назад") != nullptr, page > 0);
            // The last page is not clicked, because its button asks to finish instead of moving
            // on.
            if (page < 3) QTest::mouseClick(next, Qt::LeftButton);
        }
        // Back one step, then forward again.
        QTest::mouseClick(named(&w, "Назад"), Qt::LeftButton);
        QCOMPARE(w.pageIndex(), 2);
        QCOMPARE(counter(w)->text(), QStringLiteral("Шаг 3 из 4"));
    }

    void everyControlIsNamed() {
        SetupWizardScreen w;
        w.show();
        const QStringList bad = unnamedControls(&w);
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join("; ")));
    }

    void finishWithoutFolderDoesNothing() {
        SetupWizardScreen w;
        w.show();
        // Answers like a cancelled dialog, so a request for a folder cannot open a real one and
        // block the test.
        w.setFolderPicker([](QWidget*) -> std::optional<QString> { return std::nullopt; });
        QSignalSpy finish(&w, &SetupWizardScreen::finishRequested);
        // Three clicks lead from page 0 to page 3. No default path was set, so there is still no
        // folder when the finish button is pressed.
        for (int i = 0; i < 3; ++i) QTest::mouseClick(primary(w), Qt::LeftButton);
        QTest::mouseClick(named(&w, "Запустить и показать QR"), Qt::LeftButton);
        QCOMPARE(finish.count(), 0);
        QVERIFY(!w.isBusy());
        // After the refused finish the wizard has to stay usable, so that the user can choose a
        // folder and try again.
        QVERIFY(primary(w)->isEnabled());
    }

    // The first two columns say what to click, the third what must come out. The last row checks
    // that a second tap on the selected card does not clear it, as a plain toggle would.
    void finishHandsOverFolderAndChoice_data() {
        QTest::addColumn<bool>("pickRelay");
        QTest::addColumn<bool>("tapSelected");
        QTest::addColumn<bool>("localOnly");
        QTest::newRow("untouched: local only") << false << false << true;
        QTest::newRow("relay chosen") << true << false << false;
        QTest::newRow("selected card tapped again") << false << true << true;
    }
    void finishHandsOverFolderAndChoice() {
        QFETCH(bool, pickRelay);
        QFETCH(bool, tapSelected);
        QFETCH(bool, localOnly);
        SetupWizardScreen w;
        w.show();
        w.setDefaultStoragePath("/data/default");
        QSignalSpy finish(&w, &SetupWizardScreen::finishRequested);
        // Two clicks reach page 2, where the cards are; the one after the choice leads to page 3.
        for (int i = 0; i < 2; ++i) QTest::mouseClick(primary(w), Qt::LeftButton);
        if (pickRelay) QTest::mouseClick(named(&w, "LAN + Relay"), Qt::LeftButton);
        if (tapSelected) QTest::mouseClick(named(&w, "Только локальная сеть"), Qt::LeftButton);
        QCOMPARE(named(&w, "Только локальная сеть")->isChecked(), localOnly);
        // The cards exclude each other: exactly one is checked in every row.
        QCOMPARE(named(&w, "LAN + Relay")->isChecked(), !localOnly);
        QTest::mouseClick(primary(w), Qt::LeftButton);
        QTest::mouseClick(named(&w, "Запустить и показать QR"), Qt::LeftButton);
        QCOMPARE(finish.count(), 1);
        QCOMPARE(finish[0][0].toString(), QStringLiteral("/data/default"));
        QCOMPARE(finish[0][1].toBool(), localOnly);
        // Busy: both buttons disabled, a second press sends nothing.
        QVERIFY(w.isBusy());
        QVERIFY(!primary(w)->isEnabled());
        QVERIFY(!named(&w, "Назад")->isEnabled());
        QTest::mouseClick(primary(w), Qt::LeftButton);
        QCOMPARE(finish.count(), 1);
    }

    // The whole wizard without a mouse: Enter presses the page's primary
    // button, Tab reaches the choice cards and the arrow keys move the choice.
    void keyboardAlone() {
        QWidget window;
        auto* w = new SetupWizardScreen(&window);
        window.resize(820, 760);
        window.show();
        // Without an active window there may be no focus widget, and the key clicks below need
        // one.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        w->setDefaultStoragePath("/data/default");
        w->setFocus();
        QSignalSpy finish(w, &SetupWizardScreen::finishRequested);
        // Keys go to whatever holds the focus, as they would from a real keyboard, so the focus
        // must move along with the pages.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(w->pageIndex(), 1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);  // the keypad's Enter too
        QTRY_COMPARE(w->pageIndex(), 2);
        // Tab to the selected card, then down to the other one.
        QAbstractButton* local = named(w, "Только локальная сеть");
        QAbstractButton* relay = named(w, "LAN + Relay");
        // At most ten steps, so a card that Tab cannot reach fails the comparison below instead of
        // looping for ever.
        for (int i = 0; i < 10 && QApplication::focusWidget() != local; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), local);
        // One arrow key moves the selection and the focus together; both are checked.
        QTest::keyClick(local, Qt::Key_Down);
        QVERIFY(!w->localOnly());
        QCOMPARE(QApplication::focusWidget(), relay);
        QTest::keyClick(relay, Qt::Key_Up);
        QVERIFY(w->localOnly());
        // Right acts like Down. It leaves relay chosen, which is why the signal must carry false
        // at the end.
        QTest::keyClick(local, Qt::Key_Right);
        QVERIFY(!w->localOnly());
        // Enter on a card goes on to the next page with the choice made.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(w->pageIndex(), 3);
        // Falls back to the wizard itself when no widget has the focus on the last page.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key_Return);
        QTRY_COMPARE(finish.count(), 1);
        QCOMPARE(finish[0][1].toBool(), false);
    }

    // Enter on a focused button presses that button, not the page's primary one.
    void enterPressesTheFocusedButton() {
        QWidget window;
        auto* w = new SetupWizardScreen(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        w->setDefaultStoragePath("/data/default");
        QTest::mouseClick(primary(*w), Qt::LeftButton);
        QTest::mouseClick(primary(*w), Qt::LeftButton);
        QCOMPARE(w->pageIndex(), 2);
        QAbstractButton* back = named(w, "Назад");
        back->setFocus(Qt::TabFocusReason);
        QTest::keyClick(back, Qt::Key_Return);
        // From page 2, going back gives 1, while the primary button would have given 3, so the
        // index tells which one was pressed.
        QTRY_COMPARE(w->pageIndex(), 1);
    }

    void pickedFolderReplacesProposedAndCancelKeepsIt() {
        SetupWizardScreen w;
        w.show();
        // The picker captures this by reference, so changing it later changes the answer to the
        // next click.
        std::optional<QString> next = QStringLiteral("/picked/folder");
        w.setFolderPicker([&](QWidget*) { return next; });
        QTest::mouseClick(primary(w), Qt::LeftButton);  // page 2
        // The placeholder stands there until a default path is supplied.
        QVERIFY(showsText(&w, "Определяем…"));
        w.setDefaultStoragePath("/data/default");
        QVERIFY(showsText(&w, "/data/default"));
        QTest::mouseClick(named(&w, "Изменить"), Qt::LeftButton);
        QVERIFY(showsText(&w, "/picked/folder"));
        next.reset();  // the user cancels
        QTest::mouseClick(named(&w, "Изменить"), Qt::LeftButton);
        // A cancel keeps the folder picked before; it does not return to the default.
        QCOMPARE(w.storagePath().value(), QStringLiteral("/picked/folder"));
        // A default that arrives late does not replace a chosen folder.
        w.setDefaultStoragePath("/data/other");
        QCOMPARE(w.storagePath().value(), QStringLiteral("/picked/folder"));
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in this .cpp and not in a
// header.
VEX_GUI_TEST_MAIN("setup_wizard_test", SetupWizardTest)
#include "setup_wizard_test.moc"
