// The peers, activity, storage browser and settings screens, from hand-made
// values: derived labels, ordering, dialogs and the settings' busy state.
#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "gui_test_support.h"
#include "test_registry.h"
#include "theme/vex_components.h"
#include "ui/activity_screen.h"
#include "ui/elided_label.h"
#include "ui/peers_screen.h"
#include "ui/settings_screen.h"
#include "ui/storage_browser_screen.h"
#include "ui/vex_dialog.h"

// QTest::addColumn() and QFETCH pass values through QVariant, which needs this for AuditEntry. The
// macro has to stand outside any namespace and ahead of the first use of the type as a column.
Q_DECLARE_METATYPE(vex::AuditEntry)

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

namespace {

// All entries share one fixed time, so their subtitles can be compared as whole strings. That
// holds because initTestCase() sets the time zone to UTC. The defaults keep rows short: no user,
// no hash, size 0, no detail.
AuditEntry auditEntry(std::string op, std::string result, std::optional<std::string> user = {},
                 std::optional<std::string> hash = {}, std::int64_t size = 0, std::string detail = {}) {
    AuditEntry e;
    e.ts = 1772701620;  // 05.03.2026 09:07 UTC
    e.op = std::move(op);
    e.result = std::move(result);
    e.userUuid = std::move(user);
    e.hash = std::move(hash);
    e.size = size;
    e.detail = std::move(detail);
    return e;
}

// Fixes the user and the size, so tests vary just the hash and the two times. 2048 bytes read as
// "2.0 KB".
StoredBlobMetadata blob(const std::string& hash, std::int64_t createdAt, std::int64_t lastAccess) {
    return {"phone-1", hash, 2048, createdAt, lastAccess};
}

// Takes the day in local time, which initTestCase() makes UTC. The default of noon keeps the value
// well away from either midnight.
std::int64_t secondsAt(const QDate& d, int hour = 12) { return QDateTime(d, QTime(hour, 0)).toSecsSinceEpoch(); }

// Card lines are elided labels: compare their whole text.
bool cardShows(QWidget* root, const QString& text) {
    // isVisibleTo(root) asks whether the label would show if root did, so the answer does not
    // depend on root itself being on screen.
    for (auto* l : root->findChildren<ElidedLabel*>())
        if (l->isVisibleTo(root) && l->fullText() == text) return true;
    return false;
}

// Null when there is no dialog. It looks at neither visibility nor state, so a dialog that is
// closed but not yet deleted is found as well; folderChangeAsksFirst deletes its dialog between
// rounds for this reason.
VexDialog* openDialog(QWidget* parent) { return parent->findChild<VexDialog*>(); }

}  // namespace

// The screens get hand-made values and no node. Where a screen would call the node, the tests
// either spy on a signal or, for the settings, use the recording runner below and decide when and
// how a change ends.
class ScreensTest : public QObject {
    Q_OBJECT

    // A settings screen whose changes are recorded and finished by the test.
    struct Settings {
        // calls[i] and pending[i] belong to the same change. A test ends it with pending[i](text)
        // for a failure, or with {} or std::nullopt for success; until then the screen sees it as
        // running. The runner captures this, so a Settings must stay where it was built.
        SettingsScreen screen;
        std::vector<SettingsChange> calls;
        std::vector<SettingsScreen::Done> pending;
        explicit Settings(const NodeView& v = readyView()) {
            screen.setRunner([this](const SettingsChange& c, SettingsScreen::Done done) {
                calls.push_back(c);
                pending.push_back(std::move(done));
            });
            screen.setView(v);
            screen.resize(820, 760);
            screen.show();
        }
        // An empty string means that no message is showing, so comparing with "" checks that the
        // screen said nothing.
        QString snack() const { return screen.snackBar()->isVisible() ? screen.snackBar()->text() : QString(); }
    };

private slots:
    void initTestCase() {
        // Set before any test formats a time: the expected "05.03.2026 09:07" and the day headings
        // hold in UTC only.
        qputenv("TZ", "UTC");
        installTheme();
    }

