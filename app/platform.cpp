#include "app/platform.h"

#include "app/gameconfig.h"
#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logging.h"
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
    qCDebug(lcApp) << "Platform initialization: open files limit"
                   << static_cast<quint64>(limit.rlim_cur) << "rising to max" << wanted;
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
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

std::unique_ptr<LauncherContext> platformInitialize()
{
    const QString appDir = QCoreApplication::applicationDirPath();

    // The launcher ships its own plug-ins; the toolkit's defaults are dropped.
    QDir pluginDir(appDir);
    pluginDir.cdUp();
    pluginDir.cd(QStringLiteral("plugins"));
    QCoreApplication::setLibraryPaths({pluginDir.absolutePath()});

    // Filled here and handed on once complete: nothing reads the paths
    // before this function returns.
    LauncherPaths value = composeLauncherPaths(appDir, QString());
    // Before the first box, so that even the refusal below speaks the
    // player's language.
    installTranslations(value.game_config_dir, QLocale());

    raiseOpenFilesLimit();

    if (!QFileInfo(value.game_config_file).isReadable()) {
        qCCritical(lcApp) << "MainWindow::MainWindow() unable to open configuration"
                          << value.game_config_file;
        QMessageBox::critical(
            nullptr, QCoreApplication::translate("MainWindow", "Unable to open game configuration"),
            QCoreApplication::translate("MainWindow", "Unable to open game configuration."));
        std::exit(1);
    }

    // Before the name becomes a path and before anything is written.
    GameConfigProblem problem;
    GameConfig config = GameConfig::read(value.game_config_file, &problem);
    if (!problem.isEmpty()) {
        qCCritical(lcApp) << "platformInitialize() invalid configuration" << value.game_config_file
                          << problem.logText();
        QMessageBox::critical(
            nullptr, QCoreApplication::translate("MainWindow", "Invalid game configuration"),
            QCoreApplication::translate("MainWindow", "Invalid game configuration.\n\n%1")
                .arg(problem.playerText()));
        std::exit(1);
    }

    QCoreApplication::setOrganizationName(identity::organisation());
    QCoreApplication::setOrganizationDomain(identity::organisationDomain());
    QCoreApplication::setApplicationName(config.name);

    // A store that cannot be read would read as empty: the player's data
    // directory and choices would be silently replaced by the defaults.
    {
        const QString userFile = QSettings().fileName();
        const QString reason = unreadableReason(userFile);
        if (!reason.isEmpty()) {
            qCCritical(lcApp) << "platformInitialize() unable to open user settings" << userFile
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

    return std::make_unique<LauncherContext>(std::move(value), std::move(config));
}
