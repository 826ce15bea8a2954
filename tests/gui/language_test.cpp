// The window in English and in Russian: plural forms from the catalogs,
// dates and times for the language, a screen built in English, and the
// settings' language choice.
#include <QDate>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "test_registry.h"
#include "theme/format.h"
#include "theme/vex_components.h"
#include "ui/home_screen.h"
#include "ui/language.h"
#include "ui/settings_screen.h"
#include "ui/setup_wizard_screen.h"
#include "ui/storage_browser_screen.h"
#include "ui/vex_dialog.h"

using namespace vex;
using namespace vex::gui;
using namespace vex::gui::test;

namespace {

// Switches the texts for one test; back to Russian (as gui_tests starts) after it.
struct InLanguage {
    // Both calls are needed: setCurrentLanguage selects the language that code such as
    // formatTimestamp follows, and installTranslations loads the catalogs behind the translated
    // texts.
    explicit InLanguage(Language language) {
        setCurrentLanguage(language);
        QVERIFY(installTranslations(language));
    }
    // Being a destructor, this also runs when a failed QCOMPARE returns early, so one failure does
    // not leave later tests reading English.
    ~InLanguage() {
        setCurrentLanguage(Language::Russian);
        installTranslations(Language::Russian);
    }
};

}  // namespace

