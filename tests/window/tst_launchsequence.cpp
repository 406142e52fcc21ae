// The launch driven through its seams: a scripted update verdict and a
// scripted torrent, no session and no server.
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "support/catalogueprobe.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/gamesync.h"
#include "window/launchsequence.h"
#include "window/updatesource.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

// What ScriptedUpdates reports once its failures are used up: success without an update, success
// with one, or an error at every check.
enum class Verdict { Fresh, Updated, Unreachable };
// How ScriptedSync ends an opened torrent. Downloads stops at the fetching stage and reports
// neither success nor error, so the status line stays where the test can read it.
enum class Torrent { Completes, Fails, Downloads };
// What dataChanges() asks of a launch that is ready. The two WhilePlaying values start the game
// first and expect a refusal.
enum class Change { Verify, VerifyWhilePlaying, Move, MoveWhilePlaying };

// Answers a check within the call itself, so a test can read the outcome as soon as the sequence
// has asked. It keeps no record of earlier checks: the last verdict and its time are empty.
class ScriptedUpdates : public UpdateSource
{
public:
    explicit ScriptedUpdates(Verdict answer)
        : verdict(answer)
    {
    }

    int checks = 0;
    // Checks that fail before the server answers as the verdict says.
    int failFirst = 0;

    QString lastVerdict() const override { return QString(); }
    QDateTime lastCheckTime() const override { return QDateTime(); }

    void checkUpdates() override
    {
        // Counted before the comparison with failFirst: with failFirst 2, checks 1 and 2 fail and
        // check 3 gets the verdict.
        ++checks;
        emit message(QStringLiteral("Connecting to update server"));
        if (verdict == Verdict::Unreachable || checks <= failFirst)
            emit error();
        else
            emit success(verdict == Verdict::Updated);
    }

private:
    Verdict verdict;
};

// Plays the torrent client from a script. Opening and verifying return at once and report their
// results from the event loop, so the sequence has to handle the time in between as it would with
// real transfers.
class ScriptedSync : public GameSync
{
public:
    ScriptedSync(bool sessionOpens, Torrent outcome)
        : opens(sessionOpens)
        , torrent(outcome)
    {
    }

    // "torrent|destination" of every torrent opened.
    QStringList opened;
    int verifies = 0;
    // What the next check the player asks for finds damaged and repairs.
    QStringList repairs;
    // A torrent that Downloads: what its check leaves to fetch, and the
    // status line it then shows.
    qint64 toFetch = 0;
    QString downloading;

    bool openSession() override { return opens; }
    void closeSession() override {}
    bool openTorrent(const QString &file, const QString &destinationDir) override
    {
        // Recorded at the call and not in the timer, so a torrent counts as opened even before its
        // state arrives.
        opened << file + QLatin1Char('|') + destinationDir;
        // As the real one does: the state arrives later, from the event loop.
        QTimer::singleShot(0, this, [this] {
            emit message(QStringLiteral("Syncing game files"));
            emit progress(5000);
            // A failure leaves the progress at 5000 and the status at "Syncing game files";
            // nothing follows the error.
            if (torrent == Torrent::Fails) {
                emit error();
                return;
            }
            if (torrent == Torrent::Downloads) {
                // The amount comes before the status line, because the sequence needs it to decide
                // whether to put its own headline on that line.
                emit fetching(toFetch);
                emit message(downloading);
                return;
            }
            emit progress(10000);
            emit success(true);
        });
        return true;
    }
    void applySettings() override {}
    void pauseSeeding() override {}
    void limitUpload(int) override {}
    QString debugReport() override { return QString(); }
    QString supportInfo() override { return QString(); }
    bool startedFromRecord() const override { return false; }
    // Counts the request and reports a complete check from the event loop. The repaired files are
    // announced before success, so the sequence knows them when it writes the final status line.
    bool verifyFiles() override
    {
        ++verifies;
        // The timer is bound to this object, so it does not fire once the sequence has deleted its
        // sync.
        QTimer::singleShot(0, this, [this] {
            emit message(QStringLiteral("Syncing game files"));
            emit progress(5000);
            emit progress(10000);
            emit verified(repairs);
            emit success(true);
        });
        return true;
    }

private:
    bool opens;
    Torrent torrent;
};

