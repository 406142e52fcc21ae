// The player's tarball as a studio makes it with its own game: the packing
// step that the bundle target runs, on this build's tree, with the studio's
// game_config folder, top folder and file name.
#include "support/swarm.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using testsupport::readFile;

namespace {

struct Run
{
    bool ok = false;
    QByteArray output;
};

// Output and errors share one stream, so a failing check can show them together. ok keeps its
// initial false on every path except a finished run with exit code 0.
Run run(const QString &program, const QStringList &arguments)
{
    Run result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The limit is 240000 ms, four minutes. waitForFinished also returns false when the program
    // could not be started, so that case lands here too. The second wait lets the killed process
    // end before its remaining output is read.
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
        result.output = "did not finish: " + process.readAll();
        return result;
    }
    result.output = process.readAll();
    // An exit code means something only after a normal exit, so a crash has to be ruled out as
    // well.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

// The bundle target's packing step, for the tree that would go to `prefix`.
Run makeBundle(const QString &stage, const QString &prefix, const QString &output,
               const QString &gameConfig)
{
    // cmake needs the -D definitions ahead of -P, or the script runs without them.
    return run(
        QStringLiteral("cmake"),
        {QStringLiteral("-DBUILD_DIR=") + qEnvironmentVariable("VELTO_BINARY_DIR"),
         QStringLiteral("-DSTAGE=") + stage, QStringLiteral("-DPREFIX=") + prefix,
         QStringLiteral("-DOUTPUT=") + output, QStringLiteral("-DGAME_CONFIG=") + gameConfig,
         QStringLiteral("-P"),
         qEnvironmentVariable("VELTO_SOURCE_DIR") + QStringLiteral("/packaging/MakeBundle.cmake")});
}

} // namespace

class TestStudioBundle : public QObject
{
    Q_OBJECT

private slots:
    void carriesTheStudiosGame();
    void refusesAFolderWithoutGameCfg();

private:
    QString file(const QString &name) const { return work.filePath(name); }
    // Shared by both tests, which therefore use different names inside it. The folder is deleted
    // together with the test object.
    QTemporaryDir work;
};

void TestStudioBundle::carriesTheStudiosGame()
{
    QVERIFY(work.isValid());
    // The sample skin's folder stands for a studio's: a game.cfg and images.
    const QString gameConfig =
        qEnvironmentVariable("VELTO_SOURCE_DIR") + QStringLiteral("/demo/game_config");
    QVERIFY(QFileInfo::exists(gameConfig + QStringLiteral("/game.cfg")));
    const QString tarball = file(QStringLiteral("mygame-launcher-linux.tar.xz"));
    Run made = makeBundle(file(QStringLiteral("stage")), QStringLiteral("/opt/mygame-launcher"),
                          tarball, gameConfig);
    QVERIFY2(made.ok, made.output.constData());

    const QString unpacked = file(QStringLiteral("unpacked"));
    QVERIFY(QDir().mkpath(unpacked));
    made = run(QStringLiteral("tar"),
               {QStringLiteral("-xf"), tarball, QStringLiteral("-C"), unpacked});
    QVERIFY2(made.ok, made.output.constData());
    // The top folder is the last part of the prefix: /opt/mygame-launcher unpacks as
    // mygame-launcher, with no opt above it.
    QCOMPARE(QDir(unpacked).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("mygame-launcher")});
    const QString tree = unpacked + QStringLiteral("/mygame-launcher");
    QVERIFY(QFileInfo(tree + QStringLiteral("/bin/velto-launcher")).isExecutable());
    // An empty string is the expected answer, so any other text returned appears in the failure
    // message.
    QCOMPARE(testsupport::compareTrees(gameConfig, tree + QStringLiteral("/game_config")),
             QString());
    // The icon the build was configured with, under the studio's desktop id.
    const QString icon = tree + QStringLiteral("/share/icons/hicolor/256x256/apps/") +
                         qEnvironmentVariable("VELTO_DESKTOP_ID") + QStringLiteral(".png");
    const QByteArray configuredIcon = readFile(qEnvironmentVariable("VELTO_ICON"));
    // Two empty reads would compare equal, so an empty icon is ruled out first.
    QVERIFY(!configuredIcon.isEmpty());
    QVERIFY(readFile(icon) == configuredIcon);

    // The same tree gives the same bytes.
    const QString again = file(QStringLiteral("again.tar.xz"));
    // Stage, prefix and game_config repeat the first call; the output name is the one argument
    // that differs.
    made = makeBundle(file(QStringLiteral("stage")), QStringLiteral("/opt/mygame-launcher"), again,
                      gameConfig);
    QVERIFY2(made.ok, made.output.constData());
    QVERIFY(readFile(again) == readFile(tarball));
}

void TestStudioBundle::refusesAFolderWithoutGameCfg()
{
    QVERIFY(work.isValid());
    // The folder exists but is empty, so the refusal concerns its contents and not a missing path.
    const QString empty = file(QStringLiteral("not-a-game-config"));
    QVERIFY(QDir().mkpath(empty));
    const QString tarball = file(QStringLiteral("refused.tar.xz"));
    const Run made = makeBundle(file(QStringLiteral("refused-stage")),
                                QStringLiteral("/opt/refused"), tarball, empty);
    QVERIFY(!made.ok);
    // A timeout or a missing cmake also leaves ok false; the message ties the failure to the
    // intended refusal.
    QVERIFY2(made.output.contains("names no game_config folder"), made.output.constData());
    QVERIFY(!QFileInfo::exists(tarball));
    // A refused run must leave neither the tarball nor a partial file beside it.
    QVERIFY(!QFileInfo::exists(tarball + QStringLiteral(".part")));
}

QTEST_GUILESS_MAIN(TestStudioBundle)
#include "tst_studiobundle.moc"
