// The installed launcher from outside: exit status, log lines, a second
// instance, and what it leaves in a fresh HOME.
#include "launcherprocess.h"
#include "support/httpfixture.h"
#include "support/testsupport.h"
#include "sync/format/torrentcheck.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using testsupport::readFileOrMarker;

namespace {
// The smallest configuration these tests start a launcher with: refusesBadConfiguration() shows
// that leaving out the channel or the executable is refused. The channel stays on the local
// machine, so no outside server is needed.
const QByteArray kGameCfg = "[global]\n"
                            "name=Test Game\n"
                            "channel=http://127.0.0.1:9/\n"
                            "executable=linux/game\n";
const QString kGame = QStringLiteral("Test Game");
// The window carries the game's name.
const QString kWindowTitle = kGame;
// This must match the launcher's log text to the letter. commandLineAnswersFirst() checks that the
// line is absent, which a change of wording would satisfy by itself;
// refusesSecondInstanceAndRecoversAfterKill() checks that it is present and so keeps the text
// honest.
const QString kRaised =
    QStringLiteral("MainWindow::bringToFront() a second start asked for the window");

// QVERIFY returns only from this helper: a failed open marks the running test as failed, but the
// caller goes on. The file is closed when the helper returns, so the bytes are on disk before a
// launcher starts.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // A new sandbox has none of the directories below HOME, and QFile creates the file but not its
    // parents.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A value as the launcher's log line quotes it.
QString quoted(QString text)
{
    // Only quotes are escaped, backslashes stay as they are: a"b becomes "a\"b". The text is taken
    // by value because replace() changes it in place.
    return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\\\"")) +
           QLatin1Char('"');
}

// The value of a key of a desktop entry, as the file holds it.
QString entryKey(const QString &file, const QByteArray &key)
{
    // The first matching line wins, whatever group it stands in, and its escapes are left
    // unresolved, so callers compare against the escaped form.
    const QList<QByteArray> lines = readFileOrMarker(file).split('\n');
    for (const QByteArray &line : lines) {
        // The '=' belongs to the match: without it, "Name" would also find a translated line such
        // as Name[de]=.
        if (line.startsWith(key + '='))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    // A missing key gives a null string, which compares equal to the value of a key that is
    // present but empty.
    return QString();
}

// desktop-file-validate's complaints; empty when the entry passes.
QString validateEntry(const QString &file)
{
    // Both output channels are read as one, so a complaint counts wherever the validator prints
    // it.
    QProcess validator;
    validator.setProcessChannelMode(QProcess::MergedChannels);
    validator.start(QStringLiteral("desktop-file-validate"), {file});
    // This is also false when the tool cannot be started, so a machine without it gets a failure
    // with a reason and not a pass.
    if (!validator.waitForFinished(10000))
        return QStringLiteral("desktop-file-validate did not run");
    const QString output = QString::fromUtf8(validator.readAll());
    // A warning printed with exit status 0 is a complaint too: the result is then the warning
    // followed by " (exit 0)".
    return validator.exitCode() == 0 && output.trimmed().isEmpty()
               ? QString()
               : output + QStringLiteral(" (exit %1)").arg(validator.exitCode());
}

// The entries of a directory, "." and ".." aside.
QStringList entries(const QString &path)
{
    // Hidden is needed to see names such as .config, and System to see sockets and broken links.
    // QDir sorts by name by default, so the result can be compared with a fixed list.
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
}
} // namespace

// QtTest runs the private slots in the order declared here, and a slot ending in _data supplies
// the rows for the test of the same name. The tests share nothing but the constants above: those
// that start a launcher build their own sandbox and judge the launcher by its windows, its output,
// its exit status and the files it leaves. The sandbox is declared before the processes that use
// it, so it is destroyed after them.
class TestInstalled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installTreeCarriesItsPlugins();
    void speaksTlsToAnHttpsUpdateServer();
    void refusesSecondInstanceAndRecoversAfterKill();
    void freshHomeGetsLayoutVersionAndDataDirectory();
    void migratesOldLayout();
    void endlessUpdateKeepsOldTorrentInBoundedMemory();
    void refusesBadConfiguration_data();
    void refusesBadConfiguration();
    void refusesUnreadableUserSettings();
    void commandLineAnswersFirst_data();
    void commandLineAnswersFirst();
    void writesItsLogFile();
    void unwritableLogDirectory();
    void otherIdentityBuild();
    void speaksThePlayersLanguage();
    void desktopEntryFollowsTheTree();
};

