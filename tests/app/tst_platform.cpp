/*
 * Exercises three pieces of start-up work: raising the open-files limit, reading game.cfg and
 * moving player data from an older directory layout. The limit is tried in a forked child that
 * reports back through a pipe, so the test process keeps its own limits. The configuration tests
 * write a game.cfg into a temporary directory and look at either the parsed values or the reported
 * problem. The migration test builds a directory tree and a settings store, runs the migration
 * once and inspects both.
 */
#include "app/launchercontext.h"
#include "app/platform.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void openFilesLimit_data();
    void openFilesLimit();

    void gameConfigValues_data();
    void gameConfigValues();
    void gameConfigProblems_data();
    void gameConfigProblems();

    void migration_data();
    void migration();
};

void TestPlatform::initTestCase()
{
    testsupport::isolateUserEnvironment();
}

void TestPlatform::openFilesLimit_data()
{
    QTest::addColumn<quint64>("soft");
    QTest::addColumn<quint64>("hard");
    QTest::addColumn<quint64>("expected");

    // The expected value in each row is the smaller of the hard limit and 10240. The soft limit
    // plays no part: 20000 comes down to 10240, while 1024 goes up to 4096 when the hard limit
    // stops there.
    const quint64 unlimited = RLIM_INFINITY;
    QTest::newRow("hard-4096") << quint64(1024) << quint64(4096) << quint64(4096);
    QTest::newRow("hard-unlimited") << quint64(256) << unlimited << quint64(10240);
    QTest::newRow("soft-above-wanted-unlimited") << quint64(20000) << unlimited << quint64(10240);
    QTest::newRow("soft-above-wanted") << quint64(20000) << quint64(20000) << quint64(10240);
    QTest::newRow("hard-exactly-wanted") << quint64(10240) << quint64(10240) << quint64(10240);
}

void TestPlatform::openFilesLimit()
{
    QFETCH(quint64, soft);
    QFETCH(quint64, hard);
    QFETCH(quint64, expected);

    QCOMPARE(openFilesLimitFor(hard), expected);

    // The real limits, in a child process: a lowered hard limit cannot be
    // raised again without CAP_SYS_RESOURCE.
    int fds[2];
    QVERIFY(pipe(fds) == 0);
    // The child must leave through _exit and use no QVERIFY: returning from here would run the
    // remaining tests a second time in a copy of the process.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(fds[0]);
        QByteArray report;
        struct rlimit wanted
        {
        };
        wanted.rlim_cur = soft;
        wanted.rlim_max = hard;
        // Fails when the row's hard limit is above the one this process has and it lacks the
        // privilege to raise it, as can happen in the unlimited rows. The child can't skip the
        // test itself, so it sends a word for the parent to act on.
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            report = "skip";
        } else {
            testsupport::LogCapture log;
            raiseOpenFilesLimit();
            struct rlimit after
            {
            };
            getrlimit(RLIMIT_NOFILE, &after);
            // Two lines, for example "4096 4096" and then the debug messages. Joining those with
            // '|' makes an extra message show up as a mismatch in the parent.
            report = QByteArray::number(quint64(after.rlim_cur)) + ' ' +
                     QByteArray::number(quint64(after.rlim_max)) + '\n' +
                     log.lines(QStringLiteral("debug")).join(QLatin1Char('|')).toUtf8();
        }
        const ssize_t written = ::write(fds[1], report.constData(), size_t(report.size()));
        _exit(written == report.size() ? 0 : 1);
    }
    ::close(fds[1]);
    // Reading ends when the last write end of the pipe is closed, which is why the parent has just
    // closed its own. It reads before it waits, so a child with a long report can't block on a
    // full pipe.
    QByteArray report;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, int(got));
    ::close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (report == "skip")
        QSKIP("this process may not raise its hard open-files limit that far");

    const QList<QByteArray> parts = report.split('\n');
    // The second number shows that the hard limit was left as the child set it.
    QCOMPARE(parts.value(0), QByteArray::number(expected) + ' ' + QByteArray::number(hard));
    QCOMPARE(QString::fromUtf8(parts.value(1)),
             QStringLiteral("Platform initialization: open files limit %1 rising to max %2")
                 .arg(soft)
                 .arg(expected));
}

