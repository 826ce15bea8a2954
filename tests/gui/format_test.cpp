// formatBytes, formatTimestamp and peerFingerprint against their tables of cases.
#include <QTest>
#include <cstdlib>
#include <ctime>

#include "test_registry.h"
#include "theme/format.h"

using namespace vex::gui;

// Pins the exact strings the GUI shows for sizes, times and keys. QTest pairs a slot with the
// _data slot of the same name and runs it once per row; QFETCH picks columns by name and type, so
// a renamed or retyped column has to change in both. The time rows expect the Russian date form,
// which holds because main sets Russian before it runs the tests.
class FormatTest : public QObject {
    Q_OBJECT
private slots:
    void bytes_data() {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("negative") << qint64(-5) << "-5 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The unit is picked from the byte count before rounding: 1048575 is below 1048576, so it
        // stays in KB, and 1048575 / 1024 = 1023.999 rounds to 1024.0.
        QTest::newRow("1048575 carries up") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1.5 MB") << qint64(1572864) << "1.5 MB";
        QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.00 GB";
        QTest::newRow("2.25 GB") << qint64(2415919104) << "2.25 GB";
        // No larger unit takes over: 5 * 1024 = 5120 GB. The first factor is qint64 because the
        // product, 5497558138880, does not fit an int.
        QTest::newRow("5 TiB stays GB") << qint64(5) * 1024 * 1024 * 1024 * 1024 << "5120.00 GB";
    }
    void bytes() {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(formatBytes(count)), text);
    }

    void timestamp_data() {
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // 1772701679 is 2026-03-05 09:07:59 UTC; 1798759800 is 2026-12-31 23:30:00 UTC.
        QTest::newRow("utc, seconds dropped") << QByteArray("UTC") << qint64(1772701679) << "05.03.2026 09:07";
        QTest::newRow("moscow") << QByteArray("Europe/Moscow") << qint64(1772701679) << "05.03.2026 12:07";
        QTest::newRow("new york, before dst") << QByteArray("America/New_York") << qint64(1772701679) << "05.03.2026 04:07";
        // An offset of 5:30 moves the minutes too: 09:07 becomes 14:37.
        QTest::newRow("kolkata, half hour") << QByteArray("Asia/Kolkata") << qint64(1772701679) << "05.03.2026 14:37";
        QTest::newRow("moscow, next year") << QByteArray("Europe/Moscow") << qint64(1798759800) << "01.01.2027 02:30";
        QTest::newRow("new york, same day") << QByteArray("America/New_York") << qint64(1798759800) << "31.12.2026 18:30";
        QTest::newRow("epoch") << QByteArray("UTC") << qint64(0) << "01.01.1970 00:00";
    }
    void timestamp() {
        QFETCH(QByteArray, tz);
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", tz);
        const QString got = QString::fromStdString(vex::gui::formatTimestamp(seconds));
        // The zone goes back before QCOMPARE, which returns from the slot on a mismatch and would
        // leave this row's TZ to later tests. A null array means TZ was unset, as opposed to set
        // but empty.
        if (saved.isNull()) qunsetenv("TZ");
        else qputenv("TZ", saved);
        QCOMPARE(got, text);
    }

    void fingerprint_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("no colon: whole") << "abcdefghijklmnop" << "abcdefghijklmnop";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("trailing colon: empty") << "ed25519:" << "";
        QTest::newRow("10 characters") << "ed25519:0123456789" << "0123456789";
        // A piece of 10 characters is shown whole; from 11 on, its first 11 are followed by an
        // ellipsis.
        QTest::newRow("exactly 11") << "ed25519:0123456789A" << QString::fromUtf8("0123456789A\u2026");
        QTest::newRow("real key") << "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
                                  << QString::fromUtf8("11qYAYKxCrf\u2026");
        QTest::newRow("only second piece") << "a:0123:zzzzzzzzzzzzzzzz" << "0123";
        // Twelve Cyrillic letters take 24 bytes in UTF-8, so a cut after 11 bytes would split the
        // sixth letter.
        QTest::newRow("characters, not bytes") << QString::fromUtf8("x:ключключключ")
                                               << QString::fromUtf8("ключключклю\u2026");
    }
    void fingerprint() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(peerFingerprint(key.toStdString())), text);
    }
};

VEX_GUI_TEST_MAIN("format_test", FormatTest)
#include "format_test.moc"
