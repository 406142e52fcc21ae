#include "update/torrentcheck.h"

#include "app/launchercontext.h"
#include "sync/torrentcheck.h"
#include "update/releasegate.h"

#include <QFile>

QString validateTorrentBody(const LauncherContext &context, const QString &path)
{
    // The game runs from <data dir>/<platform>/, the folder the publisher's
    // tool makes the torrent's root.
    return checkGameTorrent(path, context.paths.platform_id);
}

QString verifyTorrentRelease(const LauncherContext &context, const QString &path)
{
    // Read only when there is something to verify: the file can be 16 MiB.
    if (release::configuredKeys(context).isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the torrent file: %1").arg(file.errorString());
    return release::admitRelease(context, file.readAll());
}