// QtTest calls this once before the tests; a skip or a failure here keeps the tests from running.
void TestInstalled::initTestCase()
{
    VELTO_REQUIRE_DESKTOP();
}

void TestInstalled::installTreeCarriesItsPlugins()
{
    // The launcher searches for plug-ins only beside itself, so an https
    // update server and the skin's images need these in the install tree.
    const QString prefix = qEnvironmentVariable("VELTO_PREFIX");
    // The paths are relative to the install prefix, and each serves as the failure message, so a
    // failure names the missing file. exists() follows links: a library link whose target was not
    // installed counts as missing.
    for (const char *plugin :
         {"plugins/tls/libqopensslbackend.so", "plugins/imageformats/libqjpeg.so",
          "plugins/platforms/libqxcb.so", "lib/libQt6Core.so.6", "lib/libtorrent-rasterbar.so.2.0"})
        QVERIFY2(QFileInfo::exists(prefix + QLatin1Char('/') + QLatin1String(plugin)), plugin);
}

void TestInstalled::speaksTlsToAnHttpsUpdateServer()
{
    // Without its TLS plug-in the launcher would fail an https channel
    // before sending a byte; with it, the first byte is a TLS handshake record.
    QTcpServer server;
    // No port is given, so the system picks a free one; the configuration can only be written once
    // the server listens.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    // The server reads and never answers. The handshake cannot complete, but only its first byte
    // matters, so no certificate is needed.
    connect(&server, &QTcpServer::newConnection, &server, [&server, &received] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &received] { received += socket->readAll(); });
    });
    LauncherSandbox sandbox("[global]\nname=Test Game\nchannel=https://127.0.0.1:" +
                            QByteArray::number(server.serverPort()) + "/\nexecutable=linux/game\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    // The wait also runs the event loop, without which neither newConnection nor readyRead would
    // reach the lambdas above.
    QTRY_VERIFY2_WITH_TIMEOUT(!received.isEmpty(), qPrintable(launcher.standardError()), 20000);
    QCOMPARE(received.at(0), char(0x16));
}

void TestInstalled::refusesSecondInstanceAndRecoversAfterKill()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));

    LauncherProcess first(sandbox);
    QVERIFY(first.start());
    // The first launcher must be up before the second starts, otherwise either of them could be
    // the one that is refused.
    QVERIFY2(first.waitForWindow(kWindowTitle), qPrintable(first.standardError()));

    LauncherProcess second(sandbox);
    QVERIFY(second.start());
    // waitForWindow() returns the window's id, and zero is treated as "did not appear". The id is
    // what pressReturn() needs to close that very box.
    const quint64 box = second.waitForWindow(QStringLiteral("Launcher is already running"));
    QVERIFY2(box, qPrintable(second.standardError()));
    QVERIFY(second.pressReturn(box));
    // The box holds the second process until it is answered, so the exit can only be awaited after
    // Return.
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(first.isRunning());
    // The second start asked the first one for its window before it went.
    QTRY_VERIFY2(first.standardError().contains(kRaised), qPrintable(first.standardError()));

    // A launcher that dies without cleaning up must not lock the player out.
    first.kill();
    // It uses the same sandbox as the killed launcher and so meets whatever that one left behind.
    LauncherProcess third(sandbox);
    QVERIFY(third.start());
    QVERIFY2(third.waitForWindow(kWindowTitle), qPrintable(third.standardError()));
    QVERIFY(third.isRunning());
}

void TestInstalled::freshHomeGetsLayoutVersionAndDataDirectory()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    QFile settings(sandbox.settingsFile(kGame));
    // The file is opened without a retry: the launcher has to have written its settings by the
    // time its window is up.
    QVERIFY2(settings.open(QIODevice::ReadOnly), qPrintable(settings.fileName()));
    // Whole lines are compared, so "version=20" would not pass for "version=2".
    QVERIFY(settings.readAll().split('\n').contains("version=2"));
    QVERIFY(QFileInfo(sandbox.dataDir(kGame)).isDir());
}

