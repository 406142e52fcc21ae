// Where the launcher finds its game configuration and keeps its per-user data.
//
// Two roots: the game configuration directory beside the executable's own
// directory, and the per-user launcher data directory. platformInitialize()
// fills them once, as one value that the launcher context carries.
#pragma once

#include "app/platformid.h"

#include <QString>

struct LauncherPaths
{
    // The executable's directory followed by "/../game_config/": the ".." is
    // not resolved and the trailing "/" stays, asset() relies on it.
    QString game_config_dir;
    QString game_config_file;
    QString platform_id;
    // Separated by "/", without a trailing "/".
    QString launcher_data_path;

    QString gameTorrentFile() const;
    // The game data directory when the player has not chosen one.
    QString defaultGameDataDirectory() const;
    // A file the game supplies beside game.cfg, by its name there.
    QString asset(const QString &name) const;
};

// The configuration paths beside the given executable directory and the given
// data directory.
LauncherPaths composeLauncherPaths(const QString &executableDir, const QString &dataPath);
