// Makes the game torrent from a directory laid out as the launcher's game data
// directory: the torrent's root folder is the platform folder, so the launcher,
// which saves into <data dir>/, ends up with <data dir>/<platform>/... and runs
// the game there.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace publish {

class ReleaseSigner;

struct TorrentOptions
{
    QString gameDir;
    QString platform;
    QStringList trackers; // one tier each, in the order given
    QStringList webSeeds;
    // Each web seed URL gets the release's v1 info-hash and "/" appended, so
    // that the files of several live releases are served side by side.
    bool webSeedPerRelease = false;
    int pieceSizeKiB = 0; // 0: libtorrent chooses from the game's size
    bool isPrivate = false;
    QString comment;
    QString output;
    const ReleaseSigner *signer = nullptr; // signs the torrent before it is written
};

struct TorrentSummary
{
    int files = 0;
    qint64 bytes = 0;
    int pieces = 0;
    int pieceSize = 0;
    QStringList announcedHashes; // what trackers see: v1, then the truncated v2
    QString md5;                 // the digest the launcher sends to the channel
    QStringList webSeeds;        // as written into the torrent
};

// Called after each hashed piece with the count done and the total.
using HashProgress = std::function<void(int done, int total)>;

// Returns an empty string on success, otherwise what went wrong. The output
// file is replaced only when the whole torrent has been written. The same
// files and options give the same bytes: no creation date is stored and the
// file order is the canonical one of BitTorrent v2.
QString makeTorrent(const TorrentOptions &options, const HashProgress &progress,
                    TorrentSummary *summary);

// The same without writing a file: *bytes receives the torrent.
QString buildTorrent(const TorrentOptions &options, const HashProgress &progress, QByteArray *bytes,
                     TorrentSummary *summary);

// Reads a torrent file the way the launcher does.
QString describeTorrent(const QString &path, QString *name, TorrentSummary *summary,
                        QStringList *trackers, QStringList *webSeeds);

} // namespace publish
