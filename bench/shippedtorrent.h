// The game torrent as players get it: made by the publisher's own tool, so the
// benchmarks check and download what ships (v1 and v2 hashes, pad files, the
// piece size the tool picks), not a torrent of the benchmark's making.
#pragma once

#include "support/swarm.h"

#include <QString>
#include <QStringList>

// Runs velto-publish on gameDir/platform, announcing to tracker, and writes
// output. On failure the result's infoHash is empty and *error says why.
// *announced receives every hash a tracker sees (v1, then the truncated v2),
// for its whitelist.
testsupport::TorrentFile makeShippedTorrent(const QString &gameDir, const QString &platform,
                                            const QString &output, const QString &tracker,
                                            QStringList *announced, QString *error);