// The status line while the launch waits to check the update server again.
QString retryCountdown(int seconds)
{
    return QStringLiteral("The game's servers cannot be reached,\ntrying again in %1 s: press F5 "
                          "to try now")
        .arg(seconds);
}

// The seconds the countdown shows, or -1 when the text is not the countdown.
int countdownSeconds(const QString &text)
{
    // Compares the text with each countdown from 1 to 300 instead of parsing it, so a line that
    // differs in any character gives -1. The longest wait whose countdown is read here is 60 s,
    // well inside the range.
    for (int seconds = 1; seconds <= 300; ++seconds) {
        if (text == retryCountdown(seconds))
            return seconds;
    }
    return -1;
}

// Title and text joined by "|", the form in which the answerer lists the boxes it saw.
const QString kUnreachableBox = QStringLiteral(
    "Unable to check update server|Unable to check update server.\n\nCheck network and try again.");

} // namespace

// The enums travel through the test tables as QVariant, which needs them declared as metatypes.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Verdict)
Q_DECLARE_METATYPE(Torrent)
Q_DECLARE_METATYPE(Change)

class TestLaunchSequence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scripted_data();
    void scripted();
    void retries_data();
    void retries();
    void dataChanges_data();
    void dataChanges();
    void updateHeadline_data();
    void updateHeadline();
    void cleanup();

private:
    QTemporaryDir sandbox;
    testsupport::CatalogueProbe catalogue;
};

void TestLaunchSequence::initTestCase()
{
    testsupport::isolateUserEnvironment(QStringLiteral("Sequence Game"));
    // The executable named here is the path at which dataChanges() later puts its script.
    testsupport::setUpPaths(sandbox.path(), "[global]\nname=Sequence Game\n"
                                            "channel=http://127.0.0.1:9/\n"
                                            "executable=linux/game\n");
    QSettings().clear();
}

void TestLaunchSequence::scripted_data()
{
    QTest::addColumn<bool>("sessionOpens");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<Torrent>("torrent");
    QTest::addColumn<bool>("torrentOpened");
    QTest::addColumn<QString>("lastStatus");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<QStringList>("boxes"); // "title|text"

    QTest::newRow("fresh-then-complete")
        << true << Verdict::Fresh << Torrent::Completes << true
        << "Ready, Press Play button to begin!" << true << QStringList();
    // A first install: nothing to start from, so the check comes again.
    QTest::newRow("update-server-unreachable")
        << true << Verdict::Unreachable << Torrent::Completes << false << retryCountdown(30)
        << false << QStringList{kUnreachableBox};
    // The sync's own last line stays on show: the failure is told by the box and not by the status
    // line.
    QTest::newRow("torrent-fails")
        << true << Verdict::Fresh << Torrent::Fails << true << "Syncing game files" << false
        << QStringList{"Unable to syncronize game data|Unable to syncronize game data.\n\nCheck "
                       "disk space, network connection and try again."};
    // A session that does not open ends the launch inside start(): no check, no torrent and no
    // box, only the status line.
    QTest::newRow("session-refused")
        << false << Verdict::Fresh << Torrent::Completes << false
        << "BT session not started. Report bug to develeper." << false << QStringList();
}

