/*
 * Builds a throwaway install tree and home in a temporary directory, runs a launcher from it as a
 * child process, drives its windows through xdotool and publishes a game for it to fetch. The
 * sandbox supplies the program path and environment that a LauncherProcess takes at construction,
 * so it must outlive that process. Window lookup goes by process id, and the id it yields is what
 * the click and key functions take. The xdotool calls share runXdotool(), which blocks.
 * publishGame() stands apart: it returns running servers, which last as long as the caller keeps
 * them.
 */
#include "launcherprocess.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/types.h>

// Failures are reported through `problem`, not thrown. `valid` is set on the last line alone, so
// each early return leaves the sandbox invalid with its reason; check isValid() before using the
// tree.
LauncherSandbox::LauncherSandbox(const QByteArray &gameCfg, const QString &program,
                                 const QString &organisation)
    : org(organisation)
{
    const QString installed = qEnvironmentVariable("VELTO_PREFIX");
    // The empty check comes first: without it the path would become /bin/velto-launcher on the
    // host itself.
    if (installed.isEmpty() ||
        !QFileInfo::exists(installed + QStringLiteral("/bin/velto-launcher"))) {
        problem = QStringLiteral("no installed launcher in VELTO_PREFIX (run scripts/test)");
        return;
    }
    const QString p = prefix();
    QDir().mkpath(p + QStringLiteral("/bin"));
    QDir().mkpath(home());
    QDir().mkpath(root.filePath(QStringLiteral("tmp")));
    // A copy, not a link: the launcher finds game_config beside its real path.
    const QString launcher =
        program.isEmpty() ? installed + QStringLiteral("/bin/velto-launcher") : program;
    if (!QFile::copy(launcher, p + QStringLiteral("/bin/velto-launcher"))) {
        problem = QStringLiteral("cannot copy the launcher");
        return;
    }
    // qt.conf sends Qt to the tree's plug-ins, as in a player's copy.
    const QString qtConf = installed + QStringLiteral("/bin/qt.conf");
    // A tree without qt.conf is accepted; only a copy that fails is an error.
    if (QFileInfo::exists(qtConf) && !QFile::copy(qtConf, p + QStringLiteral("/bin/qt.conf"))) {
        problem = QStringLiteral("cannot copy qt.conf");
        return;
    }
    // These are links, so removing the temporary directory drops them and leaves the installed
    // tree in place.
    QFile::link(installed + QStringLiteral("/lib"), p + QStringLiteral("/lib"));
    QFile::link(installed + QStringLiteral("/plugins"), p + QStringLiteral("/plugins"));
    QFile::link(installed + QStringLiteral("/translations"), p + QStringLiteral("/translations"));
    // Null and empty differ: an empty but non-null array still writes a game.cfg of zero bytes,
    // while a null one leaves out the whole game_config directory.
    if (!gameCfg.isNull()) {
        QDir().mkpath(p + QStringLiteral("/game_config"));
        QFile cfg(p + QStringLiteral("/game_config/game.cfg"));
        if (!cfg.open(QIODevice::WriteOnly) || cfg.write(gameCfg) != gameCfg.size()) {
            problem = QStringLiteral("cannot write game.cfg");
            return;
        }
    }
    valid = true;
}

// Spells out the default XDG location, which holds because environment() removes the XDG overrides
// and sets HOME. For "End To End" it gives <home>/.local/share/<org>/End To End.
QString LauncherSandbox::dataDir(const QString &game) const
{
    return home() + QStringLiteral("/.local/share/") + org + QLatin1Char('/') + game;
}

QString LauncherSandbox::logFile(const QString &game) const
{
    return home() + QStringLiteral("/.local/state/") + org + QLatin1Char('/') + game +
           QStringLiteral("/launcher.log");
}

// Here the game names a file in the organisation's directory, not a directory of its own:
// <home>/.config/<org>/End To End.conf.
QString LauncherSandbox::settingsFile(const QString &game) const
{
    return home() + QStringLiteral("/.config/") + org + QLatin1Char('/') + game +
           QStringLiteral(".conf");
}

