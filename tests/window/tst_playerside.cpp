// What the player meets around the launch, on a real session against a
// loopback update server, tracker and seeder: the report for support with its
// Copy and Save, and the upload share while the game runs.
#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logfile.h"
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"
#include "window/reportdialog.h"
#include "window/torrentgamesync.h"

#include <QApplication>
#include <QClipboard>
#include <QCommandLinkButton>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

using testsupport::HttpFixture;
using testsupport::readFile;

namespace {
// Compared letter for letter, as the whole label in startToReady() and as the second line of the
// result in verifyGameFiles().
const QString kReady = QStringLiteral("Ready, Press Play button to begin!");
const QByteArray kGameScript = R"(#!/bin/sh
while [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
rm -f "$GAME_HOLD"
)";
} // namespace

// Runs the whole launcher against local servers and checks what the player sees around a launch.
// initTestCase() builds a payload, publishes it as a torrent and starts tracker, seeder and update
// server, which all tests share. Each test calls startToReady() for a window of its own, then acts
// on its buttons and compares the result with the window, the files on disk, the log or the
// libtorrent session. cleanup() drops the window and the settings but not the downloaded game, so
// a later test finds the files of an earlier one.
class TestPlayerSide : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void supportReport();
    void uploadWhilePlaying_data();
    void uploadWhilePlaying();
    void verifyGameFiles_data();
    void verifyGameFiles();

private:
    // The launcher's copy of the game, which tests may damage; seedRoot() holds the published
    // original they compare it with.
    QString gameData() const { return sandbox.filePath(QStringLiteral("data/game_data")); }
    QString seedRoot() const { return sandbox.filePath(QStringLiteral("seed")); }
    void startToReady(const QByteArray &extraGlobal);
    // Call only after startToReady(): the chain needs a launch sequence whose game sync is a
    // TorrentGameSync, and the cast gives null for another kind.
    TorrentClient *client() const
    {
        return qobject_cast<TorrentGameSync *>(window->launchSequence()->gameSync())->client();
    }
    // Asks the libtorrent session itself, so it shows the limit in force and not the stored
    // setting. The unit is bytes per second, and 0 means no limit.
    int uploadLimit() const
    {
        return client()->nativeSession()->get_settings().get_int(
            lt::settings_pack::upload_rate_limit);
    }
    // Looks at the first torrent only, and gives false while the session has none.
    bool torrentPaused() const
    {
        const auto torrents = client()->nativeSession()->get_torrents();
        return !torrents.empty() && (torrents.front().status().flags & lt::torrent_flags::paused);
    }

    // Declared first and so destroyed last, after the servers and the window that use files in it.
    QTemporaryDir sandbox;
    QByteArray published;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<HttpFixture> http;
    std::unique_ptr<MainWindow> window;
};

void TestPlayerSide::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    // Installed before a launcher starts, because supportReport() looks for a line logged during
    // the start.
    logfile::install();
    testsupport::isolateUserEnvironment(QStringLiteral("Report Game"));
    QVERIFY(testsupport::makePayload(seedRoot() + QStringLiteral("/linux"),
                                     {{QStringLiteral("data/level1.pak"), 300000}}));
    QFile game(seedRoot() + QStringLiteral("/linux/game"));
    QVERIFY(game.open(QIODevice::WriteOnly));
    game.write(kGameScript);
    // Closing flushes the script to disk. makeTorrent() hashes the folder next, so the script has
    // to be complete by then.
    game.close();
    // The tracker exists before the torrent, since its announce address goes into the torrent
    // file, but starts after it, since it needs the torrent's hashes.
    tracker = std::make_unique<testsupport::Tracker>();
    const testsupport::TorrentFile torrent = testsupport::makeTorrent(
        seedRoot() + QStringLiteral("/linux"),
        sandbox.filePath(QStringLiteral("published.torrent")), tracker->announceUrl());
    QVERIFY(!torrent.infoHash.isEmpty());
    published = readFile(torrent.path);
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    // The seeder gets the folder above linux, because the torrent carries linux as its own top
    // folder.
    QVERIFY2(seeder->start(torrent.path, seedRoot(), &error), qPrintable(error));
    http = std::make_unique<HttpFixture>();
    QVERIFY(http->listen());
    http->setReply(HttpFixture::reply(200, "UPDATE:" + published));
    // Set in the test's own environment, which the launcher's child processes inherit; that is how
    // the script learns the path.
    qputenv("GAME_HOLD", QFile::encodeName(sandbox.filePath(QStringLiteral("hold"))));
}

