// What the launcher knows once it has started: its paths, the game's
// configuration, the player's settings store and its log. main() builds one
// and hands it by reference to the window, the launch and the clients, so a
// signature shows what a class depends on and a test builds its own.
#pragma once

#include "app/gameconfig.h"
#include "app/paths.h"

#include <QString>

#include <memory>

class QSettings;

class LauncherContext
{
public:
    // Opens the player's settings store as the application's names scope it
    // now: they must be set before.
    LauncherContext(LauncherPaths paths, GameConfig game);
    ~LauncherContext();
    LauncherContext(const LauncherContext &) = delete;
    LauncherContext &operator=(const LauncherContext &) = delete;
    LauncherContext(LauncherContext &&) = delete;
    LauncherContext &operator=(LauncherContext &&) = delete;

    const LauncherPaths paths;
    const GameConfig game;
    // The log file in use; empty when the log goes only to the standard error.
    QString logFile;

    // The player's own choices; shared by everyone who reads or writes them,
    // so that what one confirms the next one reads.
    QSettings &userSettings() const { return *user; }
    // The game data directory in use: the player's choice or the default.
    QString gameDataDirectory() const;

private:
    std::unique_ptr<QSettings> user;
};

// Thin readers of the context that tests and tools install; the launcher
// itself passes its context along and never installs one.
const LauncherContext &launcherContext();
void installLauncherContext(const LauncherContext *context);

const LauncherPaths &paths();
QString getGameName();
QString getPlatformId();
QString getGameTorrentFile();
QString getDefaultGameDataDirectory();
QString getAsset(const QString &name);