// Runs one launch from start() to its last status line, then checks what was asked of the two
// scripts, which signals came out and which boxes were shown.
void TestLaunchSequence::scripted()
{
    QFETCH(bool, sessionOpens);
    QFETCH(Verdict, verdict);
    QFETCH(Torrent, torrent);
    QFETCH(bool, torrentOpened);
    QFETCH(QString, lastStatus);
    QFETCH(bool, playable);
    QFETCH(QStringList, boxes);

    testsupport::ModalAnswerer answerer;
    LaunchSequence sequence(launcherContext(), nullptr);
    // The spies are connected before start(), because a refused session sets its status during
    // that call.
    QSignalSpy statuses(&sequence, &LaunchSequence::status);
    QSignalSpy progress(&sequence, &LaunchSequence::progress);
    QSignalSpy play(&sequence, &LaunchSequence::playEnabled);
    // Created without a parent: start() makes both children of the sequence, also when it returns
    // false, and the sequence deletes them when it goes out of scope.
    auto *updates = new ScriptedUpdates(verdict);
    auto *sync = new ScriptedSync(sessionOpens, torrent);

    QCOMPARE(sequence.start(updates, sync), sessionOpens);
    QCOMPARE(updates->parent(), &sequence);
    QCOMPARE(sync->parent(), &sequence);
    // The check waits for the event loop, and then the torrent's state.
    QCOMPARE(updates->checks, 0);
    QTRY_VERIFY(!statuses.isEmpty() && statuses.last().first().toString() == lastStatus);
    // Leaves time for anything that might still follow, so that the checks below see the settled
    // state and not one it merely passed through.
    QTest::qWait(50);

    QCOMPARE(updates->checks, sessionOpens ? 1 : 0);
    // The destination is the default data directory with a closing slash, joined to the torrent
    // path the way ScriptedSync records it.
    const QString expectedTorrent = launcherContext().paths.gameTorrentFile() + QLatin1Char('|') +
                                    getDefaultGameDataDirectory() + QLatin1Char('/');
    QCOMPARE(sync->opened, torrentOpened ? QStringList{expectedTorrent} : QStringList());
    QCOMPARE(statuses.last().first().toString(), lastStatus);
    // A sequence that never spoke about the Play button counts as not playable.
    QCOMPARE(!play.isEmpty() && play.last().first().toBool(), playable);
    if (torrentOpened)
        QCOMPARE(progress.first().first().toInt(), 5000);
    QCOMPARE(answerer.messageBoxes(), boxes);
}

// The checks follow from the waits of 20 ms, 40 ms and 60 s that retries() sets. The first check
// and the two quick waits make three; a server that fails twice answers the third, and one that
// stays away leaves the sequence in the long wait.
void TestLaunchSequence::retries_data()
{
    QTest::addColumn<bool>("torrentAtHand");
    QTest::addColumn<int>("failures"); // checks that fail before the server answers
    QTest::addColumn<int>("checks");   // all of them, retries included
    QTest::addColumn<bool>("playable");

    QTest::newRow("first-install-until-the-server-answers") << false << 2 << 3 << true;
    QTest::newRow("first-install-server-stays-away") << false << 1000 << 3 << false;
    // The configuration chose not to play on what is at hand.
    QTest::newRow("torrent-at-hand-stops") << true << 1000 << 1 << false;
}