void TestInstalled::migratesOldLayout()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    // The old layout had one directory for the launcher, with the data and the torrent named after
    // "duskhollow". The checks below expect duskhollow/ to become game_data/ and
    // duskhollow.torrent to become game.torrent, both in the directory of the game.
    const QString old = sandbox.home() + QStringLiteral("/.local/share/Tarnwick/Launcher");
    writeFile(old + QStringLiteral("/duskhollow/linux/data.pak"), "game data");
    writeFile(old + QStringLiteral("/duskhollow.torrent"), "torrent");
    // There is no version key here, which is how the launcher meets settings from before the
    // layout had a number; afterwards the key must read 2.
    writeFile(sandbox.settingsFile(kGame), "[bt]\ndatapath=/somewhere/else\nseed_enabled=false\n");

    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    const QString data = sandbox.dataDir(kGame);
    QFile moved(data + QStringLiteral("/game_data/linux/data.pak"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("game data"));
    QVERIFY(QFileInfo::exists(data + QStringLiteral("/game.torrent")));
    // The old directory itself has to go, not only the two entries that were moved out of it.
    QVERIFY(!QFileInfo::exists(old));

    // The file is parsed again by a new QSettings, so the checks see what the launcher stored and
    // are independent of the order of its lines.
    QSettings store(sandbox.settingsFile(kGame), QSettings::IniFormat);
    QVERIFY(!store.contains(QStringLiteral("bt/datapath")));
    QCOMPARE(store.value(QStringLiteral("bt/seed_enabled")).toBool(), false);
    QCOMPARE(store.value(QStringLiteral("version")).toInt(), 2);
}