    // The web page's address and certificate in the advanced settings, as the node reports them.
    void settingsShowTheWebPage() {
        // Shown texts must match a whole label, while absent ones are matched as prefixes. That
        // way "Отпечаток сертификата" also rules out the longer line that carries the fingerprint.
        struct Case {
            const char* name;
            std::optional<WebPageStatus> web;
            QStringList shown;   // label texts present and not hidden
            QStringList absent;  // label texts hidden or missing
        };
        WebPageStatus running{WebPageStatus::State::running, "0.0.0.0:7346", "https://192.168.1.20:7346/",
                              std::nullopt, true, "AB:CD:EF"};
        WebPageStatus local{WebPageStatus::State::running, "127.0.0.1:7346", "http://127.0.0.1:7346/",
                            std::nullopt, false, std::nullopt};
        WebPageStatus failed{WebPageStatus::State::failed, "127.0.0.1:7346", "http://127.0.0.1:7346/",
                             "порт 7346 занят другой программой", false, std::nullopt};
        const Case cases[] = {
            {"no surfaces", std::nullopt, {}, {"Веб-страница"}},
            {"https with its certificate", running,
             {"Веб-страница", "https://192.168.1.20:7346/", "Отпечаток сертификата (SHA-256): AB:CD:EF"}, {}},
            {"loopback without a certificate", local, {"http://127.0.0.1:7346/"}, {"Отпечаток сертификата"}},
            {"failed, in words", failed, {"порт 7346 занят другой программой"}, {"Отпечаток сертификата"}},
        };
        for (const Case& c : cases) {
            // A new view and screen for each case, so that nothing shown for one case can be left
            // over in the next.
            NodeView view = readyView();
            view.webPage = c.web;
            Settings s(view);
            QStringList texts;
            for (QLabel* label : s.screen.findChildren<QLabel*>())
                if (!label->isHidden() && label->parentWidget() && !label->parentWidget()->isHidden())
                    texts << label->text();
            for (const QString& t : c.shown) QVERIFY2(texts.contains(t), qPrintable(QString(c.name) + ": " + t));
            for (const QString& t : c.absent)
                for (const QString& shown : texts)
                    QVERIFY2(!shown.startsWith(t), qPrintable(QString(c.name) + ": " + shown));
        }
    }

