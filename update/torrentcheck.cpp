#include "update/torrentcheck.h"

#include "app/paths.h"
#include "sync/torrentcheck.h"

QString validateTorrentBody(const QString &path)
{
    // The game runs from <data dir>/<platform>/, the folder the publisher's
    // tool makes the torrent's root.
    return checkGameTorrent(path, getPlatformId());
}
