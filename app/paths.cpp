#include "app/paths.h"

#include <QSettings>

namespace {
// A function-local static: the first caller creates the object, concurrent
// first callers agree on the same one.
LauncherPaths &installed()
{
    static LauncherPaths value;
    return value;
}
} // namespace

LauncherPaths composeLauncherPaths(const QString &executableDir, const QString &dataPath)
{
    LauncherPaths value;
    value.game_config_dir = executableDir + QStringLiteral("/../game_config/");
    value.game_config_file = executableDir + QStringLiteral("/../game_config/game.cfg");
    value.platform_id = nativePlatformId();
    value.launcher_data_path = dataPath;
    return value;
}

const LauncherPaths &paths()
{
    return installed();
}

void installPaths(const LauncherPaths &value)
{
    installed() = value;
}

QSettings *getGameSettings()
{
    return paths().game_settings;
}

QString getGameName()
{
    return gameNameIn(paths().game_settings);
}

QString gameNameIn(const QSettings *gameSettings)
{
    return gameSettings ? gameSettings->value(QStringLiteral("global/name")).toString() : QString();
}

QString getPlatformId()
{
    return paths().platform_id;
}

QString getGameTorrentFile()
{
    return paths().launcher_data_path + QStringLiteral("/game.torrent");
}

QString getDefaultGameDataDirectory()
{
    return paths().launcher_data_path + QStringLiteral("/game_data");
}

QString getAsset(const QString &name)
{
    return paths().game_config_dir + name;
}
