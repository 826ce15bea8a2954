// The home screen's states, rendered from hand-made views.
#include <QClipboard>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <optional>
#include <vector>

#include "gui_test_support.h"
#include "theme/format.h"
#include "test_registry.h"
#include "theme/vex_components.h"
#include "ui/home_screen.h"
#include "ui/pairing_dialog.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

// Feeds NodeView values to HomeScreen and checks the texts, buttons and signals that come out,
// with no node behind it. Most tests take readyView(), change a few snapshot fields and pass it to
// setView; after a further edit they call setView again. Controls are looked up by their Russian
// accessible names, so a reworded button breaks the lookup. Clicks are judged through QSignalSpy:
// the screen sends a request, and the next view brings the outcome. The pair code tests also
// depend on time, which they control through a replaced clock or the code's expiry.
class HomeScreenTest : public QObject {
    Q_OBJECT
private slots:
    // QTest calls this once before the first test. VexTheme is installed on qApp, so the
    // application has to exist by then; main creates it before it runs the class.
    void initTestCase() { installTheme(); }

    void stoppedServer() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        v.snapshot.serverRunning = false;
        home.setView(v);
        QVERIFY(showsText(&home, "Сервер остановлен"));
        // Only the first line of the status card: no reachability texts, no diagnostics.
        QVERIFY(!named(&home, "Диагностика"));
        QVERIFY(!showsText(&home, "Сейчас доступно в локальной сети."));
        QVERIFY(!named(&home, "Подключить телефон")->isEnabled());
        QVERIFY(!named(&home, "Показать QR для телефона")->isEnabled());
        // The progress counter follows the snapshot: 1 / 3 with the server stopped and no devices,
        // 2 / 3 once the server runs, 3 / 3 when a device is paired as well.
        QVERIFY(showsText(&home, "1 / 3"));

