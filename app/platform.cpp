#include "app/platform.h"

#include "app/identity.h"
#include "app/paths.h"
#include "app/translations.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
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
    if (userSettings.contains(QLatin1String(UserKeys::dataPath)))
        userSettings.remove(QLatin1String(UserKeys::dataPath));
}

void platformInitialize()
{
    const QString appDir = QCoreApplication::applicationDirPath();

    // The launcher ships its own plug-ins; the toolkit's defaults are dropped.
    QDir pluginDir(appDir);
    pluginDir.cdUp();
    pluginDir.cd(QStringLiteral("plugins"));
    QCoreApplication::setLibraryPaths({pluginDir.absolutePath()});

    game_config_dir() = appDir + QStringLiteral("/../game_config/");
    game_config_file() = appDir + QStringLiteral("/../game_config/game.cfg");
    platform_id() = nativePlatformId();
    // Before the first box, so that even the refusal below speaks the
    // player's language.
    installTranslations(game_config_dir(), QLocale());

    raiseOpenFilesLimit();

    if (!QFileInfo(game_config_file()).isReadable()) {
        qCritical() << "MainWindow::MainWindow() unable to open configuration"
                    << game_config_file();
        QMessageBox::critical(
            nullptr, QCoreApplication::translate("MainWindow", "Unable to open game configuration"),
            QCoreApplication::translate("MainWindow", "Unable to open game configuration."));
        std::exit(1);
    }

    game_settings() = new QSettings(game_config_file(), QSettings::IniFormat);

    QCoreApplication::setOrganizationName(identity::organisation());
    QCoreApplication::setOrganizationDomain(identity::organisationDomain());
    QCoreApplication::setApplicationName(getGameName());

    launcher_data_path() = QDir::fromNativeSeparators(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    {
        QSettings userSettings;
        if (!userSettings.contains(QLatin1String(UserKeys::version)))
            migrateDataLayout(launcher_data_path(), userSettings);
        userSettings.setValue(QLatin1String(UserKeys::version), 2);
        userSettings.sync();
    }

    if (!QFileInfo::exists(launcher_data_path()))
        QDir().mkpath(launcher_data_path());
}