void TestPlayerSide::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
    http.reset();
}

void TestPlayerSide::cleanup()
{
    // The window goes first, so that settings written while it is torn down are cleared too.
    window.reset();
    QSettings().clear();
}

// extraGlobal lands at the end of the [global] section and must be whole lines, such as
// "upload_while_playing=64\n". A failed wait returns from this helper only, so each caller has to
// ask QTest::currentTestFailed() before it goes on.
void TestPlayerSide::startToReady(const QByteArray &extraGlobal)
{
    testsupport::setUpPaths(
        sandbox.path(), "[global]\nname=Report Game\nchannel=" + http->url("/channel/").toUtf8() +
                            "\nexecutable=linux/game\n" + extraGlobal);
    // No start-up mode is given here, unlike in the shell tests, so the window goes through a real
    // start.
    window = std::make_unique<MainWindow>(launcherContext(), qApp, nullptr);
    window->show();
    auto *label = window->findChild<QLabel *>(QStringLiteral("reportLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), kReady, 60000);
}

void TestPlayerSide::supportReport()
{
    startToReady(QByteArray());
    if (QTest::currentTestFailed())
        return;
    // The tracker has answered by the time a player opens the report.
    QTRY_VERIFY_WITH_TIMEOUT(client()->getSupportInfo().contains(QStringLiteral(" working\n")),
                             20000);

    // What support asks first beside the torrent's state: the release the
    // player runs and when it came.
    QFile sequence(QFileInfo(launcherContext().paths.gameTorrentFile()).absolutePath() +
                   QStringLiteral("/release_sequence"));
    // The file lies beside the game torrent; its 42 has to come back as "Release sequence: 42" in
    // the report.
    QVERIFY(sequence.open(QIODevice::WriteOnly));
    sequence.write("42\n");
    sequence.close();
    // A fixed moment in UTC with distinct fields, so that a slip of time zone or a swapped field
    // shows in the comparison at the end.
    const QDateTime updated(QDate(2026, 3, 14), QTime(15, 9, 26), Qt::UTC);
    {
        QFile torrent(launcherContext().paths.gameTorrentFile());
        QVERIFY(torrent.open(QIODevice::ReadWrite));
        // The file must be open for its time to be set. Nothing is written to it, and the block
        // closes it before the report reads the time.
        QVERIFY(torrent.setFileTime(updated, QFileDevice::FileModificationTime));
    }

    // A longer run, whose appendix of log lines makes the report taller than
    // the screen; the start's own lines stay in it.
    for (int i = 0; i < logfile::recentCount / 2; ++i)
        qDebug() << "TestPlayerSide::supportReport() a line of a long run" << i;

    // Copy, then Save… into a chosen file, then OK; the dialog stays open
    // after the first two, and it fits the screen.
    const QString saved = sandbox.filePath(QStringLiteral("saved/report.txt"));
    QDir().mkpath(QFileInfo(saved).absolutePath());
    // Worked through from the front, one press at a time. openAfter collects the presses that left
    // the dialog open, so it must end up as this list without its last entry.
    QStringList presses{QStringLiteral("copyButton"), QStringLiteral("saveButton"),
                        QStringLiteral("ok")};
    QStringList openAfter;
    QString shown;
    QString suggested;
    QRect frame;
    QSize size;
    bool scrolls = false;
    // A press may run a nested loop (Save's chooser); the next press waits
    // for it to come back.
    bool pressing = false;
    QTimer driver;
    connect(&driver, &QTimer::timeout, this, [&] {
        // Looked for first: while Save's chooser is open it is the active modal widget, in front
        // of the report.
        if (auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            if (!chooser->isVisible())
                return;
            // Read before the next lines replace it, as this is the name the launcher proposed.
            // value(0) gives an empty string if nothing is selected.
            suggested = chooser->selectedFiles().value(0);
            chooser->selectFile(saved);
            // Qt's widget-based chooser takes its result from the typed name, so the full path is
            // put there as well.
            if (auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(saved);
            // accept() is protected in QFileDialog but public in QDialog. The call through the
            // base class still reaches the override, as it is virtual.
            static_cast<QDialog *>(chooser)->accept();
            return;
        }
        auto *dialog = qobject_cast<ReportDialog *>(QApplication::activeModalWidget());
        if (pressing || !dialog || !dialog->isVisible() || presses.isEmpty())
            return;
        // An empty text marks the first look, so text and sizes are taken once, before a press can
        // change the dialog.
        if (shown.isEmpty()) {
            shown =
                dialog->findChild<QPlainTextEdit *>(QStringLiteral("reportText"))->toPlainText();
            frame = dialog->frameGeometry();
            size = dialog->size();
            // A maximum above 0 means that the text is longer than the visible part of the field.
            scrolls = dialog->findChild<QPlainTextEdit *>()->verticalScrollBar()->maximum() > 0;
        }
        const QString wanted = presses.takeFirst();
        QAbstractButton *button =
            wanted == QLatin1String("ok")
                ? dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)
                : dialog->findChild<QPushButton *>(wanted);
        // QFAIL returns from this lambda only, so the dialog is closed first; otherwise
        // showDebugInfo() would go on waiting.
        if (!button) {
            dialog->reject();
            QFAIL(qPrintable(QStringLiteral("no button ") + wanted));
        }
        // Pressed from a timer of its own: a timer's slot does not run again
        // while it is still running, and Save's chooser must be answered.
        pressing = true;
        // The locals of this tick are copied, since they are gone when the timer fires. The rest
        // are locals of the test and stay alive, because showDebugInfo() has not returned yet.
        QTimer::singleShot(0, button, [&, dialog, button, wanted] {
            button->click();
            if (dialog->isVisible())
                openAfter << wanted;
            pressing = false;
        });
    });
    driver.start(20);
    window->showDebugInfo();
    driver.stop();

    QVERIFY(presses.isEmpty());
    QCOMPARE(openAfter, (QStringList{QStringLiteral("copyButton"), QStringLiteral("saveButton")}));
    const QRect available = window->screen()->availableGeometry();
    // States the screen this test expects. The size limits below are four fifths of it: 1280 of
    // 1600 and 800 of 1000.
    QCOMPARE(available.size(), QSize(1600, 1000));
    QVERIFY2(available.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                       .arg(frame.x())
                                                       .arg(frame.y())
                                                       .arg(frame.width())
                                                       .arg(frame.height())));
    // The size without the window frame is checked here, whereas the check above takes the frame
    // into account.
    QVERIFY(size.width() <= 1280 && size.height() <= 800);
    const QString report = shown;
    QVERIFY(report.count(QLatin1Char('\n')) > logfile::recentCount);
    QVERIFY(scrolls);
    QCOMPARE(QGuiApplication::clipboard()->text(), report);
    QCOMPARE(QString::fromUtf8(readFile(saved)), report);
    QVERIFY2(QFileInfo(suggested).fileName() ==
                 QStringLiteral("launcher-report-%1.txt")
                     .arg(QDate::currentDate().toString(Qt::ISODate)),
             qPrintable(suggested));

    // The torrent client's report first, as it always was; the support
    // section after it.
    QVERIFY(report.startsWith(QStringLiteral("Host:\n===========================\n")));
    const QStringList lines = report.split(QLatin1Char('\n'));
    const int payloads = lines.indexOf(QStringLiteral("Payloads:"));
    const int support = lines.indexOf(QStringLiteral("Support:"));
    // indexOf() gives -1 for a missing line, so this also proves that the heading is there.
    QVERIFY(payloads > 0);
    // The torrent's ten lines, then its tracker's answer and the peers known.
    QCOMPARE(support, payloads + 2 + 10 + 2 + 1);
    QCOMPARE(lines.at(support - 1), QString());
    QCOMPARE(lines.at(support + 1), QStringLiteral("==========================="));
    const QString section = lines.mid(support).join(QLatin1Char('\n'));
    const QString channel = http->url("/channel/");
    // Whole lines are compared, so extra text before or after a value fails too.
    for (const QString &expected :
         {QStringLiteral("Launcher version: ") + identity::launcherVersion(),
          QStringLiteral("Game: Report Game"), QStringLiteral("Channel: ") + channel,
          QStringLiteral("Data directory: ") + gameData() + QLatin1Char('/'),
          QStringLiteral("Torrent: linux"), QStringLiteral("State: seeding"),
          tracker->announceUrl().prepend(QStringLiteral("Tracker: ")) + QStringLiteral(" working"),
          QStringLiteral("Files verified by: full check"),
          QStringLiteral("Operating system: ") + QSysInfo::prettyProductName(),
          QStringLiteral("Release sequence: 42")})
        QVERIFY2(lines.contains(expected), qPrintable(expected + QStringLiteral("\n") + section));
    for (const char *pattern : {"^Last update check: UPDATE at "
                                "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$",
                                "^Free space: \\d+ bytes \\(\\d+[KMGT]?i?B\\)$",
                                "^Peers: \\d+ connected, \\d+ of them seeds; \\d+ known$",
                                "^Log \\(last \\d+ lines\\):$"}) {
        // With the multiline option ^ and $ match at every line, so each pattern has to fit one
        // complete line of the section.
        const QRegularExpression re(QLatin1String(pattern), QRegularExpression::MultilineOption);
        QVERIFY2(re.match(section).hasMatch(), qPrintable(QLatin1String(pattern) + '\n' + section));
    }
    // Logged during the start, before the loop above added its lines. That loop adds only half of
    // recentCount, which leaves room for it.
    QVERIFY(
        section.contains(QStringLiteral(" debug: UpdateServer::checkUpdates() request started")));
    // Gives the rest of the first line that starts with the key, or an empty string, so that a
    // missing line fails its comparison.
    const auto line = [&](const QString &key) {
        for (const QString &candidate : lines)
            if (candidate.startsWith(key))
                return candidate.mid(key.size());
        return QString();
    };
    const QString kernel = line(QStringLiteral("Kernel: "));
    QVERIFY2(kernel.contains(QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char(' ')),
             qPrintable(kernel));
    QVERIFY2(line(QStringLiteral("Locale: ")).startsWith(QLocale::system().name()),
             qPrintable(section));
    // The colon belongs to the key: without it "Last update check" would match as well.
    const QString lastUpdate = line(QStringLiteral("Last update: "));
    QVERIFY2(lastUpdate.endsWith(QStringLiteral(" (game.torrent)")), qPrintable(lastUpdate));
    // The first word is the time stamp. QDateTime compares moments, so 17:09:26+02:00 would equal
    // the 15:09:26 UTC set above.
    QCOMPARE(QDateTime::fromString(lastUpdate.section(QLatin1Char(' '), 0, 0), Qt::ISODate),
             updated);
}

// The lower of the two limits holds during play: 64 from the key and 16 from the player give 16 *
// 1024 = 16384 bytes/s. Where only one is set, that one holds.
void TestPlayerSide::uploadWhilePlaying_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("playerLimit");  // KiB/s, 0: none
    QTest::addColumn<int>("whilePlaying"); // bytes/s
    QTest::addColumn<bool>("pausedWhilePlaying");

    QTest::newRow("no-key") << QByteArray() << 0 << 0 << false;
    QTest::newRow("no-key-player-limit") << QByteArray() << 16 << 16 * 1024 << false;
    QTest::newRow("limited") << QByteArray("upload_while_playing=64\n") << 0 << 64 * 1024 << false;
    QTest::newRow("player-stricter")
        << QByteArray("upload_while_playing=64\n") << 16 << 16 * 1024 << false;
    // A key of 0 pauses the torrent, since a session limit of 0 would mean no limit at all.
    QTest::newRow("paused") << QByteArray("upload_while_playing=0\n") << 0 << 0 << true;
}

