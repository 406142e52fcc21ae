#include "launcherprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

LauncherSandbox::LauncherSandbox(const QByteArray &gameCfg)
{
    const QString installed = qEnvironmentVariable("VELTO_PREFIX");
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
    if (!QFile::copy(installed + QStringLiteral("/bin/velto-launcher"),
                     p + QStringLiteral("/bin/velto-launcher"))) {
        problem = QStringLiteral("cannot copy the launcher");
        return;
    }
    QFile::link(installed + QStringLiteral("/lib"), p + QStringLiteral("/lib"));
    QFile::link(installed + QStringLiteral("/plugins"), p + QStringLiteral("/plugins"));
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

QString LauncherSandbox::dataDir(const QString &game) const
{
    return home() + QStringLiteral("/.local/share/Tarnwick/") + game;
}

QString LauncherSandbox::settingsFile(const QString &game) const
{
    return home() + QStringLiteral("/.config/Tarnwick/") + game + QStringLiteral(".conf");
}

QProcessEnvironment LauncherSandbox::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

LauncherProcess::LauncherProcess(const LauncherSandbox &sandbox)
    : program(sandbox.prefix() + QStringLiteral("/bin/velto-launcher"))
{
    process.setProcessEnvironment(sandbox.environment());
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

LauncherProcess::~LauncherProcess()
{
    kill();
}

bool LauncherProcess::start()
{
    process.start(program, {});
    return process.waitForStarted(10000);
}

quint64 LauncherProcess::waitForWindow(const QString &title, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && isRunning()) {
        if (const quint64 id = visibleWindow(title))
            return id;
        // Keep this process's own servers (update server, tracker client)
        // answering while the launcher is being watched.
        QTest::qWait(100);
        standardError();
    }
    return 0;
}

quint64 LauncherProcess::visibleWindow(const QString &title)
{
    QByteArray out;
    if (!runXdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--pid"), QString::number(pid()), QStringLiteral("--name"),
                     QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')},
                    &out))
        return 0;
    return out.trimmed().split('\n').value(0).toULongLong();
}

bool LauncherProcess::pressReturn(quint64 window)
{
    return runXdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                       QString::number(window), QStringLiteral("key"),
                       QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
}

bool LauncherProcess::click(quint64 window, int x, int y)
{
    // As a hand would: onto the spot, a moment's rest, press, release. No
    // --sync: this xdotool waits for ever when the pointer is already there.
    return runXdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                       QString::number(window), QString::number(x), QString::number(y),
                       QStringLiteral("sleep"), QStringLiteral("0.15"), QStringLiteral("mousedown"),
                       QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.05"),
                       QStringLiteral("mouseup"), QStringLiteral("1")});
}

bool LauncherProcess::waitForExit(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (isRunning() && !deadline.hasExpired())
        QTest::qWait(50);
    standardError();
    return !isRunning();
}

void LauncherProcess::kill()
{
    if (isRunning()) {
        process.kill();
        process.waitForFinished(10000);
    }
}

QString LauncherProcess::standardError()
{
    errors += process.readAllStandardError();
    return QString::fromLocal8Bit(errors);
}

bool runXdotool(const QStringList &args, QByteArray *output, int timeoutMs)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    if (!xdotool.waitForFinished(timeoutMs)) {
        xdotool.kill();
        xdotool.waitForFinished();
        return false;
    }
    if (output)
        *output = xdotool.readAllStandardOutput();
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

QString desktopMissing()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("needs an X display (scripts/test starts Xvfb)");
    if (!runXdotool({QStringLiteral("version")}))
        return QStringLiteral("needs xdotool");
    return QString();
}