// Follows a launch whose server fails at first. The playable row ends once the launch is complete;
// the others go on to try retryNow(), which must do nothing for a stopped launch and check at once
// for a waiting one.
void TestLaunchSequence::retries()
{
    QFETCH(bool, torrentAtHand);
    QFETCH(int, failures);
    QFETCH(int, checks);
    QFETCH(bool, playable);

    const QString torrentFile = launcherContext().paths.gameTorrentFile();
    // The sandbox is shared by all tests, and a torrent left in it would turn a first install into
    // a start with a torrent at hand.
    QFile::remove(torrentFile);
    if (torrentAtHand) {
        QFile file(torrentFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("d4:infod4:name4:gameee");
    }
    testsupport::ModalAnswerer answerer;
    LaunchSequence sequence(launcherContext(), nullptr);
    // Two quick waits, then one no test sits out.
    sequence.setRetryDelays({20, 40, 60000});
    auto *updates = new ScriptedUpdates(Verdict::Fresh);
    updates->failFirst = failures;
    auto *sync = new ScriptedSync(true, Torrent::Completes);
    QSignalSpy statuses(&sequence, &LaunchSequence::status);
    QSignalSpy play(&sequence, &LaunchSequence::playEnabled);
    QVERIFY(sequence.start(updates, sync));

    QTRY_COMPARE(updates->checks, checks);
    // Far longer than the quick waits: a check that still came would be one
    // too many.
    QTest::qWait(300);
    QFile::remove(torrentFile);
    QCOMPARE(updates->checks, checks);
    // One box for all failures: three failed checks in a row still show it only once, after the
    // first.
    QCOMPARE(answerer.messageBoxes(), QStringList{kUnreachableBox});
    QCOMPARE(sync->opened.size(), playable ? 1 : 0);
    QCOMPARE(!play.isEmpty() && play.last().first().toBool(), playable);
    if (playable)
        return;
    if (torrentAtHand) {
        QCOMPARE(statuses.last().first().toString(), QStringLiteral("Connecting to update server"));
        // A stopped launch is not waiting for anything, so asking it to retry must not start a
        // check, even though the torrent file is gone by now.
        sequence.retryNow();
        QCOMPARE(updates->checks, checks);
        return;
    }

    // The 60 s wait, counting down; a loaded machine may have let a second
    // or more pass already.
    const int shown = countdownSeconds(statuses.last().first().toString());
    QVERIFY2(shown > 50 && shown <= 60, qPrintable(statuses.last().first().toString()));
    // The lower bound is needed: a text that is no countdown gives -1, which would also be less
    // than the number shown before.
    QTRY_VERIFY_WITH_TIMEOUT(countdownSeconds(statuses.last().first().toString()) > 0 &&
                                 countdownSeconds(statuses.last().first().toString()) < shown,
                             5000);
    // The player does not wait for it; the wait after starts over.
    sequence.retryNow();
    // The check runs inside retryNow(), so the count can be read at once. It is the fourth
    // failure, past the end of the three delays, and the countdown shows the last of them again:
    // 60 s.
    QCOMPARE(updates->checks, checks + 1);
    QCOMPARE(statuses.last().first().toString(), retryCountdown(60));
    QCOMPARE(answerer.messageBoxes().size(), 1);
}

// A finished check puts its result on a line above the Ready text. A refused one changes only the
// status line or shows a box, and never reaches the sync, hence 0 verifies.
void TestLaunchSequence::dataChanges_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QStringList>("repairs");
    QTest::addColumn<QString>("lastStatus");
    QTest::addColumn<int>("verifies");
    QTest::addColumn<QStringList>("logged");

    const QString ready = QStringLiteral("Ready, Press Play button to begin!");
    QTest::newRow("verify-intact")
        << Change::Verify << QStringList() << "All game files are intact\n" + ready << 1
        << QStringList{"LaunchSequence::gameSyncVerified() all game files are intact"};
    QTest::newRow("verify-repairs-one")
        << Change::Verify << QStringList{"Game/data/level1.pak"}
        << "One damaged game file was repaired\n" + ready << 1
        << QStringList{"LaunchSequence::gameSyncVerified() repaired \"Game/data/level1.pak\""};
    // Several repairs are logged as a total and then one line for each file. A single repair, as
    // in the row above, has just the line with its name.
    QTest::newRow("verify-repairs-two")
        << Change::Verify << QStringList{"Game/a.pak", "Game/b.pak"}
        << "2 damaged game files were repaired\n" + ready << 1
        << QStringList{"LaunchSequence::gameSyncVerified() repaired 2 damaged files",
                       "LaunchSequence::gameSyncVerified() repaired \"Game/a.pak\"",
                       "LaunchSequence::gameSyncVerified() repaired \"Game/b.pak\""};
    QTest::newRow("verify-while-the-game-runs")
        << Change::VerifyWhilePlaying << QStringList()
        << "The game is running: close it before verifying its files" << 0
        << QStringList{"LaunchSequence::verifyGameFiles() refused: the game is running"};
    QTest::newRow("move") << Change::Move << QStringList() << ready << 0 << QStringList();
    QTest::newRow("move-while-the-game-runs")
        << Change::MoveWhilePlaying << QStringList()
        << "Game started. I'll wait while you finish, ok?" << 0
        << QStringList{"LaunchSequence::moveGameData() refused: the game is running"};
}