    void auditLabels_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("icon");
        // Operations are matched without regard to case: "put" gets the label and icon that "PUT"
        // has in the quota row.
        QTest::newRow("put, lower case op") << "put" << "ok" << "Объект сохранён · успешно" << QColor("#388E3C") << "file_upload";
        // Results are matched with case: "OK" is not "ok", so it is shown as stored and in the
        // neutral colour, not the green of success.
        QTest::newRow("OK is not ok") << "GET" << "OK" << "Объект прочитан · OK" << QColor("#F4F7FB") << "file_download";
        QTest::newRow("delete") << "DELETE" << "integrity" << "Объект удалён · ошибка целостности" << QColor("#FF4D5E") << "delete";
        QTest::newRow("pair") << "PAIR" << "bad_code" << "Устройство подключено · неверный код" << QColor("#FF4D5E") << "phonelink_lock";
        QTest::newRow("pair request") << "pair_request" << "pending" << "Запрошен доступ · ожидает подтверждения" << QColor("#F4F7FB") << "phonelink_lock";
        // Having a label does not mean having the error colour. denied and pending stay neutral,
        // while integrity, bad_code and quota_exceeded are red.
        QTest::newRow("revoke") << "REVOKE" << "denied" << "Доступ отозван · отклонено" << QColor("#F4F7FB") << "link_off";
        QTest::newRow("quota") << "PUT" << "quota_exceeded" << "Объект сохранён · превышена квота" << QColor("#FF4D5E") << "file_upload";
        // An unknown operation keeps its spelling, as does an unknown result, and gets the general
        // history icon.
        QTest::newRow("unknown op kept as stored") << "Stat" << "weird" << "Stat · weird" << QColor("#F4F7FB") << "history";
    }
    void auditLabels() {
        QFETCH(QString, op);
        QFETCH(QString, result);
        QFETCH(QString, title);
        QFETCH(QColor, color);
        QFETCH(QString, icon);
        // The title is put together here from two functions, so a failure shows both halves in one
        // string.
        QCOMPARE(auditOperationLabel(op.toStdString()) + " · " + auditResultLabel(result.toStdString()), title);
        QCOMPARE(auditResultColor(result.toStdString()), color);
        QCOMPARE(auditIconName(op.toStdString()), icon);
    }

    void auditSubtitles_data() {
        QTest::addColumn<AuditEntry>("entry");
        QTest::addColumn<QString>("subtitle");
        const std::string h64(64, 'a');
        // 64 characters are cut to the first 12 and an ellipsis; 1536 / 1024 gives 1.5 KB.
        QTest::newRow("long hash cut at 12") << auditEntry("PUT", "ok", "u1", h64, 1536)
                                             << "05.03.2026 09:07 · устройство: u1 · hash: aaaaaaaaaaaa… · 1.5 KB";
        // Exactly 12 characters is the limit and gets no ellipsis. With no user the device part is
        // left out together with its separator.
        QTest::newRow("12 characters whole") << auditEntry("GET", "ok", {}, "abcdefabcdef", 10)
                                             << "05.03.2026 09:07 · hash: abcdefabcdef · 10 B";
        // A size of 0 leaves no trailing "0 B", and a hash shorter than 12 is shown as it is.
        QTest::newRow("size 0 omitted") << auditEntry("DELETE", "ok", "u1", "abc", 0) << "05.03.2026 09:07 · устройство: u1 · hash: abc";
        // With neither hash nor size, the detail follows the device directly.
        QTest::newRow("pairing: time, device, detail") << auditEntry("PAIR", "ok", "u1", {}, 0, "qr")
                                                       << "05.03.2026 09:07 · устройство: u1 · qr";
    }
    void auditSubtitles() {
        QFETCH(AuditEntry, entry);
        QFETCH(QString, subtitle);
        QCOMPARE(auditSubtitle(entry), subtitle);
    }

    void activityListsTheNewest200OrTheEmptyState() {
        ActivityScreen screen;
        screen.resize(820, 760);
        screen.show();
        // Nothing has been set yet: the empty state must be there from the start, not just after
        // an empty list.
        QVERIFY(showsText(&screen, "Операций пока нет"));
        QVERIFY(named(&screen, "Вернуться на главную"));
        std::vector<AuditEntry> many;
        for (int i = 0; i < 250; ++i) many.push_back(auditEntry("PUT", "ok", "u", std::to_string(i)));
        screen.setEntries(many);
        // 250 entries go in and the list stops at 200 rows.
        QCOMPARE(screen.rowCount(), 200);
        QVERIFY(!showsText(&screen, "Операций пока нет"));
        // Details a phone chose are shown, never interpreted.
        screen.setEntries({auditEntry("<b>x</b>", "ok")});
        // Starts as false, so a label that is not found fails the test just as one with the wrong
        // format does. The unknown operation is shown as stored, which puts the tags at the start
        // of the title. QLabel's default format would take them for markup.
        bool plain = false;
        for (QLabel* l : screen.findChildren<QLabel*>())
            if (l->text().startsWith("<b>x</b>")) plain = l->textFormat() == Qt::PlainText;
        QVERIFY(plain);
    }

    void dayLabels_data() {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("label");
        // The labels are relative to the fixed day passed in dayLabels(), 5 March 2026, and not to
        // the clock.
        QTest::newRow("today") << QDate(2026, 3, 5) << "Сегодня";
        QTest::newRow("yesterday") << QDate(2026, 3, 4) << "Вчера";
        // Words cover today and yesterday only. From two days back the date is written out,
        // without a leading zero and with the month in the genitive.
        QTest::newRow("two days ago") << QDate(2026, 3, 3) << "3 марта 2026";
        QTest::newRow("last year") << QDate(2025, 1, 31) << "31 января 2025";
        QTest::newRow("december") << QDate(2025, 12, 9) << "9 декабря 2025";
        // Tomorrow is one day away like yesterday, but has no word of its own, so the sign of the
        // difference matters.
        QTest::newRow("future") << QDate(2026, 3, 6) << "6 марта 2026";
    }
    void dayLabels() {
        QFETCH(QDate, day);
        QFETCH(QString, label);
        QCOMPARE(storageDayLabel(day, QDate(2026, 3, 5)), label);
    }

    void groupsFollowTheFirstObjectAndTheDayOfStorage() {
        const QDate today(2026, 3, 5);
        // The objects come in order of last access, newest first, while the time stored jumps
        // about. Object 1 was read today but stored in June, so grouping by access would give a
        // different result.
        const std::vector<StoredBlobMetadata> blobs = {
            blob(std::string(64, '1'), secondsAt(QDate(2025, 6, 1)), secondsAt(today, 11)),  // accessed a minute ago
            blob(std::string(64, '2'), secondsAt(today, 9), secondsAt(today, 10)),           // an hour ago
            blob(std::string(64, '3'), secondsAt(QDate(2026, 3, 4)), secondsAt(today, 8)),
            blob(std::string(64, '4'), secondsAt(QDate(2025, 6, 1)), secondsAt(today, 7)),
        };
        // Traced: object 1 opens "1 июня 2025", object 2 opens "Сегодня", object 3 opens "Вчера",
        // and object 4 joins the June group though two others were opened since. Groups keep the
        // order of their first object and are not sorted by date.
        const auto groups = groupByStorageDay(blobs, today);
        QCOMPARE(groups.size(), std::size_t(3));
        QCOMPARE(groups[0].label, QStringLiteral("1 июня 2025"));
        QCOMPARE(groups[0].blobs.size(), std::size_t(2));
        // Within a group the order of the input is kept, so object 4 comes after object 1.
        QCOMPARE(groups[0].blobs[1].hash, std::string(64, '4'));
        QCOMPARE(groups[1].label, QStringLiteral("Сегодня"));
        QCOMPARE(groups[2].label, QStringLiteral("Вчера"));
    }

    void browserShowsAtMost500ObjectsAsRows() {
        StorageBrowserScreen screen;
        screen.resize(820, 760);
        screen.show();
        QVERIFY(showsText(&screen, "Здесь пока пусто"));
        std::vector<StoredBlobMetadata> blobs;
        // One time for all 600 objects keeps them in a single day group, so exactly one heading is
        // added to the count.
        const std::int64_t now = QDateTime::currentSecsSinceEpoch();
        for (int i = 0; i < 600; ++i) blobs.push_back(blob(std::string(64, 'f'), now, now));
        screen.setBlobs(blobs);
        // Headings are rows of the model too, but do not count towards the limit: 600 objects give
        // 1 + 500 rows.
        QCOMPARE(screen.model()->rowCount(), 501);  // one heading, 500 objects
        const QModelIndex head = screen.model()->index(0);
        QCOMPARE(head.data().toString(), QStringLiteral("Сегодня"));
        const QModelIndex first = screen.model()->index(1);
        // The 64-character hash is cut to 12 and an ellipsis, as in the activity list.
        QCOMPARE(first.data().toString(), QStringLiteral("ffffffffffff…"));
        // Only the beginning is compared, because the time of access that follows is the current
        // one.
        QVERIFY(first.data(StoredBlobModel::SubtitleRole)
                    .toString()
                    .startsWith("Зашифрованный объект · устройство phone-1\nПоследний доступ: "));
        QCOMPARE(first.data(StoredBlobModel::SizeRole).toString(), QStringLiteral("2.0 KB"));
    }

    void peerCards() {
        PeersScreen screen;
        screen.resize(520, 620);
        screen.show();
        // Before the first view the screen already shows its empty state.
        QVERIFY(showsText(&screen, "Нет подключённых устройств"));
        NodeView v = readyView();
        PeerSummary unnamed = peer("user-without-name", "");
        // 400 wide letters would need far more than the 520 pixels of the window, so a label that
        // asked for its full width would show up in the last check.
        PeerSummary used = peer("u2", std::string(400, 'W'));  // a very long name
        used.usage = {1536, 1};
        used.lastAccess = 1772701620;
        v.snapshot.peers = {unnamed, used};
        screen.setView(v);
        // The unnamed peer has no usage set, and its card still shows a line with zeros. The other
        // peer's 1536 bytes read as 1.5 KB.
        QVERIFY(cardShows(&screen, "0 B · 0 файлов"));
        QVERIFY(cardShows(&screen, "1.5 KB · 1 файлов"));
        QVERIFY(cardShows(&screen, "Активность: 05.03.2026 09:07"));
        int activity = 0;
        // Each match adds 1. Two cards with a single such line means that a peer without a last
        // access has none, not one with an empty date.
        for (auto* l : screen.findChildren<ElidedLabel*>()) activity += l->fullText().startsWith("Активность");
        QCOMPARE(activity, 1);
        // With no name the ID serves as the title and is shown again in the ID line. These are two
        // labels with different texts, so both are looked for.
        QVERIFY(cardShows(&screen, "user-without-name"));  // its title
        QVERIFY(cardShows(&screen, "ID: user-without-name"));
        // The long name is elided; the screen still fits the smallest window.
        QVERIFY(screen.minimumSizeHint().width() <= 520);
    }

    void revokeDialog_data() {
        QTest::addColumn<int>("action");  // 0 cancel, 1 confirm, 2 wipe and confirm, 3 wipe and cancel
        QTest::addColumn<int>("revokes");
        QTest::addColumn<bool>("wipe");
        QTest::newRow("cancelled") << 0 << 0 << false;
        // Ticking the box must do nothing by itself: it counts only once the dialog is confirmed.
        QTest::newRow("cancelled with the box ticked") << 3 << 0 << false;
        QTest::newRow("confirmed") << 1 << 1 << false;
        QTest::newRow("confirmed with wipe") << 2 << 1 << true;
    }
    void revokeDialog() {
        QFETCH(int, action);
        QFETCH(int, revokes);
        QFETCH(bool, wipe);
        PeersScreen screen;
        NodeView v = readyView();
        // No name, so the question has to quote the ID.
        v.snapshot.peers = {peer("user-1", "")};
        screen.setView(v);
        screen.show();
        QSignalSpy revoke(&screen, &PeersScreen::revokeRequested);
        QTest::mouseClick(named(&screen, "Отключить устройство"), Qt::LeftButton);
        VexDialog* d = openDialog(&screen);
        QVERIFY(d && d->isVisible());
        QVERIFY(showsText(d, "Устройство «user-1» потеряет доступ."));
        // Actions 2 and 3 tick the box first, then 1 and 2 confirm while 0 and 3 cancel.
        if (action >= 2) named<QCheckBox>(d, "Удалить зашифрованные объекты устройства")->click();
        named(d, action == 1 || action == 2 ? "Отозвать" : "Отмена")->click();
        QCOMPARE(revoke.count(), revokes);
        // Without a signal there are no arguments to read. With one, they are the user's ID and
        // whether to wipe the stored objects.
        if (revokes) {
            QCOMPARE(revoke[0][0].toString(), QStringLiteral("user-1"));
            QCOMPARE(revoke[0][1].toBool(), wipe);
        }
    }

    void portInput_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("runs");
        const QString bad = "Порт должен быть 1024–65535";
        // Just outside the range at the top is 65536; 80 lies below 1024. Neither may reach the
        // runner, so the refusal comes from the screen itself.
        QTest::newRow("80") << "80" << bad << 0;
        QTest::newRow("65536") << "65536" << bad << 0;
        // Digits followed by a letter are refused as a whole and not read as 80.
        QTest::newRow("letters") << "80a" << bad << 0;
        QTest::newRow("empty") << "" << bad << 0;
        // The spaces are trimmed, and the result is the port already in use: no change is started
        // and nothing is said.
        QTest::newRow("the current port") << " 7345 " << "" << 0;
        // A leading plus is accepted and dropped, so 8080 is what the change and the message
        // carry.
        QTest::newRow("a new port") << "+8080" << "Порт обновлён: 8080" << 1;
    }
    void portInput() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(int, runs);
        Settings s;
        auto* field = named<QLineEdit>(&s.screen, "Порт HTTP");
        // named() must find nothing while the section is collapsed, so the field is looked up
        // again once it is open.
        QVERIFY(!field);  // inside the collapsed advanced section
        named(&s.screen, "Расширенные настройки")->click();
        field = named<QLineEdit>(&s.screen, "Порт HTTP");
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("7345"));
        field->setText(text);
        named(&s.screen, "Применить")->click();
        QCOMPARE(int(s.calls.size()), runs);
        // A valid port starts a change and the screen is busy until it ends. The success message
        // may come only then, so pending[0] is finished before the message is compared; refused
        // input has its message at once.
        if (runs) {
            QCOMPARE(s.calls[0].op, SettingsChange::updatePort);
            QCOMPARE(s.calls[0].port, 8080);
            QVERIFY(s.screen.isBusy());
            s.pending[0]({});
        }
        QCOMPARE(s.snack(), message);
    }

    void pinDialog_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        // The dialog limits nothing but the length, at 12. Seven digits or letters go out as
        // typed, and the refusal comes from the one who carries out the change.
        QTest::newRow("7 digits") << "1234567" << "1234567";
        // The 13th character, the final 3, does not get into the field.
        QTest::newRow("13 digits are cut to 12") << "1234567890123" << "123456789012";
        QTest::newRow("letters") << "abcdefgh" << "abcdefgh";
    }
    void pinDialog() {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        Settings s;
        named(&s.screen, "Задать")->click();
        VexDialog* d = openDialog(&s.screen);
        QVERIFY(d);
        auto* field = named<QLineEdit>(d, "8–12 цифр");
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        // Typed key by key, as a user would, so the length limit and the counter are tested along
        // the way.
        QTest::keyClicks(field, typed);
        // The counter follows what is in the field, not what was typed: 7/12, then 12/12 for 13
        // keys, then 8/12.
        QVERIFY(showsText(d, QStringLiteral("%1/12").arg(sent.size())));
        named(d, "Сохранить")->click();
        QCOMPARE(s.calls.size(), std::size_t(1));
        QCOMPARE(s.calls[0].op, SettingsChange::setPairingPin);
        QCOMPARE(s.calls[0].text, sent);
        // The service refuses; the screen says so and stays usable.
        s.pending[0](QStringLiteral("ArgumentError: PIN должен содержать 8–12 цифр"));
        // A failure shows as "Ошибка: " and the text passed to Done, unchanged.
        QCOMPARE(s.snack(), QStringLiteral("Ошибка: ArgumentError: PIN должен содержать 8–12 цифр"));
        QVERIFY(!s.screen.isBusy());
    }

    void openPairingAsksFirst_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("cancelled") << false;
        QTest::newRow("confirmed") << true;
    }
    void openPairingAsksFirst() {
        QFETCH(bool, confirm);
        NodeView v = readyView();
        // With a PIN set, turning on open pairing gives up a protection, so the click must lead to
        // a question.
        v.snapshot.settings.pinEnabled = true;
        Settings s(v);
        auto* sw = named<VexSwitch>(&s.screen, "Разрешить вход без PIN и подтверждения");
        QTest::mouseClick(sw, Qt::LeftButton);
        // The click does not flip the switch. It keeps showing the saved setting until a view
        // brings a new one.
        QVERIFY(!sw->isChecked());
        VexDialog* d = openDialog(&s.screen);
        QVERIFY(d);
        QVERIFY(showsText(d, "Разрешить вход без подтверждения?"));
        named(d, confirm ? "OK" : "Отмена")->click();
        // Cancelling must not reach the runner at all; confirming does so once.
        QCOMPARE(s.calls.size(), std::size_t(confirm ? 1 : 0));
        if (confirm) QVERIFY(s.calls[0].op == SettingsChange::setOpenPairing && s.calls[0].flag);
        // Still off after a confirmation too: the change is left unfinished here and no new view
        // has come. The PIN is reported as set for the same reason.
        QVERIFY(!sw->isChecked());
        QVERIFY(showsText(&s.screen, "PIN включён"));
    }

    void busyWhileTheLocalOnlyChangeRuns() {
        Settings s;
        // The progress indicator must be absent at first, or finding it later would prove nothing.
        auto* progress = named<QWidget>(&s.screen, "Выполняется");
        QVERIFY(!progress);
        QTest::mouseClick(named(&s.screen, "Локальная сеть + Relay"), Qt::LeftButton);
        QCOMPARE(s.calls.size(), std::size_t(1));
        QCOMPARE(s.calls[0].op, SettingsChange::setLocalOnly);
        // The flag carries the new value of local-only, so choosing Relay sends false.
        QCOMPARE(s.calls[0].flag, false);
        QVERIFY(s.screen.isBusy());
        QVERIFY(named<QWidget>(&s.screen, "Выполняется"));
        // Clicks on the list are ignored until the change has finished.
        for (const char* name : {"Только локальная сеть", "Задать", "Сменить", "Расширенные настройки"})
            QTest::mouseClick(named(&s.screen, QString::fromUtf8(name)), Qt::LeftButton);
        // Together with the clicks above, this covers controls that would start a change, open a
        // dialog or expand a section. The next two checks show that none of them did either of the
        // first two.
        QTest::mouseClick(named(&s.screen, "Разрешить вход без PIN и подтверждения"), Qt::LeftButton);
        QCOMPARE(s.calls.size(), std::size_t(1));
        QVERIFY(!openDialog(&s.screen));
        // Success is reported without a new view. The end of the change alone has to unlock the
        // screen.
        s.pending[0]({});
        QVERIFY(!s.screen.isBusy());
        QVERIFY(!named<QWidget>(&s.screen, "Выполняется"));
        // The same click was ignored while the screen was busy, so the second call shows that the
        // list reacts again.
        QTest::mouseClick(named(&s.screen, "Только локальная сеть"), Qt::LeftButton);
        QCOMPARE(s.calls.size(), std::size_t(2));
    }

    void folderChangeAsksFirst() {
        Settings s;
        QString picked = "/tmp/new-folder";
        // Stands in for the system's folder chooser, which would block the test while waiting for
        // a user.
        s.screen.setFolderPicker([&](QWidget*) -> std::optional<QString> { return picked; });
        // Cancel first, then confirm, on the same screen: a cancelled question must not prevent
        // the next one.
        for (bool confirm : {false, true}) {
            named(&s.screen, "Сменить")->click();
            VexDialog* d = openDialog(&s.screen);
            QVERIFY(d);
            QVERIFY(showsText(d, "Сервер перезапустится с новой папкой.\nДанные в старой папке останутся на диске."));
            named(d, confirm ? "OK" : "Отмена")->click();
            // Deleted by hand so that openDialog() cannot find this closed dialog in the second
            // round.
            delete d;
        }
        // Two rounds but one call, so the cancelled one sent nothing.
        QCOMPARE(s.calls.size(), std::size_t(1));
        QCOMPARE(s.calls[0].op, SettingsChange::updateStoragePath);
        QCOMPARE(s.calls[0].text, picked);
        s.pending[0](QStringLiteral("IoError: permission denied"));
        QCOMPARE(s.snack(), QStringLiteral("Ошибка: IoError: permission denied"));
    }

    // "Где хранить": the S3 fields show only for S3; the check and the save
    // carry the form and the typed secret; the outcome is said in words; the
    // secret is masked, emptied once saved, and never filled from the view.
    void blobStoreSection() {
        // One screen goes through the whole story, so the indexes count on: changes 0 and 1 are
        // checks, 2 is the refused save, 3 the accepted save and 4 the save of the folder. A step
        // added in between moves all those after it.
        Settings s;
        QVERIFY(!named<QLineEdit>(&s.screen, "Адрес хранилища"));
        QVERIFY(!named(&s.screen, "Проверить подключение"));
        QVERIFY(!named(&s.screen, "Сохранить место хранения"));  // the folder is already the choice
        QVERIFY(named(&s.screen, "Папка на этом компьютере")->isChecked());

        // The S3 fields appear with this choice, so they are looked up only after it.
        QTest::mouseClick(named(&s.screen, "Объектное хранилище S3"), Qt::LeftButton);
        QVERIFY(named(&s.screen, "Объектное хранилище S3")->isChecked());
        QVERIFY(s.calls.empty());  // choosing stores nothing
        // The spaces around the address must be gone in the change, as the comparison below
        // expects.
        named<QLineEdit>(&s.screen, "Адрес хранилища")->setText(" https://s3.example.net ");
        named<QLineEdit>(&s.screen, "Регион")->setText("eu-central-1");
        named<QLineEdit>(&s.screen, "Корзина")->setText("vex-blobs");
        named<VexSwitch>(&s.screen, "Имя корзины в пути запроса")->click();  // on by default: now off
        named<QLineEdit>(&s.screen, "Идентификатор ключа доступа")->setText("AKID");
        // The pointer is kept for the whole test, so the field has to remain the same widget
        // through checks, saves and new views.
        auto* secret = named<QLineEdit>(&s.screen, "Секретный ключ");
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        QVERIFY(secret->inputMethodHints() & Qt::ImhSensitiveData);
        secret->setText("TOPSECRET");

        // A check does not lock the screen as a save does. It only disables its own button until
        // the answer is there.
        named(&s.screen, "Проверить подключение")->click();
        QCOMPARE(s.screen.blobStoreResult(), QStringLiteral("Проверяем подключение…"));
        QVERIFY(!named(&s.screen, "Проверить подключение")->isEnabled());  // one check at a time
        QVERIFY(!s.screen.isBusy());                                        // the rest stays usable
        QCOMPARE(s.calls.size(), std::size_t(1));
        // A copy, not a reference: calls grows with later changes and may move its elements. The
        // form it holds is used again below as the saved settings.
        const SettingsChange check = s.calls[0];
        QCOMPARE(check.op, SettingsChange::checkBlobStore);
        // The secret travels in the change's text and the other fields in blobStore, so the
        // blobStore put into the view below brings no secret back.
        QCOMPARE(check.text, QStringLiteral("TOPSECRET"));
        QVERIFY(check.blobStore.isS3());
        QCOMPARE(check.blobStore.endpoint, std::string("https://s3.example.net"));
        QCOMPARE(check.blobStore.region, std::string("eu-central-1"));
        QCOMPARE(check.blobStore.bucket, std::string("vex-blobs"));
        QCOMPARE(check.blobStore.pathStyle, false);
        QCOMPARE(check.blobStore.accessKeyId, std::string("AKID"));
        s.pending[0](QStringLiteral("хранилище s3.example.net:443 отказало: 403 SignatureDoesNotMatch"));
        QCOMPARE(s.screen.blobStoreResult(),
                 QStringLiteral("Нет подключения: хранилище s3.example.net:443 отказало: 403 SignatureDoesNotMatch"));
        // The answer has enabled the button again, so a second check can start, and its success
        // replaces the text of the failure.
        named(&s.screen, "Проверить подключение")->click();
        s.pending[1](std::nullopt);
        QCOMPARE(s.screen.blobStoreResult(), QStringLiteral("Подключение работает"));

        // A refused save: the reason stays readable in the section, the form as typed.
        const QString refusal = QStringLiteral(
            "в текущем хранилище (папка на этом компьютере) есть блобы; перенесите их командой vex-storage-node "
            "migrate-blobs --to s3://vex-blobs при остановленном узле");
        named(&s.screen, "Сохранить место хранения")->click();
        // Unlike the check, a save makes the whole screen busy until it ends.
        QVERIFY(s.screen.isBusy());
        QCOMPARE(s.calls[2].op, SettingsChange::saveBlobStore);
        QCOMPARE(s.calls[2].text, QStringLiteral("TOPSECRET"));
        QCOMPARE(s.calls[2].blobStore.bucket, std::string("vex-blobs"));
        s.pending[2](refusal);
        QVERIFY(!s.screen.isBusy());
        QCOMPARE(s.screen.blobStoreResult(), QStringLiteral("Не сохранено: ") + refusal);
        // After a refusal the secret stays, so the user can try again without typing it a second
        // time.
        QCOMPARE(secret->text(), QStringLiteral("TOPSECRET"));

        // Saved: the secret field is emptied and the next view fills the form from the settings.
        named(&s.screen, "Сохранить место хранения")->click();
        s.pending[3](std::nullopt);
        QCOMPARE(s.snack(), QStringLiteral("Место хранения сохранено"));
        // Emptied by the success itself, before any new view arrives.
        QCOMPARE(secret->text(), QString());
        NodeView saved = readyView();
        // Plays the node's part by sending back the form that was saved. The address comes back
        // without the spaces that were typed around it.
        saved.snapshot.settings.blobBackend = check.blobStore;
        s.screen.setView(saved);
        QCOMPARE(named<QLineEdit>(&s.screen, "Адрес хранилища")->text(), QStringLiteral("https://s3.example.net"));
        QCOMPARE(secret->text(), QString());
        QVERIFY(!secret->placeholderText().isEmpty());  // says an empty field keeps the saved key

        // Back to the folder: no S3 fields, a save of the folder.
        QTest::mouseClick(named(&s.screen, "Папка на этом компьютере"), Qt::LeftButton);
        QVERIFY(!named<QLineEdit>(&s.screen, "Адрес хранилища"));
        // The last result was about the bucket, so switching to the folder clears it.
        QVERIFY(s.screen.blobStoreResult().isEmpty());
        // The save button was missing at the start because the folder was the saved choice. Now S3
        // is saved and the folder differs from it, so the button is there.
        named(&s.screen, "Сохранить место хранения")->click();
        QCOMPARE(s.calls[4].op, SettingsChange::saveBlobStore);
        QVERIFY(!s.calls[4].blobStore.isS3());
        QVERIFY(unnamedControls(&s.screen).isEmpty());
    }

    // A view with S3 chosen opens the section on it, with the saved fields and an empty secret.
    void blobStoreSectionOpensOnTheSavedBucket() {
        NodeView v = readyView();
        // A reference into v, so the lines below change the view itself. Region and path style are
        // left alone to show their defaults in the form: us-east-1 and on.
        BlobBackendSettings& b = v.snapshot.settings.blobBackend;
        b.kind = BlobBackendSettings::kS3;
        b.endpoint = "http://127.0.0.1:7480";
        b.bucket = "vex";
        b.accessKeyId = "AKID";
        Settings s(v);
        QVERIFY(named(&s.screen, "Объектное хранилище S3")->isChecked());
        QCOMPARE(named<QLineEdit>(&s.screen, "Корзина")->text(), QStringLiteral("vex"));
        QCOMPARE(named<QLineEdit>(&s.screen, "Регион")->text(), QStringLiteral("us-east-1"));
        QVERIFY(named<VexSwitch>(&s.screen, "Имя корзины в пути запроса")->isChecked());
        // Nothing in the view can fill this field, even with an access key saved.
        QCOMPARE(named<QLineEdit>(&s.screen, "Секретный ключ")->text(), QString());
        // Views that follow keep what is being typed.
        named<QLineEdit>(&s.screen, "Корзина")->setText("other");
        // The same saved settings arrive again, as they would with any event of the node. They
        // must not overwrite the form while it is being edited; after a successful save, by
        // contrast, the next view does fill it.
        s.screen.setView(v);
        QCOMPARE(named<QLineEdit>(&s.screen, "Корзина")->text(), QStringLiteral("other"));
    }
};

VEX_GUI_TEST_MAIN("screens_test", ScreensTest)
#include "screens_test.moc"