void TestPlatform::gameConfigValues_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("playOnError");

    // No line at all: the defaults are an empty argument list and false.
    QTest::newRow("absent") << QByteArray() << QStringList() << false;
    // QSettings splits an INI value at unquoted commas, so blanks inside an argument survive:
    // "-lang en" stays one argument.
    QTest::newRow("two-args") << QByteArray("args = -fullscreen, -lang en\nplay_on_error = yes")
                              << QStringList{"-fullscreen", "-lang en"} << true;
    // "no" counts as true: a QVariant string converts to false only when it is empty, "0" or
    // "false" in any case. The argument has no comma and so becomes a list of one.
    QTest::newRow("one-arg-with-blanks") << QByteArray("args=--profile my game\nplay_on_error=no")
                                         << QStringList{"--profile my game"} << true;
    QTest::newRow("quoted-comma") << QByteArray("args=\"a, b\", c\nplay_on_error=0")
                                  << QStringList{"a, b", "c"} << false;
    QTest::newRow("false-any-case") << QByteArray("play_on_error=FALSE") << QStringList() << false;
    QTest::newRow("empty-is-false") << QByteArray("play_on_error=") << QStringList() << false;
    QTest::newRow("true") << QByteArray("play_on_error=true") << QStringList() << true;
}

void TestPlatform::gameConfigValues()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, args);
    QFETCH(bool, playOnError);

    QTemporaryDir dir;
    // The row's lines come after the [global] header and therefore belong to that group. The name
    // behind them shows that they leave the other keys readable.
    testsupport::setUpPaths(dir.path(), "[global]\nname=Test Game\n" + line + "\n");
    const GameConfig &game = launcherContext().game;
    QCOMPARE(game.args, args);
    QCOMPARE(game.playOnError, playOnError);
    QCOMPARE(game.name, QStringLiteral("Test Game"));
}

void TestPlatform::gameConfigProblems_data()
{
    QTest::addColumn<QByteArray>("global"); // the [global] group but for the defaults below
    QTest::addColumn<QString>("log");       // empty: nothing wrong

    const QByteArray channel = "channel=http://127.0.0.1:9/\n";
    const QByteArray executable = "executable=linux/game\n";
    const QByteArray both = channel + executable;
    QTest::newRow("complete") << "name=Duskhollow\n" + both << QString();
    QTest::newRow("empty-name-is-allowed") << "name=\n" + both << QString();
    QTest::newRow("dots-inside-a-name") << "name=Dusk..hollow\n" + both << QString();
    // The path is judged by where it ends up, not by the dots in it: this one resolves to
    // linux/game and is accepted, while linux/../../../bin/sh further down resolves to
    // ../../bin/sh and is refused.
    QTest::newRow("executable-that-comes-back")
        << "name=D\n" + channel + "executable=linux/../linux/game\n"
        << QString();
    QTest::newRow("no-channel") << "name=D\n" + executable << "global/channel is missing";
    QTest::newRow("empty-channel")
        << "name=D\nchannel=\n" + executable << "global/channel is missing";
    QTest::newRow("no-executable") << "name=D\n" + channel << "global/executable is missing";
    QTest::newRow("name-climbs") << "name=../..\n" + both
                                 << "global/name \"../..\" is not a plain name";
    QTest::newRow("name-is-dot-dot")
        << "name=..\n" + both << "global/name \"..\" is not a plain name";
    QTest::newRow("name-with-slash")
        << "name=Dusk/hollow\n" + both << "global/name \"Dusk/hollow\" is not a plain name";
    QTest::newRow("executable-climbs")
        << "name=D\n" + channel + "executable=linux/../../../bin/sh\n"
        << "global/executable \"linux/../../../bin/sh\" is not a file inside the game data "
           "directory";
    QTest::newRow("executable-absolute")
        << "name=D\n" + channel + "executable=/bin/sh\n"
        << "global/executable \"/bin/sh\" is not a file inside the game data directory";
    // Resolves to the data directory itself, which is inside but is no file.
    QTest::newRow("executable-is-the-folder")
        << "name=D\n" + channel + "executable=linux/..\n"
        << "global/executable \"linux/..\" is not a file inside the game data directory";
}

