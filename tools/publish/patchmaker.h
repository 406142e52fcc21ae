// Binary patches of a release's changed files against the same files of the
// releases before it, for players who hold one of those: zstd frames that
// take the old file as their reference prefix.
#pragma once

#include "channel.h"

#include "sync/format/patchlist.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace publish {

inline constexpr int kDefaultPatchReleases = 2;
// Level 3 for every file; level 19 as well for files up to kStrongPatchLimit,
// keeping the smaller. On a rebuilt 25 MB program 19 gave a patch 2.7 times
// smaller in 20 s instead of 0.3 s; on a 512 MiB pack of compressed assets it
// gave a larger one and took 85 times as long.
inline constexpr int kFastPatchLevel = 3;
inline constexpr int kStrongPatchLevel = 19;
inline constexpr qint64 kStrongPatchLimit = 64 * 1024 * 1024;

// One patch: the new file's bytes as a zstd frame over the old file. Writes
// *out only when the frame stays below `limit` bytes; *size is then its size,
// otherwise 0 (not worth it). The old file is mapped, not read into memory;
// the new one is streamed.
QString makeFilePatch(const QString &oldFile, const QString &newFile, const QString &out, int level,
                      qint64 limit, qint64 *size, QByteArray *sha256);

struct PatchOptions
{
    QString channelDir;
    ChannelConfig config;
    QString platform;
    QString gameDir;                      // holds the platform folder of the new release
    QByteArray torrent;                   // the new release's torrent
    int releases = kDefaultPatchReleases; // how many releases before it: 0 makes none
    QString patchDir;                     // where the patches are written
};

struct PatchSummary
{
    int bases = 0;     // releases patched from
    int made = 0;      // patches kept
    int skipped = 0;   // changed files whose patch was no smaller than the pieces
    qint64 bytes = 0;  // the kept patches' size
    qint64 saved = 0;  // what players on the bases fetch less
    int forwarded = 0; // earlier releases' patches whose result is this release's file
    int hops = 0;      // earlier releases' patches carried for chains
};

// Where a release's patches lie in the channel, served beside its web seed;
// md5 ".new" for those of a release still being made.
QString patchesDir(const QString &channelDir, const QString &platform, const QString &md5);

// The patches of every changed file against each of the last releases whose
// data directory the channel knows; *patches lists the ones kept. From the
// patches the other live releases list, those that end at this release's file
// join *patches and those that lead to a release a patch starts from go into
// *hops; their files are linked into the patch folder, so that they are
// served as long as this release is.
QString makePatches(const PatchOptions &options, QList<FilePatch> *patches, QList<FilePatch> *hops,
                    PatchSummary *summary);

// Puts the lists into the torrent's root under "velto delta", beside what is
// there already; "info" stays byte for byte.
QString addPatchList(QByteArray *torrent, const QList<FilePatch> &patches,
                     const QList<FilePatch> &hops = {});

} // namespace publish