// Brings the launch to Ready, starts the game where the row wants it running, asks for the change
// and checks how the Play button, the status line and the log react.
void TestLaunchSequence::dataChanges()
{
    QFETCH(Change, change);
    QFETCH(QStringList, repairs);
    QFETCH(QString, lastStatus);
    QFETCH(int, verifies);
    QFETCH(QStringList, logged);

    testsupport::ModalAnswerer answerer;
    testsupport::LogCapture log;
    LaunchSequence sequence(launcherContext(), nullptr);
    auto *sync = new ScriptedSync(true, Torrent::Completes);
    sync->repairs = repairs;
    QSignalSpy statuses(&sequence, &LaunchSequence::status);
    QSignalSpy play(&sequence, &LaunchSequence::playEnabled);
    QVERIFY(sequence.start(new ScriptedUpdates(Verdict::Fresh), sync));
    QTRY_VERIFY(!play.isEmpty() && play.last().first().toBool());

    // The folder ends in a slash, so relative names are appended to it directly below.
    const QString folder = sequence.gameFolder();
    const bool playing = change == Change::VerifyWhilePlaying || change == Change::MoveWhilePlaying;
    if (playing) {
        QVERIFY(QDir().mkpath(folder + QStringLiteral("linux")));
        QFile game(folder + QStringLiteral("linux/game"));
        QVERIFY(game.open(QIODevice::WriteOnly));
        // Sleeps long enough to be running during the checks. exec puts sleep in the shell's
        // place, so kill() ends the sleeping process itself and leaves no child behind.
        game.write("#!/bin/sh\nexec sleep 30\n");
        // Writes out the buffered script before the game is started from it.
        game.close();
        sequence.gameProcessStart();
        QTRY_COMPARE(sequence.gameProcess()->state(), QProcess::Running);
    }

    // Drops the signals of the launch itself, so that what is recorded from here on comes from the
    // change.
    play.clear();
    switch (change) {
    case Change::Verify:
    case Change::VerifyWhilePlaying:
        sequence.verifyGameFiles();
        break;
    case Change::Move:
        // The source does not exist, so there are no files to move and the sequence only has to
        // come back to Ready.
        sequence.moveGameData(sandbox.filePath(QStringLiteral("nowhere")),
                              sandbox.filePath(QStringLiteral("moved")));
        break;
    case Change::MoveWhilePlaying:
        // The setting already names the new place when the move is asked for. The refusal has to
        // put it back to the old folder, which is checked further down.
        UserSettings::dataPath.setValue(launcherContext().userSettings(),
                                        sandbox.filePath(QStringLiteral("moved")));
        sequence.moveGameData(folder, sandbox.filePath(QStringLiteral("moved")));
        break;
    }
    // Locked from the first moment, before anything of the check is seen.
    QVERIFY(play.isEmpty() || !play.last().first().toBool());
    // A change that goes ahead must have disabled the button by now. A refused one may stay
    // silent, as the button is not its concern.
    QVERIFY(!play.isEmpty() || playing);
    QTRY_COMPARE(statuses.last().first().toString(), lastStatus);
    QTest::qWait(50);
    QCOMPARE(statuses.last().first().toString(), lastStatus);
    QCOMPARE(sync->verifies, verifies);
    for (const QString &line : logged)
        QVERIFY2(log.contains(line), qPrintable(line));

    if (change == Change::MoveWhilePlaying) {
        // Nothing moved, and the data path is where the data still is.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("linux/game")));
        QVERIFY(!QFileInfo::exists(sandbox.filePath(QStringLiteral("moved"))));
        QCOMPARE(UserSettings::dataPath.value(launcherContext().userSettings()), folder);
        QCOMPARE(answerer.messageBoxes(),
                 QStringList{"Unable to move game data|Unable to move game data.\n\nThe game is "
                             "running: close it before moving its files\n\nThe game stays in " +
                             QDir::toNativeSeparators(folder) + "."});
    }
    if (playing) {
        // The refusal sent nothing about the Play button. The enabling signal awaited at the end
        // can therefore only come after the game is killed.
        QVERIFY(play.isEmpty());
        sequence.gameProcess()->kill();
        QVERIFY(sequence.gameProcess()->waitForFinished(10000));
        QFile::remove(folder + QStringLiteral("linux/game"));
    }
    // Complete again (or untouched by a refused check): the game may start.
    QTRY_VERIFY(!play.isEmpty() && play.last().first().toBool());
}