// Compares the same values in both languages. Tests start in Russian, which main installs, so the
// Russian result is taken first and the English one after an InLanguage object is created; its
// scope decides how long English lasts. The timestamps test switches by hand instead, and the
// settings tests use a temporary file or a stored value in memory, so the user's own choice is not
// touched.
class LanguageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installTheme(); }

    // Russian chooses among three forms by the last digits: 1, 21 and 101 take "устройство", 2 and
    // 22 take "устройства", and 0, 5, 11 and 25 take "устройств". The row for 11 guards the
    // exception to the last-digit rule. English has a singular for 1 alone, so 21 and 101 are
    // plural there.
    void plurals_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("russian");
        QTest::addColumn<QString>("english");
        QTest::newRow("0") << 0 << "0 устройств" << "0 devices";
        QTest::newRow("1") << 1 << "1 устройство" << "1 device";
        QTest::newRow("2") << 2 << "2 устройства" << "2 devices";
        QTest::newRow("5") << 5 << "5 устройств" << "5 devices";
        QTest::newRow("11") << 11 << "11 устройств" << "11 devices";
        QTest::newRow("21") << 21 << "21 устройство" << "21 devices";
        QTest::newRow("22") << 22 << "22 устройства" << "22 devices";
        QTest::newRow("25") << 25 << "25 устройств" << "25 devices";
        QTest::newRow("101") << 101 << "101 устройство" << "101 devices";
    }
    void plurals() {
        QFETCH(int, count);
        QFETCH(QString, russian);
        QFETCH(QString, english);
        QCOMPARE(HomeScreen::devicesText(count), russian);
        InLanguage en(Language::English);
        QCOMPARE(HomeScreen::devicesText(count), english);
    }

    // The home screen's devices tile tells a screen reader what its number counts.
    void devicesTileDescription() {
        HomeScreen screen;
        NodeView v = readyView();
        v.snapshot.peers = {peer("u1"), peer("u2")};
        screen.setView(v);
        // The lookup asks whether the tile is visible relative to the screen, so it works although
        // the screen itself is never shown.
        QAbstractButton* tile = named(&screen, QStringLiteral("Устройства"));
        QVERIFY(tile);
        QCOMPARE(tile->accessibleDescription(), QStringLiteral("2 устройства"));
    }

    void timestamps_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("russian");
        QTest::addColumn<QString>("english");
        // 1772701679 is 2026-03-05 09:07:59 UTC; 1798759800 is 2026-12-31 23:30:00 UTC.
        QTest::newRow("morning") << qint64(1772701679) << "05.03.2026 09:07" << "Mar 5, 2026 09:07";
        QTest::newRow("evening, two-digit day") << qint64(1798759800) << "31.12.2026 23:30" << "Dec 31, 2026 23:30";
        QTest::newRow("epoch") << qint64(0) << "01.01.1970 00:00" << "Jan 1, 1970 00:00";
    }
    void timestamps() {
        QFETCH(qint64, seconds);
        QFETCH(QString, russian);
        QFETCH(QString, english);
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", "UTC");
        const QString ru = QString::fromStdString(vex::gui::formatTimestamp(seconds));
        // Only the current language changes here, not the catalogs: formatTimestamp has to produce
        // the English form from that setting alone.
        setCurrentLanguage(Language::English);
        const QString en = QString::fromStdString(vex::gui::formatTimestamp(seconds));
        // Language and zone are both restored before the first comparison, since a failing
        // QCOMPARE leaves the slot at once.
        setCurrentLanguage(Language::Russian);
        if (saved.isNull()) qunsetenv("TZ");
        else qputenv("TZ", saved);
        QCOMPARE(ru, russian);
        QCOMPARE(en, english);
    }

    void dayLabels_data() {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("russian");
        QTest::addColumn<QString>("english");
        const QDate today(2026, 3, 5);
        QTest::newRow("today") << today << "Сегодня" << "Today";
        QTest::newRow("yesterday") << today.addDays(-1) << "Вчера" << "Yesterday";
        QTest::newRow("earlier") << QDate(2026, 2, 1) << "1 февраля 2026" << "February 1, 2026";
        // A date after today gets the full date, just like an older one; there is no word for
        // tomorrow.
        QTest::newRow("later") << QDate(2026, 12, 25) << "25 декабря 2026" << "December 25, 2026";
    }
    void dayLabels() {
        QFETCH(QDate, day);
        QFETCH(QString, russian);
        QFETCH(QString, english);
        // Must be the same date as in dayLabels_data, or the "today" and "yesterday" rows no
        // longer fit. It is passed in, so the result does not depend on the day the test runs.
        const QDate today(2026, 3, 5);
        QCOMPARE(storageDayLabel(day, today), russian);
        InLanguage en(Language::English);
        QCOMPARE(storageDayLabel(day, today), english);
    }

    // A screen made after the switch reads English throughout, Qt's own texts included.
    void englishScreen() {
        // Declared before the screens, so they are built in English and destroyed before the
        // language goes back to Russian.
        InLanguage en(Language::English);
        SetupWizardScreen wizard;
        wizard.resize(820, 760);
        wizard.show();
        QVERIFY(showsText(&wizard, QStringLiteral("Step 1 of 4")));
        QVERIFY(showsText(&wizard, QStringLiteral("Your personal storage")));
        QVERIFY(named(&wizard, QStringLiteral("Start")));
        QVERIFY(!showsText(&wizard, QStringLiteral("Шаг 1 из 4")));

        HomeScreen home;
        home.setView(readyView());
        QVERIFY(named(&home, QStringLiteral("Pair a phone")));
        QVERIFY(showsText(&home, QStringLiteral("Server running")));
        QVERIFY(unnamedControls(&home).isEmpty());

        // translate returns the source text when no installed catalog has it, so this shows that
        // Qt's Russian texts are no longer in effect.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    }
    void russianQtTexts() {
        // Qt's standard buttons in Russian too (the file dialogs' "Cancel").
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
    }

    void choiceStored() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("desktop.conf"));
        // The file does not exist yet, and a missing choice reads as "system".
        QCOMPARE(storedLanguageChoice(file), LanguageChoice::system);
        // Every round overwrites the same file, and nullopt means that no error was reported.
        // Ending on system shows that an explicit choice can be taken back.
        for (LanguageChoice c : {LanguageChoice::english, LanguageChoice::russian, LanguageChoice::system}) {
            QCOMPARE(storeLanguageChoice(c, file), std::nullopt);
            QCOMPARE(storedLanguageChoice(file), c);
        }
        QCOMPARE(languageOf(LanguageChoice::english), Language::English);
        QCOMPARE(languageOf(LanguageChoice::russian), Language::Russian);
        const QByteArray saved = qgetenv("LANGUAGE");
        // LANGUAGE is a colon-separated list in order of preference: the first entry decides, and
        // its region is ignored, so "en_GB:ru" gives English.
        qputenv("LANGUAGE", "en_GB:ru");
        QCOMPARE(languageOf(LanguageChoice::system), Language::English);
        qputenv("LANGUAGE", "ru_RU");
        QCOMPARE(languageOf(LanguageChoice::system), Language::Russian);
        if (saved.isNull()) qunsetenv("LANGUAGE");
        else qputenv("LANGUAGE", saved);
    }

    // "Язык": the mark follows what is stored; a change of language takes a restart, and the snack bar says so.
    void settingsChoice() {
        SettingsScreen screen;
        screen.resize(820, 760);
        LanguageChoice stored = LanguageChoice::system;
        std::optional<QString> failure;
        screen.setLanguageStore([&] { return stored; },
                                [&](LanguageChoice c) {
                                    // Stands in for the settings file. With failure set, it keeps
                                    // the old value and returns the text, as a failed save would.
                                    if (!failure) stored = c;
                                    return failure;
                                });
        screen.setView(readyView());
        screen.show();
        auto checked = [&](const char* name) {
            QAbstractButton* tile = named(&screen, QString::fromUtf8(name));
            return tile && tile->isChecked();
        };
        QVERIFY(checked("Как в системе"));
        QVERIFY(!checked("English"));

        // The click has to pass through the store: the setter changes stored, and the mark moves
        // to the new choice.
        QTest::mouseClick(named(&screen, QStringLiteral("English")), Qt::LeftButton);
        QCOMPARE(stored, LanguageChoice::english);
        QVERIFY(checked("English"));
        QVERIFY(!checked("Как в системе"));
        QCOMPARE(screen.snackBar()->text(), QStringLiteral("Язык сменится после перезапуска программы"));

        // Clears the restart message, so that the empty text checked below proves that the next
        // choice showed none.
        screen.snackBar()->showMessage({});
        // The stored value changes from English to Russian, but the program is already running in
        // Russian.
        screen.chooseLanguage(LanguageChoice::russian);  // the language in use: nothing to restart for
        QCOMPARE(stored, LanguageChoice::russian);
        QVERIFY(checked("Русский"));
        QCOMPARE(screen.snackBar()->text(), QString());

        failure = QStringLiteral("не удалось сохранить настройки окна");
        screen.chooseLanguage(LanguageChoice::english);
        // After a failed save the mark stays with the stored value and not with the requested one,
        // and the snack bar puts "Ошибка: " before the store's text.
        QCOMPARE(stored, LanguageChoice::russian);
        QVERIFY(checked("Русский"));
        QCOMPARE(screen.snackBar()->text(), QStringLiteral("Ошибка: не удалось сохранить настройки окна"));
    }
};

VEX_GUI_TEST_MAIN("language_test", LanguageTest)
#include "language_test.moc"