QProcessEnvironment LauncherSandbox::environment() const
{
    // Read at call time, so variables a test sets with qputenv() reach the launcher only if they
    // are set before the LauncherProcess is constructed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    // xdotool sees X windows only, so a Wayland session must not choose the platform.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

LauncherProcess::LauncherProcess(const LauncherSandbox &sandbox)
    : program(sandbox.prefix() + QStringLiteral("/bin/velto-launcher"))
{
    process.setProcessEnvironment(sandbox.environment());
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

LauncherProcess::LauncherProcess(const QString &executable, const QStringList &args,
                                 const QProcessEnvironment &environment)
    : program(executable)
    , arguments(args)
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

LauncherProcess::~LauncherProcess()
{
    kill();
}

bool LauncherProcess::signal(int number)
{
    // The running check also guards the pid: it is 0 once the process has ended, and ::kill(0, n)
    // would signal the test's own process group. True means the signal was sent, not that the
    // launcher has quit.
    return isRunning() && ::kill(pid_t(pid()), number) == 0;
}

void LauncherProcess::setVariable(const QString &name, const QString &value)
{
    QProcessEnvironment env = process.processEnvironment();
    if (value.isEmpty())
        env.remove(name);
    else
        env.insert(name, value);
    process.setProcessEnvironment(env);
}

bool LauncherProcess::start(const QStringList &extraArguments)
{
    if (unprivileged) {
        // setpriv execs the launcher in its own place: the pid stays.
        const QStringList wrapped = {
            QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups"), QStringLiteral("--"), program};
        process.start(QStringLiteral("setpriv"), wrapped + arguments + extraArguments);
    } else {
        process.start(program, arguments + extraArguments);
    }
    // True says that the process started, not that a window is up. With the wrapper it speaks for
    // setpriv.
    return process.waitForStarted(10000);
}

// A result of 0 can also mean that the launcher exited early. The deadline is checked between
// rounds, so a slow xdotool call can overrun it.
quint64 LauncherProcess::waitForWindow(const QString &title, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && isRunning()) {
        if (const quint64 id = visibleWindow(title))
            return id;
        // Keep this process's own servers (update server, tracker client)
        // answering while the launcher is being watched.
        QTest::qWait(100);
        // Called for its side effect of moving new output into `errors`.
        standardError();
    }
    return 0;
}

quint64 LauncherProcess::visibleWindow(const QString &title)
{
    return visibleWindowOf(pid(), title);
}

bool LauncherProcess::pressReturn(quint64 window)
{
    // One xdotool run does both steps, so the key is sent only after --sync has seen the focus
    // arrive.
    return runXdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                       QString::number(window), QStringLiteral("key"),
                       QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
}

bool LauncherProcess::pressKeys(quint64 window, const QStringList &keys)
{
    QStringList args{QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                     QString::number(window)};
    // Each key adds five arguments and a 0.1 s rest, so two keys make 3 + 2 * 5 = 13 arguments.
    // The rests count towards runXdotool()'s 10 s limit, which a list of 100 keys would use up.
    for (const QString &key : keys)
        args << QStringLiteral("key") << QStringLiteral("--clearmodifiers") << key
             << QStringLiteral("sleep") << QStringLiteral("0.1");
    return runXdotool(args);
}

bool LauncherProcess::click(quint64 window, int x, int y)
{
    return clickWindow(window, x, y);
}

bool LauncherProcess::waitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired())
        QTest::qWait(50);
    // Collects what the launcher wrote just before it ended.
    standardError();
    return !isRunning();
}

void LauncherProcess::kill()
{
    if (isRunning()) {
        process.kill();
        // Waiting reaps the child, but the test's event loop does not run meanwhile, unlike in
        // waitForExit().
        process.waitForFinished(10000);
    }
}

QString LauncherProcess::standardError()
{
    // Output accumulates across calls and restarts, so repeated checks see the full text, whereas
    // standardOutput() hands over each byte once. Decoding the whole buffer keeps a character
    // split between two reads intact.
    errors += process.readAllStandardError();
    return QString::fromLocal8Bit(errors);
}

QByteArray LauncherProcess::standardOutput()
{
    return process.readAllStandardOutput();
}

bool runXdotool(const QStringList &args, QByteArray *output, int timeoutMs)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    // Also false when xdotool cannot be started, which desktopMissing() relies on. `output` is
    // then left untouched; after a non-zero exit it is filled although the result is false.
    if (!xdotool.waitForFinished(timeoutMs)) {
        xdotool.kill();
        xdotool.waitForFinished();
        return false;
    }
    if (output)
        *output = xdotool.readAllStandardOutput();
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

