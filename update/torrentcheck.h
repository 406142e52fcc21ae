// The gate a new game torrent file passes before it may replace the one the
// launcher holds: first that it is this game's torrent at all, then that its
// publisher released it.
#pragma once

#include <QString>

class LauncherContext;

// Empty when the received torrent file at `path` loads as the game's torrent;
// otherwise the reason, for the log: the update is damaged.
QString validateTorrentBody(const LauncherContext &context, const QString &path);

// Empty when the release at `path` may replace the player's (signed by a
// publisher key game.cfg names, when it names any); otherwise the reason.
QString verifyTorrentRelease(const LauncherContext &context, const QString &path);
