/*
 * Builds the launcher's paths by joining strings alone; the disk is never consulted, so a path may
 * name nothing.
 */
#include "app/paths.h"

LauncherPaths composeLauncherPaths(const QString &executableDir, const QString &dataPath)
{
    LauncherPaths value;
    value.game_config_dir = executableDir + QStringLiteral("/../game_config/");
    value.game_config_file = executableDir + QStringLiteral("/../game_config/game.cfg");
    value.platform_id = nativePlatformId();
    // platformInitialize() passes this empty and fills it later; until then gameTorrentFile()
    // would give "/game.torrent".
    value.launcher_data_path = dataPath;
    return value;
}

QString LauncherPaths::gameTorrentFile() const
{
    return launcher_data_path + QStringLiteral("/game.torrent");
}

QString LauncherPaths::defaultGameDataDirectory() const
{
    return launcher_data_path + QStringLiteral("/game_data");
}

QString LauncherPaths::asset(const QString &name) const
{
    // With "/opt/bin" as executable directory, "a.png" gives "/opt/bin/../game_config/a.png".
    return game_config_dir + name;
}