void TestInstalled::endlessUpdateKeepsOldTorrentInBoundedMemory()
{
    testsupport::HttpFixture server;
    QVERIFY(server.listen());
    // The reply has no Content-Length, so the launcher cannot tell its size beforehand and has to
    // stop by counting what arrives.
    server.setReply(testsupport::HttpFixture::endless(
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nUPDATE:", QByteArray(64 * 1024, 'x')));
    LauncherSandbox sandbox("[global]\nname=Test Game\nchannel=" + server.url().toUtf8() +
                            "\nexecutable=linux/game\nplay_on_error=true\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString torrent = sandbox.dataDir(kGame) + QStringLiteral("/game.torrent");
    // The length is passed because the bytes contain a zero: taken as a C string, the value would
    // end after 58 bytes and lose the zero and the final "old", 62 bytes in all.
    const QByteArray old("d8:announce30:http://127.0.0.1/announce4:infod4:name3:olde\0old", 62);
    writeFile(torrent, old);

    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    // The limit in the message is that of the torrent plus 7, the length of the "UPDATE:" that
    // precedes it in the reply.
    const QString damaged = QStringLiteral("UpdateServer::applyUpdate(): damaged BT-info \"the "
                                           "reply is larger than %1 bytes\"")
                                .arg(maxGameTorrentSize + 7);
    // Generous: a loaded machine starts the launcher slowly.
    QTRY_VERIFY2_WITH_TIMEOUT(launcher.standardError().contains(damaged),
                              qPrintable(launcher.standardError()), 60000);
    // The check failed and the launcher offers to go on with the torrent it has.
    const quint64 box = launcher.waitForWindow(QStringLiteral("Unable to check update server"));
    QVERIFY2(box, qPrintable(launcher.standardError()));

    // The box is still open, so the process is alive; once it has ended, its /proc entry can no
    // longer be read.
    QFile status(QStringLiteral("/proc/%1/status").arg(launcher.pid()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    // This stays -1 if no VmHWM line is found, and both variants of the check below then fail.
    qint64 peakKiB = -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // VmHWM is the highest resident size so far, so memory that was taken and already released
        // still counts. From "VmHWM:   51200 kB", mid(6) drops the label, trimmed() the blanks,
        // and the first word gives 51200.
        if (line.startsWith("VmHWM:"))
            peakKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    qInfo("peak memory of the launcher: %lld KiB after %lld bytes of endless reply", peakKiB,
          server.bytesRepeated());
    // A low peak proves nothing if little was sent, so the server must have sent at least as much
    // as a torrent may hold.
    QVERIFY2(server.bytesRepeated() >= maxGameTorrentSize, qPrintable(launcher.standardError()));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's shadow memory and quarantine are part of the figure: the
    // bound holds for the launcher players run, not for this build.
    QVERIFY2(peakKiB > 0, qPrintable(QString::number(peakKiB)));
#else
    // The figure is in KiB, so the bound is 100 MiB.
    QVERIFY2(peakKiB > 0 && peakKiB < 100 * 1024, qPrintable(QString::number(peakKiB)));
#endif

    // The refused reply must not have touched the stored torrent, not even in part, so the file is
    // compared byte for byte.
    QFile kept(torrent);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), old);
}

void TestInstalled::refusesBadConfiguration_data()
{
    QTest::addColumn<QByteArray>("cfg"); // null: no game.cfg at all
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("log"); // %1: the configuration's path, quoted

    // The rows with an unusable value share this title, so only the log line tells which check
    // refused the configuration.
    const QString invalid = QStringLiteral("Invalid game configuration");
    QTest::newRow("missing") << QByteArray() << "Unable to open game configuration"
                             << "MainWindow::MainWindow() unable to open configuration %1";
    QTest::newRow("no-channel") << QByteArray("[global]\nname=Test Game\nexecutable=linux/game\n")
                                << invalid
                                << "platformInitialize() invalid configuration %1 "
                                   "\"global/channel is missing\"";
    QTest::newRow("no-executable")
        << QByteArray("[global]\nname=Test Game\nchannel=http://127.0.0.1:9/\n") << invalid
        << "platformInitialize() invalid configuration %1 \"global/executable is missing\"";
    // Unchecked, the data directory would be the sandbox itself, beside HOME.
    QTest::newRow("name-climbs")
        << QByteArray(
               "[global]\nname=../../../..\nchannel=http://127.0.0.1:9/\nexecutable=linux/game\n")
        << invalid
        << "platformInitialize() invalid configuration %1 "
           "\"global/name \\\"../../../..\\\" is not a plain name\"";
    // The refused value stands inside a quoted reason, so its own quotes appear in the log as \",
    // the same form quoted() produces.
    QTest::newRow("executable-climbs")
        << QByteArray(
               "[global]\nname=Test Game\nchannel=http://127.0.0.1:9/\nexecutable=../../bin/sh\n")
        << invalid
        << "platformInitialize() invalid configuration %1 "
           "\"global/executable \\\"../../bin/sh\\\" is not a file inside the game data "
           "directory\"";
}

void TestInstalled::refusesBadConfiguration()
{
    QFETCH(QByteArray, cfg);
    QFETCH(QString, box);
    QFETCH(QString, log);

    LauncherSandbox sandbox(cfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    // The box is modal to the start: the launcher has to be answered before it can exit with its
    // error status.
    const quint64 window = launcher.waitForWindow(box);
    QVERIFY2(window, qPrintable(launcher.standardError()));
    QVERIFY(launcher.pressReturn(window));
    QVERIFY(launcher.waitForExit());
    // This comes before the exit code because the code means nothing after a crash.
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);

    // The "/bin/../" is deliberate: the log shows the path as the launcher builds it from its own
    // directory, without tidying it, and a cleaned path would not match.
    const QString expected =
        log.arg(quoted(sandbox.prefix() + QStringLiteral("/bin/../game_config/game.cfg")));
    // The output is split so that the expected text has to be a complete line, with nothing before
    // or after it.
    QVERIFY2(launcher.standardError().split(QLatin1Char('\n')).contains(expected),
             qPrintable(expected + QStringLiteral("\n") + launcher.standardError()));
    // Nothing written, in HOME or beside it.
    QCOMPARE(entries(sandbox.home()), QStringList());
    // The directory above HOME holds these three entries, in name order, and a fourth would be
    // something the launcher wrote outside HOME.
    QCOMPARE(
        entries(QFileInfo(sandbox.home()).absolutePath()),
        QStringList({QStringLiteral("home"), QStringLiteral("prefix"), QStringLiteral("tmp")}));
}

void TestInstalled::refusesUnreadableUserSettings()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString settings = sandbox.settingsFile(kGame);
    const QByteArray stored = "[bt]\ndatapath=/games/elsewhere\nseed_enabled=false\n";
    writeFile(settings, stored);
    // Root reads any file: the launcher runs as "nobody", who owns HOME but
    // not the settings file.
    const QString root = QFileInfo(sandbox.home()).absolutePath();
    // "nobody" must be able to pass through the directory above HOME to reach both HOME and the
    // install tree.
    QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadOther | QFile::ExeOther));
    // The order matters: the recursive change hands over everything in HOME, and only then is the
    // settings file given back to root. The other way round, "nobody" would own it and could read
    // it. Changing owners needs root, so the test fails here when run as an ordinary user.
    QCOMPARE(
        QProcess::execute(QStringLiteral("chown"),
                          {QStringLiteral("-R"), QStringLiteral("65534:65534"), sandbox.home()}),
        0);
    QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("0:0"), settings}), 0);
    // With access for the owner alone, neither the group nor others can read the file.
    QVERIFY(QFile::setPermissions(settings, QFile::ReadOwner | QFile::WriteOwner));

    LauncherProcess launcher(sandbox);
    launcher.runAsNobody();
    QVERIFY(launcher.start());
    const quint64 box = launcher.waitForWindow(QStringLiteral("Unable to open user settings"));
    QVERIFY2(box, qPrintable(launcher.standardError()));
    QVERIFY(launcher.pressReturn(box));
    QVERIFY(launcher.waitForExit());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);

    // The line ends with the system's own reason, which shows that the launcher failed on the
    // permissions and not on the contents.
    const QString expected = QStringLiteral("platformInitialize() unable to open user settings ") +
                             quoted(settings) + QStringLiteral(" \"Permission denied\"");
    QVERIFY2(launcher.standardError().split(QLatin1Char('\n')).contains(expected),
             qPrintable(expected + QStringLiteral("\n") + launcher.standardError()));
    // A launcher that cannot read the settings must not replace them with defaults, nor go on to
    // create the game's data directory.
    QCOMPARE(readFileOrMarker(settings), stored);
    QVERIFY(!QFileInfo::exists(sandbox.dataDir(kGame)));
}

