#include "app/platform.h"

#include "app/paths.h"
#include "app/usersettings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>

#include <sys/resource.h>

#include <cstdlib>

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

    raiseOpenFilesLimit();

    if (!QFileInfo(value.game_config_file).isReadable()) {
        qCritical() << "MainWindow::MainWindow() unable to open configuration"
                    << value.game_config_file;
        QMessageBox::critical(nullptr, QStringLiteral("Unable to open game configuration"),
                              QStringLiteral("Unable to open game configuration."));
        std::exit(1);
    }

    // Never released: the store is read until the process ends.
    value.game_settings = new QSettings(value.game_config_file, QSettings::IniFormat);

    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnwick.example"));
    QCoreApplication::setApplicationName(gameNameIn(value.game_settings));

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
