// The status line's numbers as a player reads them: sizes, times still to
// wait and the rate shown, in English and German.
#include "sync/transfertext.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// Typed as qint64 so that 3 * GiB, which is 3221225472, is computed in 64 bits, and so that a
// constant streamed into a row matches the qint64 column.
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

} // namespace

// Each test slot runs once per row of its _data slot. Expected texts are written out per language,
// so separators and unit words are both checked.
class TestTransferText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void size_data();
    void size();
    void duration_data();
    void duration();
    void rate_data();
    void rate();

private:
    // Loaded once and kept as a member, because the application only borrows an installed
    // translator and does not own it.
    QTranslator catalogue;
};

// Only loads the catalogue; duration() installs it for the German call alone. If loading fails
// here, QtTest runs none of the test slots.
void TestTransferText::initTestCase()
{
    QVERIFY(catalogue.load(QStringLiteral(":/i18n/velto_de.qm")));
}

void TestTransferText::size_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");

    QTest::newRow("nothing") << qint64(0) << "0 B"
                             << "0 B";
    QTest::newRow("below-a-KiB") << qint64(1023) << "1,023 B"
                                 << "1.023 B";
    QTest::newRow("one-KiB") << KiB << "1.0 KiB"
                             << "1,0 KiB";
    QTest::newRow("1.5-GiB") << GiB + GiB / 2 << "1.5 GiB"
                             << "1,5 GiB";
    QTest::newRow("1.1-GiB-rounds") << qint64(1.149 * GiB) << "1.1 GiB"
                                    << "1,1 GiB";
    // In tenths 9.96 would become 10.0, so the choice to drop the decimal must look at the rounded
    // value, not the raw one.
    QTest::newRow("tenths-end-at-ten") << qint64(9.96 * MiB) << "10 MiB"
                                       << "10 MiB";
    QTest::newRow("whole-above-ten") << qint64(512.4 * MiB) << "512 MiB"
                                     << "512 MiB";
    // 1048476 bytes are 1023.9 KiB, which would round to "1024 KiB"; the text must move on to the
    // next unit instead.
    QTest::newRow("1024-KiB-is-a-MiB") << MiB - 100 << "1.0 MiB"
                                       << "1,0 MiB";
    QTest::newRow("beyond-32-bit") << 3 * GiB << "3.0 GiB"
                                   << "3,0 GiB";
    // 2^50 bytes are 1024 TiB. No larger unit takes over, so the number grows and gets a group
    // separator.
    QTest::newRow("caps-at-TiB") << (qint64(1) << 50) << "1,024 TiB"
                                 << "1.024 TiB";
}

void TestTransferText::size()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, english);
    QFETCH(QString, german);
    // Both locales are spelled out, so the result does not depend on the machine's settings.
    QCOMPARE(readableSize(bytes, QLocale(QLocale::English, QLocale::UnitedStates)), english);
    QCOMPARE(readableSize(bytes, QLocale(QLocale::German, QLocale::Germany)), german);
}

void TestTransferText::duration_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german");

    QTest::newRow("seconds") << qint64(45) << "45 s"
                             << "45 s";
    QTest::newRow("a-minute") << qint64(60) << "1 min"
                              << "1 Min.";
    QTest::newRow("minutes-round") << qint64(12 * 60 + 31) << "13 min"
                                   << "13 Min.";
    // 3585 seconds are 59.75 minutes. Rounding has to come before the split into hours, or this
    // would read "60 min".
    QTest::newRow("rounds-up-to-an-hour") << qint64(59 * 60 + 45) << "1 h"
                                          << "1 Std.";
    QTest::newRow("hours-and-minutes") << qint64(2 * 3600 + 5 * 60) << "2 h 5 min"
                                       << "2 Std. 5 Min.";
    // Hours are not turned into days, and a zero minutes part is left out.
    QTest::newRow("days-in-hours") << qint64(30 * 3600) << "30 h"
                                   << "30 Std.";
    QTest::newRow("large-count") << qint64(1500 * 3600) << "1,500 h"
                                 << "1.500 Std.";
}

void TestTransferText::duration()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, english);
    QFETCH(QString, german);
    QCOMPARE(readableDuration(seconds, QLocale(QLocale::English, QLocale::UnitedStates)), english);
    QCoreApplication::installTranslator(&catalogue);
    const QString said = readableDuration(seconds, QLocale(QLocale::German, QLocale::Germany));
    // Removed before the comparison, since a failing QCOMPARE returns at once and would leave
    // German installed for the next row's English check.
    QCoreApplication::removeTranslator(&catalogue);
    QCOMPARE(said, german);
}

void TestTransferText::rate_data()
{
    // Samples of the session's received-bytes counter: milliseconds, bytes.
    QTest::addColumn<QList<qint64>>("samples");
    QTest::addColumn<qint64>("rate"); // -1: none told yet

    // The two samples span only 1000 ms, too short for a rate.
    QTest::newRow("none-before-two-seconds") << QList<qint64>{0, 0, 1000, 50 * KiB} << qint64(-1);
    // 3 MiB over 3000 ms gives 1 MiB per second.
    QTest::newRow("steady") << QList<qint64>{0, 0, 1000, MiB, 2000, 2 * MiB, 3000, 3 * MiB} << MiB;
    // The last second brought nothing; the window still sees the burst.
    QTest::newRow("burst-then-pause")
        << QList<qint64>{0,    0,        1000, 10 * MiB, 2000, 10 * MiB,
                         3000, 10 * MiB, 4000, 10 * MiB, 5000, 10 * MiB}
        << 2 * MiB;
    // A slow start falls out of the window once it is five seconds old.
    QTest::newRow("old-samples-leave") << QList<qint64>{0,     0,
                                                        5000,  5 * KiB,
                                                        6000,  5 * KiB + MiB,
                                                        8000,  5 * KiB + 3 * MiB,
                                                        10000, 5 * KiB + 5 * MiB}
                                       << MiB;
    // A new session's counter starts again from nothing.
    QTest::newRow("counter-restarts")
        << QList<qint64>{0, 0, 1000, 5 * MiB, 3000, 10 * MiB, 4000, KiB} << qint64(-1);
}

// Samples come flat, time then byte count, so the loop steps by two. The rate is read once, after
// the last sample, from a window new to each row.
void TestTransferText::rate()
{
    QFETCH(QList<qint64>, samples);
    QFETCH(qint64, rate);
    RateWindow window;
    for (int i = 0; i + 1 < samples.size(); i += 2)
        window.add(samples.at(i), samples.at(i + 1));
    QCOMPARE(window.rate(), rate);
}

// Supplies the application object that installTranslator() needs.
QTEST_MAIN(TestTransferText)
#include "tst_transfertext.moc"