quint64 visibleWindowOf(qint64 pid, const QString &title)
{
    // The process's windows, then each one's title compared here: given a
    // pid and a name, xdotool takes a window that has either, and its name
    // pattern misses titles that are not ASCII.
    QByteArray out;
    if (!runXdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--pid"), QString::number(pid)},
                    &out))
        return 0;
    // Splitting empty output yields one empty element, hence the check below. A window that closes
    // between the search and the name query fails that query and is skipped.
    for (const QByteArray &id : out.trimmed().split('\n')) {
        QByteArray name;
        if (!id.isEmpty() &&
            runXdotool({QStringLiteral("getwindowname"), QString::fromLatin1(id)}, &name) &&
            QString::fromUtf8(name.endsWith('\n') ? name.chopped(1) : name) == title)
            return id.toULongLong();
    }
    return 0;
}

// The coordinates count from the window's top left corner. True means xdotool ran, not that a
// button reacted, so callers watch for the effect and click again.
bool clickWindow(quint64 window, int x, int y)
{
    // As a hand would: onto the spot, a moment's rest, press, release. No
    // --sync: this xdotool waits for ever when the pointer is already there.
    return runXdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                       QString::number(window), QString::number(x), QString::number(y),
                       QStringLiteral("sleep"), QStringLiteral("0.15"), QStringLiteral("mousedown"),
                       QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.05"),
                       QStringLiteral("mouseup"), QStringLiteral("1")});
}

QString desktopMissing()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("needs an X display (scripts/test starts Xvfb)");
    if (!runXdotool({QStringLiteral("version")}))
        return QStringLiteral("needs xdotool");
    return QString();
}

PublishedGame publishGame(const QString &workDir, const QList<testsupport::PayloadFile> &files,
                          const QByteArray &gameScript)
{
    PublishedGame game;
    const QString payload = workDir + QStringLiteral("/seed/linux");
    QFile script(payload + QStringLiteral("/game"));
    // The order matters: opening the script creates the file but not its directory, so
    // makePayload() goes first.
    if (!testsupport::makePayload(payload, files) || !script.open(QIODevice::WriteOnly) ||
        script.write(gameScript) != gameScript.size()) {
        game.error = QStringLiteral("cannot write the game's payload");
        return game;
    }
    // Flushes the script to disk before makeTorrent() reads the payload; buffered bytes would be
    // missing from the torrent.
    script.close();

    // The tracker is created before the torrent, which carries its announce URL, but started after
    // it, because it needs the torrent's hashes.
    game.tracker = std::make_unique<testsupport::Tracker>();
    const testsupport::TorrentFile torrent =
        testsupport::makeTorrent(payload, workDir + QStringLiteral("/published.torrent"),
                                 game.tracker->announceUrl(), 64 * 1024);
    QFile published(torrent.path);
    if (torrent.infoHash.isEmpty() || !published.open(QIODevice::ReadOnly)) {
        game.error = QStringLiteral("cannot make the game's torrent");
        return game;
    }
    game.torrent = published.readAll();
    if (!game.tracker->start(torrent.announcedHashes, &game.error))
        return game;
    game.seeder = std::make_unique<testsupport::Seeder>();
    // The seeder gets the parent of the payload directory, since the torrent's own top directory
    // is "linux".
    if (!game.seeder->start(torrent.path, workDir + QStringLiteral("/seed"), &game.error))
        return game;

    // The handler captures copies because it outlives this function and the caller may move `game`
    // apart. A launcher without the torrent is sent it after "UPDATE:"; on its next start it asks
    // with the digest and gets FRESH.
    const QByteArray bytes = game.torrent;
    const QByteArray current = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    game.http = std::make_unique<testsupport::HttpFixture>();
    if (!game.http->listen()) {
        game.error = QStringLiteral("the update server cannot listen");
        return game;
    }
    game.http->setHandler([bytes, current](const testsupport::HttpFixture::Request &request) {
        if (request.target.endsWith("/latest/" + current))
            return testsupport::HttpFixture::reply(200, "FRESH");
        return testsupport::HttpFixture::reply(200, "UPDATE:" + bytes);
    });
    return game;
}