void TestInstalled::commandLineAnswersFirst_data()
{
    // "output" and "errors" are the expected beginnings of the two streams; an empty one means
    // that the stream must stay empty.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");

    // The same text is expected on standard output with status 0 when asked for, and on standard
    // error with status 2 after an unknown option.
    const QString usage = QStringLiteral("Usage: velto-launcher [--help] [--version] [Qt options]");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << QStringLiteral("velto-launcher " VELTO_VERSION "\n") << QString();
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << usage << QString();
    // "offscreen" belongs to -platform. If Qt's options were not taken out first, it would be
    // refused as an argument, like game.cfg in the last row.
    QTest::newRow("help-after-qt-option")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                       QStringLiteral("-h")}
        << 0 << usage << QString();
    QTest::newRow("unknown-option")
        << QStringList{QStringLiteral("--frobnicate")} << 2 << QString()
        << QStringLiteral("velto-launcher: Unknown option 'frobnicate'.\n") + usage;
    QTest::newRow("argument") << QStringList{QStringLiteral("game.cfg")} << 2 << QString()
                              << QStringLiteral("velto-launcher: unexpected argument 'game.cfg'");
}

void TestInstalled::commandLineAnswersFirst()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    // A launcher already runs: the answer needs neither the lock nor a display.
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess first(sandbox);
    QVERIFY(first.start());
    QVERIFY2(first.waitForWindow(kWindowTitle), qPrintable(first.standardError()));

    LauncherProcess asked(sandbox);
    // With an empty DISPLAY no window can be opened, so an answer that came only after the
    // graphical start would fail.
    asked.setVariable(QStringLiteral("DISPLAY"), QString());
    QVERIFY(asked.start(arguments));
    // A launcher that waited in a box or went on to run would not exit in time.
    QVERIFY(asked.waitForExit(5000));
    QCOMPARE(asked.exitStatus(), QProcess::NormalExit);
    QCOMPARE(asked.exitCode(), exitCode);
    const QString out = QString::fromLocal8Bit(asked.standardOutput());
    // For "--version" the output has to begin with the name, the version and a newline; for a
    // refused option nothing may appear here.
    QVERIFY2(output.isEmpty() ? out.isEmpty() : out.startsWith(output), qPrintable(out));
    QVERIFY2(errors.isEmpty() ? asked.standardError().isEmpty()
                              : asked.standardError().startsWith(errors),
             qPrintable(asked.standardError()));
    QVERIFY(first.isRunning());
    // The question must not count as a second start, which would have raised the player's window.
    QVERIFY(!first.standardError().contains(kRaised));
}

