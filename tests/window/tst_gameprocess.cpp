// Play: the game's command line, the window while it runs, every way a game
// can end, and what support reads of it afterwards.
#include "app/launchercontext.h"
#include "support/httpfixture.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {
// The game: records where and how it was started, then ends as the test asks.
const QByteArray kGameScript = R"(#!/bin/sh
pwd > "$GAME_RECORD"
for arg in "$@"; do printf '%s\n' "$arg" >> "$GAME_RECORD"; done
echo started >> "$GAME_STARTS"
echo $$ > "$GAME_PID"
ls /proc/self/fd > "$GAME_FDS"
echo "game says hello"
echo "game complains" >&2
head -c 200000 /dev/zero
head -c 200000 /dev/zero >&2
while [ -n "$GAME_HOLD" ] && [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
[ "$GAME_END" = crash ] && kill -SEGV $$
exit "${GAME_END:-0}"
)";

// The status text once a game's end has been handled: it follows exit 0, exit 3 and a crash alike,
// so it tells that Play is back, not that the run went well.
const QString kSlogan = QStringLiteral("The road is yours again. Play on!");
} // namespace

// Each test has the same course: init() writes the script and resets its environment, the test
// sets GAME_HOLD or GAME_END, configure() builds the window, a click on Play starts the game, and
// cleanup() tears the window down. The script learns what to do from this process's environment
// alone, so the variables must be set before the click.
class TestGameProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runsGameAndComesBack_data();
    void runsGameAndComesBack();
    void gameThatCannotStart();
    void crashingGame();
    void playPressedTwiceStartsOneGame();
    void quittingKillsTheGame();

private:
    // Everything below run/ lasts for one test, since init() empties that folder. The game data
    // lies beside it in data/ and stays.
    QString file(const QString &name) const
    {
        return sandbox.filePath(QStringLiteral("run/") + name);
    }
    // Ends in a slash, so that callers can append a relative path directly.
    QString gameFolder() const { return sandbox.filePath(QStringLiteral("data/game_data/")); }
    QString gameLogPath() const { return file(QStringLiteral("log/game.log")); }
    void configure(const QString &executable);
    // Looked up by object name on each call, because every configure() builds another window;
    // valid only after configure().
    QPushButton *play() const
    {
        return window->findChild<QPushButton *>(QStringLiteral("playButton"));
    }
    QString status() const
    {
        return window->findChild<QLabel *>(QStringLiteral("reportLabel"))->text();
    }
    QStringList lines(const QString &name) const;
    QByteArray gameLog() const;

    QTemporaryDir sandbox;
    testsupport::HttpFixture http;
    std::unique_ptr<testsupport::ModalAnswerer> boxes;
    std::unique_ptr<testsupport::LogCapture> log;
    std::unique_ptr<MainWindow> window;
};

void TestGameProcess::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    QVERIFY(sandbox.isValid());
    testsupport::isolateUserEnvironment(QStringLiteral("Play Game"));
    QVERIFY(http.listen());
    http.setReply(testsupport::HttpFixture::reply(200, "FRESH"));
}

void TestGameProcess::configure(const QString &executable)
{
    // The update check finds the torrent current and there is none to open:
    // the launch stops quietly, and Play stands in for a finished sync below.
    testsupport::setUpPaths(
        sandbox.path(),
        "[global]\nname=Play Game\nchannel=" + http.url(QStringLiteral("/c/")).toUtf8() +
            "\nexecutable=" + executable.toUtf8() + "\nargs=-windowed, --name Player One\n");
    // init() has already written the script below gameFolder(). The launcher must derive the same
    // folder from the configuration, or it would look for the game elsewhere.
    QCOMPARE(getDefaultGameDataDirectory() + QLatin1Char('/'), gameFolder());
    // main() names the launcher's log; game.log goes beside it.
    const_cast<LauncherContext &>(launcherContext()).logFile =
        file(QStringLiteral("log/launcher.log"));
    window = std::make_unique<MainWindow>(launcherContext(), qApp, nullptr);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_COMPARE(status(), QStringLiteral("Game torrent is not readable"));
    // Stand in for a finished synchronisation: the sequence must know the
    // data complete, or the game's end leaves Play locked.
    window->launchSequence()->torrentClientSuccess(true);
    QVERIFY(play()->isEnabled());
}

