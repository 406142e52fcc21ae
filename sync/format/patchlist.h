// The binary patches a release lists for players who hold one of the last
// releases before it: what the publisher's tool writes into the torrent and
// the launcher reads back. Everything in the list is a candidate only; the
// SHA-256 of each patch and of its result decide.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct FilePatch
{
    // The release the patch starts from: the best info-hash of its torrent
    // (what the record of verified data names), in lower-case hex.
    QString base;
    int baseIndex = -1;  // the file's index in the base release's torrent
    qint64 baseSize = 0; // the file's size in the base release
    QString file;        // the file's path in this torrent, "/"-separated
    qint64 resultSize = 0;
    QByteArray resultSha256; // 32 bytes
    qint64 size = 0;         // the patch's size
    QByteArray sha256;       // the patch's own, 32 bytes
    QString url;             // relative to each of the torrent's web seeds
    // Only in the hops: the release whose file the result is (its best
    // info-hash in hex), where the next hop or a patch of this list starts.
    QString release;
};

// The list's key in the root's "velto delta" (release::deltaKey).
inline constexpr char kPatchesKey[] = "patches";
// The patches earlier releases listed, carried into this torrent so that a
// player several releases behind can go from release to release up to one
// that "patches" starts from. Kept apart from "patches": a launcher that reads
// only that list would take a hop for a patch to this release.
inline constexpr char kHopsKey[] = "hops";

// The patches the torrent lists; an empty list when there are none. Returns an
// empty string on success, otherwise why the list cannot be used (then
// *patches is empty): the launcher falls back to the swarm.
QString readPatchList(const QByteArray &torrent, QList<FilePatch> *patches);

// The hops the torrent carries, read like the patches; each names its release.
QString readPatchHops(const QByteArray &torrent, QList<FilePatch> *hops);

// The list as the root's "velto delta" holds it under "patches" or "hops",
// bencoded; "release" is written where it is set.
QByteArray encodePatchList(const QList<FilePatch> &patches);
