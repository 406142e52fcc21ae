// Whether a file is a game torrent the launcher can open: what a new torrent
// file must pass before it may replace the one in use. Needs no session.
#pragma once

#include <QString>
#include <QtGlobal>

// The largest game torrent file the launcher loads. A hybrid torrent of a
// 200 GiB game with 1 MiB pieces is about 11 MB (20 bytes of v1 and 32 bytes
// of v2 hash per piece), so this leaves room for smaller pieces and long file
// lists while the check of a file this size stays within the launcher's
// memory budget (it holds the file, its parse and libtorrent's copy at once).
inline constexpr qint64 maxGameTorrentSize = 24 * 1024 * 1024;

// Empty when the file at `path` loads as a torrent within the launcher's
// limits, names at least one file, and keeps every file inside the folder
// `rootFolder` of its save path; otherwise the reason, for a log line.
QString checkGameTorrent(const QString &path, const QString &rootFolder);
