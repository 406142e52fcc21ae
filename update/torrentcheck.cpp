#include "update/torrentcheck.h"

#include "app/paths.h"
#include "sync/torrentcheck.h"
#include "update/releasegate.h"

#include <QFile>

QString validateTorrentBody(const QString &path)
{
    // The game runs from <data dir>/<platform>/, the folder the publisher's
    // tool makes the torrent's root.
    return checkGameTorrent(path, getPlatformId());
}

QString verifyTorrentRelease(const QString &path)
{
    // Read only when there is something to verify: the file can be 16 MiB.
    if (release::configuredKeys().isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the torrent file: %1").arg(file.errorString());
    return release::admitRelease(file.readAll());
}
