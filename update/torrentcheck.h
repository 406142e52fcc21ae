// The gate a new game torrent file passes before it may replace the one the
// launcher holds. Checks that come later (who made the file) join here.
#pragma once

#include <QString>

// Empty when the received torrent file at `path` may replace the game's
// torrent file; otherwise the reason, for the log.
QString validateTorrentBody(const QString &path);
