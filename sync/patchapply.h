// The binary patches a new release lists for the release the player holds:
// fetched over HTTP from beside the web seed, each checked against its listed
// SHA-256, applied into a new file beside the old one and renamed into place
// only once the result has the listed SHA-256. Anything that goes wrong costs
// the bytes of that one patch; the file is then left to libtorrent's check
// and the swarm, as without patches.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace libtorrent {
class torrent_info;
} // namespace libtorrent

namespace PatchApply {

struct Outcome
{
    QStringList patched; // paths inside the torrent
    qint64 fetched = 0;  // patch bytes received, the ones that failed included
};

// The player's status text while patches are applied; called on the thread
// that applies them.
using Status = std::function<void(const QString &text)>;

// Applies, on the calling thread, what `torrent` (the game torrent's bytes,
// read from torrentFile, whose update hints were admitted) lists for the data
// under saveDir, which the record beside the torrent file vouches for.
// Returns soon after *stop turns true, between two patches.
Outcome apply(const QString &torrentFile, const QByteArray &torrent,
              const libtorrent::torrent_info &info, const QString &saveDir, const Status &status,
              const std::atomic<bool> &stop);

// One patch applied: base mapped, patch streamed, the result written into
// `out` (which must not exist) and checked against its size and SHA-256.
// Returns an empty string on success, otherwise why not; `out` is then gone.
QString applyFilePatch(const QString &base, const QString &patch, const QString &out,
                       qint64 resultSize, const QByteArray &resultSha256,
                       const std::function<void(qint64 done)> &progress = {});

} // namespace PatchApply