void TestGameProcess::init()
{
    // Settings saved by one test's window would otherwise carry over into the next.
    QSettings().clear();
    // The script appends to "starts", so a file left from an earlier test would spoil the count of
    // starts; an old game.log would likewise spoil the byte count. The link of the
    // link-at-game-log row goes here too.
    QDir(sandbox.filePath(QStringLiteral("run"))).removeRecursively();
    QDir().mkpath(sandbox.filePath(QStringLiteral("run")));
    boxes = std::make_unique<testsupport::ModalAnswerer>();
    log = std::make_unique<testsupport::LogCapture>();
    // Only linux/game is ever created; gameThatCannotStart() relies on linux/missing not being
    // there.
    const QString script = gameFolder() + QStringLiteral("linux/game");
    QDir().mkpath(QFileInfo(script).absolutePath());
    QFile game(script);
    QVERIFY(game.open(QIODevice::WriteOnly | QIODevice::Truncate));
    game.write(kGameScript);
    game.close();
    // Not executable: the launcher makes it so.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner);
    qputenv("GAME_RECORD", QFile::encodeName(file(QStringLiteral("record"))));
    qputenv("GAME_STARTS", QFile::encodeName(file(QStringLiteral("starts"))));
    qputenv("GAME_PID", QFile::encodeName(file(QStringLiteral("pid"))));
    qputenv("GAME_FDS", QFile::encodeName(file(QStringLiteral("fds"))));
    // qputenv() lasts for the whole process, so values from the previous test are taken back.
    // Without GAME_HOLD the script does not wait, and without GAME_END it exits with 0.
    qunsetenv("GAME_HOLD");
    qunsetenv("GAME_END");
}

void TestGameProcess::cleanup()
{
    // The window goes first, so that anything it logs or shows while closing still finds the log
    // capture and the box answerer in place.
    window.reset();
    log.reset();
    boxes.reset();
}

