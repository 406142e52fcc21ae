// Where the launcher finds its game configuration and keeps its per-user data.
//
// Two roots: the game configuration directory beside the executable's own
// directory, and the per-user launcher data directory. platformInitialize()
// installs them once, as one value; everything else only reads it.
#pragma once

#include "app/platformid.h"

#include <QString>

class QSettings;

struct LauncherPaths
{
    // The executable's directory followed by "/../game_config/": the ".." is
    // not resolved and the trailing "/" stays, getAsset() relies on it.
    QString game_config_dir;
    QString game_config_file;
    QString platform_id;
    // Separated by "/", without a trailing "/".
    QString launcher_data_path;
    // The game configuration store; borrowed, it outlives every reader.
    QSettings *game_settings = nullptr;
};

// The configuration paths beside the given executable directory and the given
// data directory; the game configuration store is left to the caller.
LauncherPaths composeLauncherPaths(const QString &executableDir, const QString &dataPath);

// The paths in use; empty until the first installPaths().
const LauncherPaths &paths();
// Replaces the paths in use: platformInitialize() once, tests with their own.
void installPaths(const LauncherPaths &value);

QSettings *getGameSettings();
QString getGameName();
// "global/name" of the given game configuration store; empty without one.
QString gameNameIn(const QSettings *gameSettings);
QString getPlatformId();
QString getGameTorrentFile();
QString getDefaultGameDataDirectory();
QString getAsset(const QString &name);