// The headline needs three things together: a release that was there before, a verdict that
// brought an update and something left to fetch. The rows after the first each take one away,
// except the last, which has all three but shows a storage message.
void TestLaunchSequence::updateHeadline_data()
{
    QTest::addColumn<bool>("hadRelease"); // a game torrent was there before the check
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<qint64>("toFetch");
    QTest::addColumn<QString>("downloading"); // what the client says
    QTest::addColumn<QString>("shown");       // empty: as the client says it
    QTest::addColumn<bool>("logged");         // the log says an update was found

    // Kept apart from the first line because the headline replaces only that one: speed and
    // remaining time must come through as the client wrote them.
    const QString amounts = QStringLiteral("\n1GiB of 2GiB speed: 3MiB/s, 8 min left");
    const QString syncing = QStringLiteral("Syncing game: downloading") + amounts;
    // 1536 MiB is 1610612736 bytes, which the headline shows as 1.5 GiB. The client's own text
    // speaks of 2GiB, so the figure can only come from the fetching signal.
    const qint64 size = qint64(1536) * 1024 * 1024;
    QTest::newRow("update") << true << Verdict::Updated << size << syncing
                            << "Update found: 1.5 GiB to download" + amounts << true;
    QTest::newRow("first-install")
        << false << Verdict::Updated << size << syncing << QString() << false;
    QTest::newRow("no-update") << true << Verdict::Fresh << size << syncing << QString() << false;
    QTest::newRow("update-with-nothing-to-fetch")
        << true << Verdict::Updated << qint64(0) << syncing << QString() << false;
    // A storage failure speaks for itself.
    QTest::newRow("update-onto-a-full-disk")
        << true << Verdict::Updated << size
        << "Not enough free space in /games\n1.5 GiB needed, 20 MiB available" << QString() << true;
}

// Starts a launch that stops while downloading and compares the status line with the headline, or
// with the client's own words where the row expects no headline.
void TestLaunchSequence::updateHeadline()
{
    QFETCH(bool, hadRelease);
    QFETCH(Verdict, verdict);
    QFETCH(qint64, toFetch);
    QFETCH(QString, downloading);
    QFETCH(QString, shown);
    QFETCH(bool, logged);

    const QString torrentFile = launcherContext().paths.gameTorrentFile();
    QFile::remove(torrentFile);
    // The file has to be there before start(), since it is what makes this an update and not a
    // first install. ScriptedUpdates writes none itself.
    if (hadRelease) {
        QFile file(torrentFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("d4:infod4:name4:gameee");
    }
    testsupport::ModalAnswerer answerer;
    testsupport::LogCapture log;
    LaunchSequence sequence(launcherContext(), nullptr);
    auto *sync = new ScriptedSync(true, Torrent::Downloads);
    sync->toFetch = toFetch;
    sync->downloading = downloading;
    QSignalSpy statuses(&sequence, &LaunchSequence::status);
    QVERIFY(sequence.start(new ScriptedUpdates(verdict), sync));
    const QString expected = shown.isEmpty() ? downloading : shown;
    // Waits for the torrent as well as the text, so the line is judged only after the sequence has
    // opened the torrent, and opened it once.
    QTRY_VERIFY(sync->opened.size() == 1 && !statuses.isEmpty() &&
                statuses.last().first().toString() == expected);
    QFile::remove(torrentFile);
    // Nothing takes its place once the client has spoken.
    QTest::qWait(50);
    QCOMPARE(statuses.last().first().toString(), expected);
    // The log carries the plain byte count, 1610612736 for the update row. It is written for the
    // full disk too, where the headline is not shown.
    QCOMPARE(log.contains(QStringLiteral("LaunchSequence::gameSyncFetching() update found, ") +
                          QString::number(toFetch) + QStringLiteral(" bytes to download")),
             logged);
}

// Qt Test calls this after each row, also a failed one. The probe is a member, so the same one is
// used throughout the run.
void TestLaunchSequence::cleanup()
{
    VELTO_VERIFY_CATALOGUE(catalogue);
}

QTEST_MAIN(TestLaunchSequence)
#include "tst_launchsequence.moc"