        QSignalSpy pair(&home, &HomeScreen::pairPhoneRequested);
        // The button is disabled at this point, so the click must not get through as a request.
        QTest::mouseClick(named(&home, "Подключить телефон"), Qt::LeftButton);
        QCOMPARE(pair.count(), 0);
    }

    void runningServer() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        v.snapshot.mdnsActive = true;
        home.setView(v);
        QVERIFY(showsText(&home, "Сервер запущен"));
        QVERIFY(showsText(&home, "Телефон сможет найти хранилище в вашей домашней сети."));
        QVERIFY(showsText(&home, "Сейчас доступно в локальной сети."));
        QVERIFY(showsText(&home, "2 / 3"));
        QVERIFY(showsText(&home, "Закончим настройку"));
        QVERIFY(showsText(&home, "Шаг 3 из 3 · Подключите телефон"));
        QVERIFY(named(&home, "Подключить телефон")->isEnabled());
        // The switch asks; the view does not flip it on its own.
        QSignalSpy toggle(&home, &HomeScreen::toggleServerRequested);
        // The switch shows the view's serverRunning. No new view follows the click, so it has to
        // stay checked although the request went out.
        auto* sw = home.findChild<VexSwitch*>();
        QTest::mouseClick(sw, Qt::LeftButton);
        QCOMPARE(toggle.count(), 1);
        QVERIFY(sw->isChecked());
        // The four app-bar buttons and three cards each open their screen.
        QSignalSpy browser(&home, &HomeScreen::storageBrowserRequested);
        QSignalSpy activity(&home, &HomeScreen::activityRequested);
        QSignalSpy settings(&home, &HomeScreen::settingsRequested);
        QSignalSpy peers(&home, &HomeScreen::peersRequested);
        // Pairs a control's accessible name with the signal it must raise. Seven controls share
        // four spies: the peers, browser and activity screens can each be reached from two places.
        const std::pair<const char*, QSignalSpy*> opens[] = {
            {"Содержимое хранилища", &browser}, {"Журнал операций", &activity}, {"Настройки", &settings},
            {"Сопряжённые пиры", &peers},       {"Устройства", &peers},         {"Хранилище", &browser},
            {"События", &activity}};
        for (const auto& [name, spy] : opens) {
            QAbstractButton* b = named(&home, QString::fromUtf8(name));
            QVERIFY2(b && b->isEnabled(), name);
            // A spy may already hold an earlier control's signal, so the count is compared with
            // its value just before the click and not with 1.
            const int before = spy->count();
            QTest::mouseClick(b, Qt::LeftButton);
            QVERIFY2(spy->count() == before + 1, name);
        }
        // Seven clicks gave one expected signal apiece; a total of exactly 7 shows that none of
        // them raised another of the four signals as well.
        QCOMPARE(browser.count() + activity.count() + settings.count() + peers.count(), 7);
    }

    // The store of the blobs out of reach: said in the status card, running
    // or not, and gone with the next view that no longer carries it.
    void blobStoreProblemShows() {
        HomeScreen home;
        home.show();
        const QString problem =
            QStringLiteral("хранилище S3 недоступно: нет связи с 127.0.0.1:7480: соединение отклонено");
        // One screen takes both views in turn, so the second pass also shows that the text
        // survives the change from running to stopped.
        for (bool running : {true, false}) {
            NodeView v = readyView();
            v.snapshot.serverRunning = running;
            v.snapshot.blobStoreProblem = problem.toStdString();
            home.setView(v);
            QVERIFY2(showsText(&home, problem), running ? "running" : "stopped");
        }
        home.setView(readyView());
        QVERIFY(!showsText(&home, problem));
    }

    void pairedDeviceAndUsage() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        v.snapshot.peers = {peer("phone-1")};
        // 1572864 bytes / 1048576 = 1.5, which the tile shows as "1.5 MB"; the second value, 12,
        // follows the dot unchanged.
        v.snapshot.usage = {1572864, 12};
        home.setView(v);
        QVERIFY(showsText(&home, "Хранилище готово"));
        QVERIFY(showsText(&home, "Добавить ещё одно устройство"));
        QVERIFY(showsText(&home, "Телефон подключён"));
        QVERIFY(showsText(&home, "3 / 3"));
        QVERIFY(showsText(&home, "1.5 MB · 12"));
        // The QR button belongs to first-time setup and goes away once a device is paired.
        QVERIFY(!named(&home, "Показать QR для телефона"));
    }

    // The flags column drives mDNS, relay and discovery together, so the two rows cover all of
    // them off and all of them on. An empty address list drops the LAN line altogether instead of
    // leaving it blank.
    void diagnostics_data() {
        QTest::addColumn<bool>("flags");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("text");
        QTest::newRow("no LAN address") << false << QStringList{}
                                        << "Порт: 7345\nmDNS: недоступен\nRelay: не настроен\nDiscovery: не настроен";
        QTest::newRow("v4 and v6, no brackets")
            << true << QStringList{"192.168.1.20", "fd00::1"}
            << "Порт: 7345\nmDNS: активен\nRelay: подключён\nDiscovery: зарегистрирован\n"
               "LAN: http://192.168.1.20:7345, http://fd00::1:7345";
    }
    void diagnostics() {
        QFETCH(bool, flags);
        QFETCH(QStringList, addresses);
        QFETCH(QString, text);
        std::vector<std::string> list;
        for (const auto& a : addresses) list.push_back(a.toStdString());
        NodeView v = readyView();
        // Relay needs two flags: relayActive alone means it is configured but has no contact, a
        // state with a test of its own below.
        v.snapshot.mdnsActive = v.snapshot.relayActive = v.snapshot.relayConnected = v.snapshot.discoveryRegistered =
            flags;
        // The text is checked twice: first as built directly by diagnosticsText, then as the
        // screen shows it after a click. A failure in the second part alone points to the way the
        // screen fills in the arguments.
        QCOMPARE(diagnosticsText(7345, flags, relayDiagnostics(v.snapshot), flags, list), text);

        HomeScreen home;
        home.show();
        // The addresses sit on the view itself, while the port and the flags come from its
        // snapshot.
        v.addresses = list;
        home.setView(v);
        QTest::mouseClick(named(&home, "Диагностика"), Qt::LeftButton);
        QVERIFY(showsText(&home, text));
    }

    void relayDownShowsItsReasonAndWhenItWasLastHeard() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        // Active without relayConnected is the "down" state: the status card gives the reason, and
        // the diagnostics use two lines, one for the reason and one for the last answer.
        v.snapshot.relayActive = true;
        v.snapshot.relayProblem = "реле не отвечает";
        v.snapshot.relayLastHeard = 1700000000;
        home.setView(v);
        QVERIFY(showsText(&home, "Удалённый доступ сейчас недоступен: реле не отвечает"));
        // The expected time goes through formatTimestamp too, so the comparison holds in whatever
        // time zone the machine uses.
        const QStringList expected{QStringLiteral("Relay: нет связи — реле не отвечает"),
                                   QStringLiteral("Relay: последний ответ ") +
                                       QString::fromStdString(vex::gui::formatTimestamp(1700000000))};
        QCOMPARE(relayDiagnostics(v.snapshot), expected);

        v.snapshot.relayConnected = true;
        v.snapshot.relayProblem.reset();
        home.setView(v);
        QVERIFY(showsText(&home, "Удалённый доступ тоже готов."));
        QVERIFY(!showsText(&home, "Удалённый доступ сейчас недоступен: реле не отвечает"));
    }

    void pendingRequestCard() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        // Whatever a phone calls itself is shown as it is, never as markup.
        v.snapshot.pendingRequests = {request("r2", "node-b", "<b>Pixel</b>"), request("r1", "node-a", "")};
        home.setView(v);
        QVERIFY(showsText(&home, "Запросы доступа"));
        QVERIFY(showsText(&home, "<b>Pixel</b>"));
        QVERIFY(showsText(&home, "node-a"));  // no name: the node id is the title
        for (QLabel* l : home.findChildren<QLabel*>()) {
            // A QLabel left at its default AutoText would take "<b>Pixel</b>" for rich text and
            // show a bold name; PlainText keeps the tags visible as characters.
            if (l->text().contains("Pixel")) QCOMPARE(l->textFormat(), Qt::PlainText);
        }
        QSignalSpy approve(&home, &HomeScreen::approveRequested);
        QSignalSpy deny(&home, &HomeScreen::denyRequested);
        const auto approves = visibleNamed<QAbstractButton>(&home, "Разрешить");
        const auto denies = visibleNamed<QAbstractButton>(&home, "Отклонить");
        QCOMPARE(approves.size(), 2);
        // Cards keep the order of pendingRequests: index 0 is r2 and index 1 is r1. Using
        // different rows for the two buttons shows that a button carries its own card's request
        // id.
        QTest::mouseClick(approves[0], Qt::LeftButton);
        QTest::mouseClick(denies[1], Qt::LeftButton);
        // value() yields an empty QVariant when no signal arrived, so a missing signal fails the
        // comparison instead of indexing past the end.
        QCOMPARE(approve.value(0).value(0).toString(), QStringLiteral("r2"));
        QCOMPARE(deny.value(0).value(0).toString(), QStringLiteral("r1"));
        // Gone from the next view: the cards go too.
        v.snapshot.pendingRequests.clear();
        home.setView(v);
        QVERIFY(!showsText(&home, "Запросы доступа"));
        QCOMPARE(visibleNamed<QAbstractButton>(&home, "Разрешить").size(), 0);
    }

    // The screen's one timer: a single shot at the code's expiry, never a tick.
    void theOnlyTimerIsASingleShotAtTheCodesExpiry() {
        HomeScreen home;
        home.show();
        std::int64_t now = 1'000'000;
        // The clock returns now by reference, so the test moves time on just by changing the
        // variable. It counts seconds.
        home.setClock([&] { return now; });
        std::vector<std::optional<std::int64_t>> armed;
        home.setExpiryTimer([&](std::optional<std::int64_t> inMs) { armed.push_back(inMs); });
        QSignalSpy expired(&home, &HomeScreen::codeExpired);
        QVERIFY(!home.findChildren<QTimer*>().isEmpty());  // the default one, replaced
        for (QTimer* t : home.findChildren<QTimer*>()) QVERIFY2(!t->isActive(), "a timer runs with no code shown");

        NodeView v = readyView();
        v.snapshot.activePairCode = vex::PairCode{"123456", std::string(43, 'a'), now + 300};
        home.setView(v);
        QVERIFY(named(&home, "Новый код"));
        // The expiry is 300 seconds ahead of the clock, so the delay is 300 * 1000 = 300000 ms.
        // Comparing the whole list also shows that it was armed once.
        QCOMPARE(armed, (std::vector<std::optional<std::int64_t>>{300'000}));
        home.setView(v);  // later views of the same code do not arm it again
        QCOMPARE(armed.size(), 1u);

        // The shot: the expiry second has come; the node has not dropped the code yet.
        now += 300;
        // Plays the part of the timer's shot. The snapshot still carries the code, yet the screen
        // must go back to offering pairing and report the expiry once.
        home.expireCode();
        QVERIFY(named(&home, "Подключить телефон"));
        QCOMPARE(expired.count(), 1);
        // The node drops it: the timer is disarmed.
        v.snapshot.activePairCode.reset();
        home.setView(v);
        QCOMPARE(armed.back(), std::nullopt);

        // A view that arrives with a code already past its expiry asks at once, after the view.
        v.snapshot.activePairCode = vex::PairCode{"654321", std::string(43, 'b'), now - 1};
        home.setView(v);
        // QTRY_COMPARE keeps the event loop running while it waits, so a signal that comes only
        // after setView has returned is still counted.
        QTRY_COMPARE(expired.count(), 2);
    }

    void theDefaultExpiryTimerFiresOnce() {
        HomeScreen home;
        home.show();
        // Uses the real clock and the built-in timer. The time is cut to whole seconds, so an
        // expiry of start + 1 lies at most one second ahead, well within the 2500 ms limit.
        const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count();
        QSignalSpy expired(&home, &HomeScreen::codeExpired);
        NodeView v = readyView();
        v.snapshot.activePairCode = vex::PairCode{"123456", std::string(43, 'a'), start + 1};
        home.setView(v);
        QTRY_COMPARE_WITH_TIMEOUT(expired.count(), 1, 2500);
        QVERIFY(named(&home, "Подключить телефон"));
        // Gives a repeating timer a chance to show itself: a second signal in these 300 ms would
        // raise the count to 2.
        QTest::qWait(300);
        QCOMPARE(expired.count(), 1);
        for (QTimer* t : home.findChildren<QTimer*>()) QVERIFY2(!t->isActive() || t->isSingleShot(), "a periodic timer");
    }

    void dialogOpensOnceAfterOnboarding() {
        HomeScreen home;
        home.show();
        QSignalSpy pair(&home, &HomeScreen::pairPhoneRequested);
        QSignalSpy taken(&home, &HomeScreen::pairingAfterOnboardingTaken);
        NodeView v = readyView();
        v.snapshot.showPairingAfterOnboarding = true;
        home.setView(v);
        QTRY_COMPARE(pair.count(), 1);
        // The screen also reports that it has acted on the flag, so that the flag's owner can
        // clear it.
        QCOMPARE(taken.count(), 1);
        home.setView(v);  // the flag may still be set in a later view
        // The first request was awaited with QTRY_COMPARE, so a wrong second one could come late
        // as well; the wait lets it arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(pair.count(), 1);
        // Opening the dialog.
        home.openPairingDialog();
        // The earlier signal was just a request, and nothing in this test is connected to it; the
        // dialog is there because openPairingDialog was called directly.
        QVERIFY(home.pairingDialog());
        QVERIFY(home.pairingDialog()->isVisible());
    }

    void copyRowsWithoutNode() {
        HomeScreen home;
        home.resize(820, 760);
        home.show();
        NodeView v;  // no node: every value is "—"
        v.snapshot.phase = StorageUiPhase::ready;
        home.setView(v);
        QGuiApplication::clipboard()->setText("before");
        QTest::mouseClick(named(&home, "Технические сведения"), Qt::LeftButton);
        const auto copies = visibleNamed<QAbstractButton>(&home, "Копировать");
        QCOMPARE(copies.size(), 3);
        // The three copy buttons share one accessible name, so they are told apart by position:
        // folder, fingerprint, key.
        const QString labels[] = {"Папка скопировано", "Fingerprint скопировано", "Ключ скопировано"};
        for (int i = 0; i < 3; ++i) {
            // The marker is put back for each row. Without it, the empty clipboard left by the
            // previous row would let a button that does nothing pass.
            QGuiApplication::clipboard()->setText("before");
            QTest::mouseClick(copies[i], Qt::LeftButton);
            // The placeholder dash is not copied; a row without a value puts empty text on the
            // clipboard, and the snack bar still confirms.
            QCOMPARE(QGuiApplication::clipboard()->text(), QString());
            QVERIFY(home.snackBar()->isVisible());
            QCOMPARE(home.snackBar()->text(), labels[i]);
        }
    }

    void everyControlIsNamed() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        v.snapshot.pendingRequests = {request("r1", "node-a", "Phone")};
        // The expiry is in Unix seconds and lies in the year 2096, so the real clock does not
        // treat the code as expired during the test.
        v.snapshot.activePairCode = vex::PairCode{"123456", std::string(43, 'a'), 4'000'000'000};
        v.qrPayload = "{}";
        v.manualPayload = "{\"manual\":1}";
        home.setView(v);
        home.openPairingDialog();
        // unnamedControls does not check visibility, so hidden buttons count too. The request, the
        // code and the open dialog are there to bring as many controls as possible into the
        // search.
        const QStringList bad = unnamedControls(&home);
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join("; ")));
    }

    void manualCodeFromTheDialogGoesToTheClipboard() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        v.snapshot.activePairCode = vex::PairCode{"123456", std::string(43, 'a'), 4'000'000'000};
        v.qrPayload = "{\"qr\":1}";
        v.manualPayload = "{\"manual\":1}";
        home.setView(v);
        home.openPairingDialog();
        // The lookup starts at the dialog, but the confirmation appears in the home screen's snack
        // bar.
        QTest::mouseClick(named(home.pairingDialog(), "Скопировать ручной код"), Qt::LeftButton);
        // The two payloads differ on purpose: copying the QR content by mistake would show up
        // here.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("{\"manual\":1}"));
        QCOMPARE(home.snackBar()->text(), QStringLiteral("Код подключения скопировано"));
        QVERIFY(home.snackBar()->isVisible());
    }

    void copyRowsWithNode() {
        HomeScreen home;
        home.show();
        NodeView v = readyView();
        home.setView(v);
        QTest::mouseClick(named(&home, "Технические сведения"), Qt::LeftButton);
        const auto copies = visibleNamed<QAbstractButton>(&home, "Копировать");
        // Index 2 is the key row. The clipboard gets the full key with its "ed25519:" prefix, not
        // a shortened form.
        QTest::mouseClick(copies[2], Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(*v.snapshot.storagePubkey));
    }
};

VEX_GUI_TEST_MAIN("home_screen_test", HomeScreenTest)
#include "home_screen_test.moc"
