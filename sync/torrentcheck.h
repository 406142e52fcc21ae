// Whether a file is a game torrent the launcher can open: what a new torrent
// file must pass before it may replace the one in use. Needs no session.
#pragma once

#include <QString>
#include <QtGlobal>

// The largest game torrent file the launcher loads. A hybrid torrent of a
// 200 GiB game with 1 MiB pieces is about 11 MB (20 bytes of v1 and 32 bytes
// of v2 hash per piece), so this leaves half as much again for the file list.
// Loading holds the file and libtorrent's copy of it at once: twice this on
// top of the running launcher's 45 MiB stays under 100 MiB.
inline constexpr qint64 maxGameTorrentSize = 16 * 1024 * 1024;

// Empty when the file at `path` loads as a torrent within the launcher's
// limits, names at least one file, and keeps every file inside the folder
// `rootFolder` of its save path; otherwise the reason, for a log line.
QString checkGameTorrent(const QString &path, const QString &rootFolder);