void TestPlayerSide::uploadWhilePlaying()
{
    QFETCH(QByteArray, key);
    QFETCH(int, playerLimit);
    QFETCH(int, whilePlaying);
    QFETCH(bool, pausedWhilePlaying);

    // Stored before startToReady(), so the session starts with the limit already in place;
    // cleanup() removes it before the next row.
    if (playerLimit > 0) {
        QSettings user;
        user.setValue(QStringLiteral("bt/upload_limit_enabled"), true);
        user.setValue(QStringLiteral("bt/upload_limit_value"), playerLimit);
    }
    startToReady(key);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY(!torrentPaused());
    const int before = uploadLimit();
    QCOMPARE(before, playerLimit * 1024);

    auto *play = window->findChild<QPushButton *>(QStringLiteral("playButton"));
    QTest::mouseClick(play, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    // Read once, without polling, so the limit has to be in force by the time the window is
    // hidden. The pause is polled, as libtorrent reports it with a delay.
    QCOMPARE(uploadLimit(), whilePlaying);
    QTRY_COMPARE(torrentPaused(), pausedWhilePlaying);

    // The file only has to exist. The script then ends, and the window must come back.
    QFile(sandbox.filePath(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 10000);
    // The player's own settings are back, and so is seeding.
    QCOMPARE(uploadLimit(), before);
    QTRY_VERIFY(!torrentPaused());
}

void TestPlayerSide::verifyGameFiles_data()
{
    // The damage is 4096 bytes long, so an offset of 150000 touches bytes 150000 to 154095, well
    // inside the 300000-byte file.
    QTest::addColumn<qint64>("damageAt"); // in data/level1.pak; -1: none
    QTest::addColumn<QString>("found");
    QTest::addColumn<QString>("logged");

    QTest::newRow("intact") << qint64(-1) << QStringLiteral("All game files are intact")
                            << QStringLiteral("all game files are intact");
    QTest::newRow("one-file-damaged")
        << qint64(150000) << QStringLiteral("One damaged game file was repaired")
        << QStringLiteral("repaired \"linux/data/level1.pak\"");
}

void TestPlayerSide::verifyGameFiles()
{
    QFETCH(qint64, damageAt);
    QFETCH(QString, found);
    QFETCH(QString, logged);

    testsupport::LogCapture log;
    startToReady(QByteArray());
    if (QTest::currentTestFailed())
        return;
    const QString pak = QStringLiteral("/linux/data/level1.pak");
    // Taken from the seeder's folder, so the last comparison is with what was published and not
    // with an earlier download.
    const QByteArray original = readFile(seedRoot() + pak);
    if (damageAt >= 0) {
        // ReadWrite keeps the existing content, where WriteOnly would empty the file. Only the
        // bytes change, not the length.
        QFile file(gameData() + pak);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(damageAt));
        file.write(QByteArray(4096, 'X'));
        // Closed here so that the damage is on disk before the check reads the file.
        file.close();
    }

    auto *play = window->findChild<QPushButton *>(QStringLiteral("playButton"));
    auto *label = window->findChild<QLabel *>(QStringLiteral("reportLabel"));
    QVERIFY(play->isEnabled());
    auto *verify = window->findChild<QCommandLinkButton *>(QStringLiteral("verifyLinkButton"));
    QVERIFY(verify);
    // Sampled on every status the check shows: Play stays off until the end.
    bool enabledDuringCheck = false;
    const QString expected = found + QLatin1Char('\n') + kReady;
    const QMetaObject::Connection watch =
        connect(window->launchSequence(), &LaunchSequence::status, this, [&](const QString &text) {
            // The final text is left out, as Play may already be on again when it is shown.
            if (text != expected && play->isEnabled())
                enabledDuringCheck = true;
        });
    // click() runs directly connected slots before it returns, so Play must be off on the very
    // next line.
    verify->click();
    QVERIFY(!play->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), expected, 60000);
    // The lambda refers to locals of this test, so the connection must not outlive them.
    disconnect(watch);
    QVERIFY(!enabledDuringCheck);
    QVERIFY(play->isEnabled());
    QCOMPARE(readFile(gameData() + pak), original);
    QVERIFY2(log.contains(QStringLiteral("LaunchSequence::gameSyncVerified() ") + logged),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestPlayerSide)
#include "tst_playerside.moc"
