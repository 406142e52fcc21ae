/*
 * Gives tests a sandboxed process: private directories and settings, an installed launcher
 * context, and a record of what is logged. isolateUserEnvironment redirects the environment
 * variables, while setUpSandbox redirects QSettings and goes on to setUpPaths, which builds a
 * LauncherContext and installs it. Log capture works through a Qt message handler that appends to
 * a list shared at file level, which LogCapture empties, reads and filters under a mutex. Both
 * kinds of setup must come before the code that reads the settings, paths or names they change.
 */
#include "support/testsupport.h"

#include "app/launchercontext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkInterface>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace testsupport {

// An interface that is down does not count: loopback with a downed eth0 still passes, and the same
// eth0 brought up fails.
bool inPrivateNetworkNamespace()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!(iface.flags() & QNetworkInterface::IsLoopBack) &&
            (iface.flags() & QNetworkInterface::IsUp))
            return false;
    }
    return true;
}

void setUpPaths(const QString &root, const QByteArray &gameCfg)
{
    QDir().mkpath(root + QStringLiteral("/bin"));
    QDir().mkpath(root + QStringLiteral("/game_config"));
    QDir().mkpath(root + QStringLiteral("/data"));
    LauncherPaths value =
        composeLauncherPaths(root + QStringLiteral("/bin"), root + QStringLiteral("/data"));
    // Without a new configuration the one of the previous sandbox stays.
    GameConfig config = launcherContext().game;
    // Null and empty differ here: an empty but non-null text writes an empty game.cfg and reads it
    // back.
    if (!gameCfg.isNull()) {
        QFile file(value.game_config_file);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(gameCfg);
        // Closing flushes the buffered text, so the read below, which goes by path, finds the
        // whole file.
        file.close();
        // Read as the launcher reads it; a test of a refused one reads it again.
        GameConfigProblem problem;
        config = GameConfig::read(value.game_config_file, &problem);
    }
    // Kept until the process ends: what a test built on one may outlive it.
    static std::vector<std::unique_ptr<LauncherContext>> contexts;
    // The installed pointer is a raw one. Holding each context through a unique_ptr keeps its
    // address when the vector grows.
    contexts.push_back(std::make_unique<LauncherContext>(std::move(value), std::move(config)));
    installLauncherContext(contexts.back().get());
}

void setUpSandbox(const QString &base, const QString &applicationName, const QByteArray &gameCfg)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       base + QStringLiteral("/settings"));
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationName(applicationName);
    setUpPaths(base + QStringLiteral("/root"), gameCfg);
}

QString isolateUserEnvironment(const QString &applicationName)
{
    // Being static, the directory is made once, before TMPDIR changes, and a later call returns
    // the same base.
    static QTemporaryDir root;
    const QString base = root.path();
    for (const char *sub : {"home", "config", "data", "tmp", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    // XDG_RUNTIME_DIR is required to be accessible to its owner alone.
    QFile::setPermissions(base + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", QFile::encodeName(base + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(base + QStringLiteral("/data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/runtime")));
    qputenv("TMPDIR", QFile::encodeName(base + QStringLiteral("/tmp")));
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnwick.example"));
    QCoreApplication::setApplicationName(applicationName);
    return base;
}

namespace {
// The fallback stands for a failed open only; an empty file still gives empty bytes.
QByteArray readFileOr(const QString &path, const QByteArray &unreadable)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : unreadable;
}
} // namespace

QByteArray readFile(const QString &path)
{
    return readFileOr(path, QByteArray());
}

QByteArray readFileOrMarker(const QString &path)
{
    return readFileOr(path, QByteArrayLiteral("<unreadable>"));
}

namespace {
// Qt's handler is a plain function without user data, so its state lives here. Captures share it,
// so keep one alive at a time.
QMutex captureMutex;
QStringList captured;
QtMessageHandler chained = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QString level;
    switch (type) {
    case QtDebugMsg:
        level = QStringLiteral("debug");
        break;
    case QtInfoMsg:
        level = QStringLiteral("info");
        break;
    case QtWarningMsg:
        level = QStringLiteral("warning");
        break;
    case QtCriticalMsg:
        level = QStringLiteral("critical");
        break;
    case QtFatalMsg:
        level = QStringLiteral("fatal");
        break;
    }
    {
        // Locked for the append only, so the earlier handler runs without holding up readers of
        // the list.
        QMutexLocker locker(&captureMutex);
        captured.append(level + QStringLiteral(": ") + text);
    }
    if (chained)
        chained(type, context, text);
}
} // namespace

LogCapture::LogCapture()
{
    // Held across the installation: a message from another thread waits in captureHandler until
    // chained is set, and is still passed on.
    QMutexLocker locker(&captureMutex);
    captured.clear();
    previous = qInstallMessageHandler(captureHandler);
    chained = previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    QMutexLocker locker(&captureMutex);
    chained = nullptr;
}

QStringList LogCapture::lines() const
{
    QMutexLocker locker(&captureMutex);
    return captured;
}

QStringList LogCapture::lines(const QString &level) const
{
    QStringList result;
    // For "warning" the prefix is "warning: ", 9 characters, so "warning: disk full" yields "disk
    // full".
    const QString prefix = level + QStringLiteral(": ");
    // lines() locks and returns a copy. The mutex is not recursive, so taking it here as well
    // would deadlock.
    for (const QString &line : lines()) {
        if (line.startsWith(prefix))
            result.append(line.mid(prefix.size()));
    }
    return result;
}

bool LogCapture::contains(const QString &text) const
{
    // The search covers the level prefix too, so "warning: disk" can match.
    for (const QString &line : lines()) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker locker(&captureMutex);
    captured.clear();
}

} // namespace testsupport
