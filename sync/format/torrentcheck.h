// Whether a file is a game torrent the launcher can open: what a new torrent
// file must pass before it may replace the one in use. Needs no session.
#pragma once

#include "sync/format/torrentlimits.h"

#include <QByteArray>
#include <QString>

// Empty when the game torrent file at `path` has been read whole into *bytes:
// not empty and no larger than maxGameTorrentSize. Otherwise the reason, for a
// log line.
QString readGameTorrent(const QString &path, QByteArray *bytes);

// Empty when the file at `path` loads as a torrent within the launcher's
// limits, names at least one file, and keeps every file inside the folder
// `rootFolder` of its save path; otherwise the reason, for a log line.
QString checkGameTorrent(const QString &path, const QString &rootFolder);