void TestPlatform::gameConfigProblems()
{
    QFETCH(QByteArray, global);
    QFETCH(QString, log);

    QTemporaryDir dir;
    testsupport::setUpPaths(dir.path(), "[global]\n" + global);
    GameConfigProblem problem;
    // Only the problem matters here, so the returned configuration is dropped.
    GameConfig::read(paths().game_config_file, &problem);
    QCOMPARE(problem.logText(), log);
    QCOMPARE(problem.isEmpty(), log.isEmpty());
    // The player's wording is left free apart from having to name the key at fault.
    if (!problem.isEmpty())
        QVERIFY(problem.playerText().contains(problem.key));
}

using testsupport::readFileOrMarker;

namespace {
// Creates the parent directories first, because QFile::open makes none.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
} // namespace

void TestPlatform::migration_data()
{
    QTest::addColumn<bool>("oldLayout");
    QTest::addColumn<bool>("presentExists");
    QTest::addColumn<bool>("storedDataPath");

    QTest::newRow("nothing-to-migrate") << false << false << false;
    QTest::newRow("stored-path-forgotten") << false << false << true;
    QTest::newRow("old-layout-moved") << true << false << true;
    QTest::newRow("present-dir-exists") << true << true << false;
}

void TestPlatform::migration()
{
    QFETCH(bool, oldLayout);
    QFETCH(bool, presentExists);
    QFETCH(bool, storedDataPath);

    QTemporaryDir root;
    // The migration is handed only the present directory and the store. It has to find the sibling
    // Launcher directory and the "duskhollow" names inside by itself.
    const QString present = root.filePath(QStringLiteral("Tarnwick/Game"));
    const QString old = root.filePath(QStringLiteral("Tarnwick/Launcher"));
    if (oldLayout) {
        writeFile(old + QStringLiteral("/duskhollow/linux/game.bin"), "old data");
        writeFile(old + QStringLiteral("/duskhollow.torrent"), "old torrent");
    }
    if (presentExists) {
        writeFile(present + QStringLiteral("/duskhollow/linux/game.bin"), "present data");
        writeFile(present + QStringLiteral("/duskhollow.torrent"), "present torrent");
    }

    QSettings store(root.filePath(QStringLiteral("user.ini")), QSettings::IniFormat);
    // An unrelated setting that must survive when the stored data path is dropped.
    store.setValue(QStringLiteral("bt/seed_enabled"), false);
    if (storedDataPath)
        store.setValue(QStringLiteral("bt/datapath"), QStringLiteral("/elsewhere"));

    migrateDataLayout(present, store);

    QVERIFY(!store.contains(QStringLiteral("bt/datapath")));
    QCOMPARE(store.value(QStringLiteral("bt/seed_enabled")).toBool(), false);
    // With nothing to move, the migration must not create the present directory either.
    if (!oldLayout) {
        QVERIFY(!QFileInfo::exists(present));
        return;
    }
    // The present directory is never replaced; the inner renames run inside
    // whichever directory is there.
    const QByteArray expectedData = presentExists ? "present data" : "old data";
    const QByteArray expectedTorrent = presentExists ? "present torrent" : "old torrent";
    QCOMPARE(readFileOrMarker(present + QStringLiteral("/game_data/linux/game.bin")), expectedData);
    QCOMPARE(readFileOrMarker(present + QStringLiteral("/game.torrent")), expectedTorrent);
    QVERIFY(!QFileInfo::exists(present + QStringLiteral("/duskhollow")));
    // The old directory disappears only by being moved, so it is still there when a present one
    // stood in the way.
    QCOMPARE(QFileInfo::exists(old), presentExists);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
