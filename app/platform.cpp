#include "app/platform.h"

#include "app/identity.h"
#include "app/paths.h"
#include "app/translations.h"
#include "app/usersettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr quint64 kWantedOpenFiles = 10240;
}

quint64 openFilesLimitFor(quint64 hardLimit)
{
    // RLIM_INFINITY is the largest unsigned value, so it yields the wanted limit.
    return qMin(hardLimit, kWantedOpenFiles);
}

void raiseOpenFilesLimit()
{
    struct rlimit limit
    {
    };
    getrlimit(RLIMIT_NOFILE, &limit);
    const quint64 wanted = openFilesLimitFor(static_cast<quint64>(limit.rlim_max));
    qDebug() << "Platform initialization: open files limit" << static_cast<quint64>(limit.rlim_cur)
             << "rising to max" << wanted;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
}

QString GameConfigProblem::logText() const
{
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return QStringLiteral("%1 is missing").arg(key);
    case Kind::NotPlainName:
        return QStringLiteral("%1 \"%2\" is not a plain name").arg(key, value);
    case Kind::OutsideGameData:
        return QStringLiteral("%1 \"%2\" is not a file inside the game data directory")
            .arg(key, value);
    }
    return QString();
}

QString GameConfigProblem::playerText() const
{
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return QCoreApplication::translate("MainWindow", "The key %1 is missing.").arg(key);
    case Kind::NotPlainName:
        return QCoreApplication::translate("MainWindow",
                                           "The key %1 must be a name without \"/\" or \"..\".")
            .arg(key);
    case Kind::OutsideGameData:
        return QCoreApplication::translate(
                   "MainWindow", "The key %1 must name a file inside the game data directory.")
            .arg(key);
    }
    return QString();
}

GameConfigProblem checkGameConfig(const QSettings &gameSettings)
{
    const auto text = [&gameSettings](const char *key) {
        return gameSettings.value(QLatin1String(key)).toString();
    };
    using Kind = GameConfigProblem::Kind;
    const QString channelKey = QStringLiteral("global/channel");
    const QString executableKey = QStringLiteral("global/executable");
    const QString nameKey = QStringLiteral("global/name");

    if (text("global/channel").isEmpty())
        return {Kind::Missing, channelKey, QString()};
    const QString executable = text("global/executable");
    if (executable.isEmpty())
        return {Kind::Missing, executableKey, QString()};
    // The name becomes a directory of the launcher's data and of the user
    // settings: it must stay one directory.
    const QString name = text("global/name");
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String("."))
        return {Kind::NotPlainName, nameKey, name};
    // The program is the game data directory followed by this, and it is made
    // executable before it runs.
    const QString cleaned = QDir::cleanPath(executable);
    if (QDir::isAbsolutePath(executable) || cleaned == QLatin1String(".") ||
        cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return {Kind::OutsideGameData, executableKey, executable};
    return {};
}

QString unreadableReason(const QString &path)
{
    // Absent is fine (a first start); anything else that stops a read, a
    // directory on the way included, is not.
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return QString();
}

void migrateDataLayout(const QString &dataPath, QSettings &userSettings)
{
    const QDir parent = QFileInfo(dataPath).dir();
    if (QFileInfo(parent.filePath(QStringLiteral("Launcher"))).isDir()) {
        // Each rename is tried whatever became of the one before; a rename
        // never replaces an existing destination.
        QDir().rename(parent.absoluteFilePath(QStringLiteral("Launcher")), dataPath);
        QDir().rename(dataPath + QStringLiteral("/duskhollow/"),
                      dataPath + QStringLiteral("/game_data/"));
        QFile::rename(dataPath + QStringLiteral("/duskhollow.torrent"),
                      dataPath + QStringLiteral("/game.torrent"));
    }
    if (UserSettings::dataPath.isStored(userSettings))
        UserSettings::dataPath.remove(userSettings);
}

void platformInitialize()
{
    const QString appDir = QCoreApplication::applicationDirPath();

    // The launcher ships its own plug-ins; the toolkit's defaults are dropped.
    QDir pluginDir(appDir);
    pluginDir.cdUp();
    pluginDir.cd(QStringLiteral("plugins"));
    QCoreApplication::setLibraryPaths({pluginDir.absolutePath()});

    // Filled here and installed once complete: nothing reads the paths
    // before this function returns.
    LauncherPaths value = composeLauncherPaths(appDir, QString());
    // Before the first box, so that even the refusal below speaks the
    // player's language.
    installTranslations(value.game_config_dir, QLocale());

    raiseOpenFilesLimit();

    if (!QFileInfo(value.game_config_file).isReadable()) {
        qCritical() << "MainWindow::MainWindow() unable to open configuration"
                    << value.game_config_file;
        QMessageBox::critical(
            nullptr, QCoreApplication::translate("MainWindow", "Unable to open game configuration"),
            QCoreApplication::translate("MainWindow", "Unable to open game configuration."));
        std::exit(1);
    }

    // Never released: the store is read until the process ends.
    value.game_settings = new QSettings(value.game_config_file, QSettings::IniFormat);

    // Before the name becomes a path and before anything is written.
    const GameConfigProblem problem = checkGameConfig(*value.game_settings);
    if (!problem.isEmpty()) {
        qCritical() << "MainWindow::MainWindow() invalid configuration" << value.game_config_file
                    << problem.logText();
        QMessageBox::critical(
            nullptr, QCoreApplication::translate("MainWindow", "Invalid game configuration"),
            QCoreApplication::translate("MainWindow", "Invalid game configuration.\n\n%1")
                .arg(problem.playerText()));
        std::exit(1);
    }

    QCoreApplication::setOrganizationName(identity::organisation());
    QCoreApplication::setOrganizationDomain(identity::organisationDomain());
    QCoreApplication::setApplicationName(gameNameIn(value.game_settings));

    // A store that cannot be read would read as empty: the player's data
    // directory and choices would be silently replaced by the defaults.
    {
        const QString userFile = QSettings().fileName();
        const QString reason = unreadableReason(userFile);
        if (!reason.isEmpty()) {
            qCritical() << "MainWindow::MainWindow() unable to open user settings" << userFile
                        << reason;
            QMessageBox::critical(
                nullptr, QCoreApplication::translate("MainWindow", "Unable to open user settings"),
                QCoreApplication::translate("MainWindow", "Unable to open user settings.\n\n%1: %2")
                    .arg(userFile, reason));
            std::exit(1);
        }
    }

    value.launcher_data_path = QDir::fromNativeSeparators(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    {
        QSettings userSettings;
        if (!UserSettings::version.isStored(userSettings))
            migrateDataLayout(value.launcher_data_path, userSettings);
        UserSettings::version.setValue(userSettings, UserSettings::currentVersion);
        userSettings.sync();
    }

    if (!QFileInfo::exists(value.launcher_data_path))
        QDir().mkpath(value.launcher_data_path);

    installPaths(value);
}