void TestInstalled::writesItsLogFile()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    // The lines from before the file was known are in it too.
    QFile log(sandbox.logFile(kGame));
    // The file is waited for, since the window alone does not tell that the log has been written.
    QTRY_VERIFY(log.exists());
    // The mask covers owner, group and others. It leaves out Qt's separate "user" bits, which
    // repeat the rights of whoever runs the test. What remains must be read and write for the
    // owner only.
    QCOMPARE(log.permissions() & QFile::Permissions(0x7077), QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // In the file each line gets a time with milliseconds and zone, and its level, which the lines
    // on standard error lack. MultilineOption lets ^ and $ match at every line, so the message may
    // stand anywhere in the log.
    static const QRegularExpression line(
        QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d) debug: "
            "Platform initialization: open files limit \\d+ rising to max \\d+$"),
        QRegularExpression::MultilineOption);
    QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
}

void TestInstalled::unwritableLogDirectory()
{
    // A regular file where the state directory should be: no user, root
    // included, can create a directory below it.
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString blocker = sandbox.home() + QStringLiteral("/state-is-a-file");
    writeFile(blocker, "not a directory");
    LauncherProcess launcher(sandbox);
    // The launcher puts its log below this directory, so creating Tarnwick/Test Game there has to
    // fail.
    launcher.setVariable(QStringLiteral("XDG_STATE_HOME"), blocker);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));
    // The complaint is looked for on standard error, as the log file it is about cannot exist.
    const QStringList complaints =
        launcher.standardError().split(QLatin1Char('\n')).filter(QStringLiteral("Log file \""));
    // Exactly one: the launcher must not complain again for each line it cannot store. The check
    // also protects first() below, which needs a list that is not empty.
    QCOMPARE(complaints.size(), 1);
    QVERIFY2(
        complaints.first().contains(blocker + QStringLiteral("/Tarnwick/Test Game/launcher.log")),
        qPrintable(complaints.first()));
    // A missing log is no reason to stop, so the launcher keeps running.
    QVERIFY(launcher.isRunning());
}

// This build has another vendor name, which the sandbox is told so that its paths follow. The
// usual files must appear under that name, and none of the three Tarnwick directories may be
// created beside them.
void TestInstalled::otherIdentityBuild()
{
    LauncherSandbox sandbox(kGameCfg, QStringLiteral(VELTO_OTHER_LAUNCHER),
                            QStringLiteral("Otherworks"));
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    QFile settings(sandbox.settingsFile(kGame));
    QTRY_VERIFY(settings.exists());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QVERIFY(settings.readAll().split('\n').contains("version=2"));
    QVERIFY(QFileInfo(sandbox.dataDir(kGame)).isDir());
    QTRY_VERIFY(QFileInfo::exists(sandbox.logFile(kGame)));
    for (const char *dir :
         {"/.config/Tarnwick", "/.local/share/Tarnwick", "/.local/state/Tarnwick"})
        QVERIFY2(!QFileInfo::exists(sandbox.home() + QLatin1String(dir)), dir);
}