QByteArray TestGameProcess::gameLog() const
{
    QFile f(gameLogPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file that is not there yet gives an empty list, which lets QTRY_COMPARE poll until the script
// has written it. The empty part after the last newline is dropped: "started\n" is one line.
QStringList TestGameProcess::lines(const QString &name) const
{
    QFile f(file(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestGameProcess::runsGameAndComesBack_data()
{
    QTest::addColumn<QByteArray>("exitCode");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("linkAtGameLog");

    QTest::newRow("exit-0") << QByteArray("0") << false << false;
    QTest::newRow("exit-3") << QByteArray("3") << true << false;
    // game.log is written the way launcher.log is: never through a link.
    QTest::newRow("link-at-game-log") << QByteArray("0") << false << true;
}

// The hold file keeps the game alive long enough to see the window hidden; creating it lets the
// script go on to its exit. The script writes all its output before it waits.
void TestGameProcess::runsGameAndComesBack()
{
    QFETCH(QByteArray, exitCode);
    QFETCH(bool, warned);
    QFETCH(bool, linkAtGameLog);

    const QString elsewhere = file(QStringLiteral("elsewhere"));
    if (linkAtGameLog) {
        QVERIFY(QDir().mkpath(QFileInfo(gameLogPath()).absolutePath()));
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("not the game's\n");
        target.close();
        QVERIFY(QFile::link(elsewhere, gameLogPath()));
    }
    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
    qputenv("GAME_END", exitCode);
    configure(QStringLiteral("linux/game"));

    QTest::mouseClick(play(), Qt::LeftButton);
    QVERIFY(!play()->isEnabled());
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(status(), QStringLiteral("Game started. I'll wait while you finish, ok?"));
    // The status can change before the script has got as far as its own record, so the start is
    // waited for.
    QTRY_COMPARE(lines(QStringLiteral("starts")).size(), 1);

    // The launcher keeps its event loop while the game runs.
    QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(play()->isEnabled());
    QCOMPARE(status(), kSlogan);
    QVERIFY(boxes->boxes().isEmpty());

    // The first line is the working directory, the executable's own folder; then comes one line
    // for each argument. The configured "-windowed, --name Player One" is split at the comma only:
    // the blank after it goes, those inside "--name Player One" stay, which makes two arguments.
    const QStringList record = lines(QStringLiteral("record"));
    QCOMPARE(record,
             (QStringList{gameFolder() + QStringLiteral("linux"), QStringLiteral("-windowed"),
                          QStringLiteral("--name Player One")}));
    // The game gets its standard streams and nothing else of the launcher's:
    // the session's sockets would keep the launcher's ports for as long as a
    // game outlives it. (ls itself reads the list on descriptor 3.)
    QStringList descriptors = lines(QStringLiteral("fds"));
    descriptors.sort();
    QCOMPARE(descriptors, (QStringList{QStringLiteral("0"), QStringLiteral("1"),
                                       QStringLiteral("2"), QStringLiteral("3")}));
    const QFile::Permissions mode0755 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther;
    // Qt keeps owner, current user, group and others in one hex digit each. The mask 0x7077 leaves
    // out the current user's digit, so 0755 compares as 0x7055. init() left the script at read and
    // write for the owner only.
    QCOMPARE(QFileInfo(gameFolder() + QStringLiteral("linux/game")).permissions() &
                 QFile::Permissions(0x7077),
             mode0755);
    const QString warning =
        QStringLiteral("MainWindow::gameProcessExited(): Game exit code doesn't "
                       "looks good. You can report bug, if you'd like to.");
    QCOMPARE(log->lines(QStringLiteral("warning")).contains(warning), warned);

    // Support reads what was started, where, how it ended and how long it ran.
    const QString program = gameFolder() + QStringLiteral("linux/game");
    const QStringList info = log->lines(QStringLiteral("info"));
    QVERIFY2(info.contains(QStringLiteral("LaunchSequence::gameProcessStart() starting \"%1\" "
                                          "QList(\"-windowed\", \"--name Player One\") in \"%2\"")
                               .arg(program, gameFolder() + QStringLiteral("linux"))),
             qPrintable(info.join(QLatin1Char('\n'))));
    const QRegularExpression exited(
        QStringLiteral("^LaunchSequence::gameProcessExited\\(\\) game exited with code %1 after "
                       "\\d+\\.\\d s$")
            .arg(QString::fromLatin1(exitCode)));
    // Exactly one such line: the end of the game is handled once.
    QCOMPARE(info.filter(exited).size(), 1);

    // Both of the game's streams, in the order it wrote them, between the
    // launcher's marks of the run.
    const QByteArray output = gameLog();
    // isFile() follows links and would be true for a link to a file as well, hence the second
    // check.
    QVERIFY(QFileInfo(gameLogPath()).isFile() && !QFileInfo(gameLogPath()).isSymLink());
    QVERIFY(output.startsWith("--- "));
    QVERIFY(output.contains(" starting " + QFile::encodeName(program) +
                            " ---\ngame says hello\ngame complains\n"));
    // 200000 zero bytes from each stream, none lost. The byte is built with a length because "\0"
    // as a C string would be empty.
    QCOMPARE(output.count(QByteArray(1, '\0')), 400000);
    QVERIFY2(QRegularExpression(QStringLiteral(" exited with code %1 after \\d+\\.\\d s ---\n$")
                                    .arg(QString::fromLatin1(exitCode)))
                 .match(QString::fromLatin1(output.right(200)))
                 .hasMatch(),
             output.right(200).constData());
    if (linkAtGameLog) {
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("not the game's\n"));
    }
}

void TestGameProcess::gameThatCannotStart()
{
    configure(QStringLiteral("linux/missing"));
    QTest::mouseClick(play(), Qt::LeftButton);

    QTRY_COMPARE(boxes->boxes().size(), 1);
    const testsupport::SeenBox box = boxes->boxes().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("Error starting process"));
    // The arguments are joined with blanks here, so the box does not show where one ends and the
    // next begins.
    const QString prefix =
        QStringLiteral("Unable to start game process.\n\nCommand:%1linux/missing\n"
                       "Args:-windowed --name Player One\n\nBecause: ")
            .arg(gameFolder());
    QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
    // The reason is the system's wording, so it need only be there; the game.log check below
    // expects the same words.
    QVERIFY(box.text.size() > prefix.size());
    QCOMPARE(status(),
             QStringLiteral("Failed to start game,\nPlease, report this problem to support"));
    QVERIFY(play()->isEnabled());
    QVERIFY(window->isVisible());
    QVERIFY2(gameLog().endsWith(" not started: " + box.text.mid(prefix.size()).toUtf8() + " ---\n"),
             gameLog().constData());
}

void TestGameProcess::crashingGame()
{
    // The script sends itself SIGSEGV, so it ends by a signal and has no exit code to report.
    qputenv("GAME_END", "crash");
    configure(QStringLiteral("linux/game"));
    QTest::mouseClick(play(), Qt::LeftButton);

    // The error box first; once it is answered the game's end is handled.
    QTRY_COMPARE(boxes->titles(), QStringList{QStringLiteral("Error starting process")});
    QTRY_COMPARE(status(), kSlogan);
    QVERIFY(window->isVisible());
    QVERIFY(play()->isEnabled());
    QCOMPARE(log->lines(QStringLiteral("info"))
                 .filter(QRegularExpression(QStringLiteral(
                     "^LaunchSequence::gameProcessExited\\(\\) game crashed after \\d+\\.\\d s$")))
                 .size(),
             1);
    QVERIFY(gameLog().contains("game says hello\n"));
    QVERIFY(gameLog().endsWith(" s ---\n"));
    QVERIFY(gameLog().contains(" crashed after "));
}

void TestGameProcess::playPressedTwiceStartsOneGame()
{
    // Held, so that the first game cannot have ended before the second click.
    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
    configure(QStringLiteral("linux/game"));
    QTest::mouseClick(play(), Qt::LeftButton);
    QTest::mouseClick(play(), Qt::LeftButton);
    QTRY_COMPARE(lines(QStringLiteral("starts")).size(), 1);
    QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
    QTRY_VERIFY(play()->isEnabled());
    // Counted again after the game's end, when a second start that was merely delayed would show.
    QCOMPARE(lines(QStringLiteral("starts")).size(), 1);
}

void TestGameProcess::quittingKillsTheGame()
{
    // The hold file is never created in this test, so the script cannot end by itself.
    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
    configure(QStringLiteral("linux/game"));
    QTest::mouseClick(play(), Qt::LeftButton);
    QTRY_COMPARE(lines(QStringLiteral("pid")).size(), 1);
    const pid_t pid = lines(QStringLiteral("pid")).first().toInt();
    // Unreadable text would give 0, and kill() takes 0 for the caller's own process group.
    QVERIFY(pid > 0);
    // Signal 0 sends nothing and only asks whether the process exists. This makes the failing call
    // at the end mean something.
    QCOMPARE(::kill(pid, 0), 0);

    // Destroying the window stands for quitting. An ended game that nobody had waited for would be
    // a zombie, for which kill() still succeeds, so the -1 below shows that it was also reaped.
    window.reset();
    // The launcher waited for the game, so it is gone, not left behind.
    QCOMPARE(::kill(pid, 0), -1);
}

// Creates the application object that configure() hands to MainWindow as qApp.
QTEST_MAIN(TestGameProcess)
#include "tst_gameprocess.moc"