// The sandbox below is built with braces because round ones around QByteArray() would declare a
// function. The null configuration means that there is no game.cfg, which brings up the first
// error box.
void TestInstalled::speaksThePlayersLanguage()
{
    // Even the first box, before any configuration is read, and Qt's own
    // button in it, from the catalogues the install tree carries.
    LauncherSandbox sandbox{QByteArray()};
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    // These variables take precedence over LANG, so the tester's own values would decide the
    // language; when empty they count as not set.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        launcher.setVariable(QLatin1String(name), QString());
    launcher.setVariable(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    QVERIFY(launcher.start());
    const quint64 box =
        launcher.waitForWindow(QStringLiteral("Spielkonfiguration kann nicht geöffnet werden"));
    QVERIFY2(box, qPrintable(launcher.standardError()));
    // The title proves the launcher's own translation; this file name in the log is the sign that
    // Qt's catalogue, which holds the button's text, was used too.
    QVERIFY2(launcher.standardError().contains(QStringLiteral("qtbase_de.qm")),
             qPrintable(launcher.standardError()));
    QVERIFY(launcher.pressReturn(box));
    QVERIFY(launcher.waitForExit());
    QCOMPARE(launcher.exitCode(), 1);
}

void TestInstalled::desktopEntryFollowsTheTree()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString entry = sandbox.home() + QStringLiteral("/.local/share/applications/"
                                                          "velto-launcher.desktop");
    const QString icon = sandbox.home() + QStringLiteral("/.local/share/icons/hicolor/256x256/"
                                                         "apps/velto-launcher.png");
    // QVERIFY inside a lambda leaves only the lambda, so the test looks at currentTestFailed()
    // after each call and stops there itself. The executable is passed in because the tree moves
    // during the test, while the environment, and with it HOME, stays the same.
    const auto startAndStop = [&sandbox](const QString &executable) {
        LauncherProcess launcher(executable, {}, sandbox.environment());
        QVERIFY(launcher.start());
        QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));
        launcher.kill();
    };
    // Answered without a display, as a shell or an uninstaller asks.
    const auto command = [&sandbox](const QString &executable, const QString &option) {
        // The option makes the launcher do its work and exit with 0, without a window to wait for
        // or a process to kill.
        LauncherProcess launcher(executable, {option}, sandbox.environment());
        launcher.setVariable(QStringLiteral("DISPLAY"), QString());
        QVERIFY(launcher.start());
        QVERIFY(launcher.waitForExit());
        QVERIFY2(launcher.exitCode() == 0, qPrintable(launcher.standardError()));
    };

    // The first start writes the entry for the tree it runs from.
    const QString first = sandbox.prefix() + QStringLiteral("/bin/velto-launcher");
    startAndStop(first);
    if (QTest::currentTestFailed())
        return;
    QString complaints = validateEntry(entry);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    // This path needs no escaping, so the value is just the path in quotes.
    QCOMPARE(entryKey(entry, "Exec"), QLatin1Char('"') + first + QLatin1Char('"'));
    QCOMPARE(entryKey(entry, "Name"), kGame);
    QCOMPARE(entryKey(entry, "Icon"), QStringLiteral("velto-launcher"));
    QCOMPARE(QImage(icon).size(), QSize(256, 256));

    // The player moves the tree to a folder whose name needs quoting.
    const QString games = QFileInfo(sandbox.home()).absolutePath() + QStringLiteral("/Games");
    QVERIFY(QDir().mkpath(games));
    // From here on sandbox.prefix() names a directory that is gone. The name has a blank, quotes
    // and a dollar sign: in the entry, each quote becomes \\" and the dollar sign \\$.
    const QString moved = games + QStringLiteral("/Lantern \"Night\" $1");
    QVERIFY(QDir().rename(sandbox.prefix(), moved));
    // The entry already exists and points to the old place, so this start has to rewrite it.
    startAndStop(moved + QStringLiteral("/bin/velto-launcher"));
    if (QTest::currentTestFailed())
        return;
    complaints = validateEntry(entry);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    // In the file: ", $ and \ escaped once for the quotes, each backslash once more.
    QCOMPARE(entryKey(entry, "Exec"),
             QLatin1Char('"') + games +
                 QStringLiteral("/Lantern \\\\\"Night\\\\\" \\\\$1/bin/velto-launcher\""));

    // Removed for good: the next start leaves the menu alone, until asked.
    command(moved + QStringLiteral("/bin/velto-launcher"),
            QStringLiteral("--remove-desktop-entry"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QFileInfo::exists(entry));
    QVERIFY(!QFileInfo::exists(icon));
    // An ordinary start wrote the entry before, so its absence now shows that the launcher
    // remembers the removal.
    startAndStop(moved + QStringLiteral("/bin/velto-launcher"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QFileInfo::exists(entry));
    // The explicit request overrides the remembered removal and has to bring back both the entry
    // and the icon.
    command(moved + QStringLiteral("/bin/velto-launcher"),
            QStringLiteral("--install-desktop-entry"));
    if (QTest::currentTestFailed())
        return;
    complaints = validateEntry(entry);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    QVERIFY(QFileInfo::exists(icon));
}

// The test itself opens no window, and QImage works without a graphical application; the event
// loop for the local servers and the waits is there all the same. The .moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestInstalled)
#include "tst_installed.moc"
