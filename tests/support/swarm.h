// A BitTorrent swarm on loopback for tests: a payload made on disk, its
// .torrent, a whitelisting opentracker and an in-process seeding session.
// Everything listens on 127.0.0.1 only and stops in its destructor; run tests
// that use it inside a private network namespace.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace libtorrent {
class session;
} // namespace libtorrent

namespace testsupport {

struct PayloadFile
{
    QString path; // relative to the payload root, may name sub-folders
    qint64 size = 0;
};

// Writes the files under root with contents that depend only on each file's
// path and size, so two payloads made from the same list are identical.
bool makePayload(const QString &root, const QList<PayloadFile> &files);

// A game small enough to sync in a moment, shaped like one: a file under one
// piece, a file over many pieces that ends mid-piece, nested folders.
QList<PayloadFile> smallGame();

// Every regular file under expectedRoot must exist under actualRoot with the
// same bytes. Returns an empty string when they match, else the first
// difference ("missing a/b.dat", "differs a/b.dat").
QString compareTrees(const QString &expectedRoot, const QString &actualRoot);

// Copies the tree under source into target (created as needed).
bool copyTree(const QString &source, const QString &target);

// Inverts every byte of every file under root in place, sizes unchanged: the
// data of a peer or web seed that sends damaged bytes. A seeder's data can be
// damaged this way after its check, while it seeds.
bool damageTree(const QString &root);

struct TorrentFile
{
    QString path;     // the .torrent written
    QString name;     // the torrent's name: the payload root's folder name
    QString infoHash; // v1 info-hash, 40 lower-case hex digits
    // Every hash a tracker hears of this swarm: the v1 info-hash, then, for a
    // hybrid torrent, the truncated v2 one. A tracker that whitelists fewer
    // refuses the announce of the others.
    QStringList announcedHashes;
    qint64 totalSize = 0; // the files' bytes, pad files left out
    int pieceSize = 0;
    int pieceCount = 0;
};

// The whitelist of a tracker that serves these torrents.
QStringList announcedHashes(const QList<TorrentFile> &torrents);

enum class TorrentFormat {
    // As velto-publish ships it, made by its own code: v1 and v2 hashes, pad
    // files, canonical file order, symbolic links kept as links.
    Shipped,
    // SHA-1 only, in the order the folder lists its files, without pad files:
    // a torrent of an older publisher or of another tool. Symbolic links are
    // followed. It may be made of a single file.
    V1Only,
};

// Makes a .torrent of payloadRoot (its files appear under the folder's name,
// so the save path is the folder's parent) announcing to trackerUrl, and to
// webSeedUrl when that is not empty, with pieces of pieceSize bytes (a power
// of two of at least 16 KiB). Returns a TorrentFile with an empty infoHash on
// failure.
TorrentFile makeTorrent(const QString &payloadRoot, const QString &torrentPath,
                        const QString &trackerUrl, int pieceSize = 16 * 1024,
                        const QString &webSeedUrl = QString(),
                        TorrentFormat format = TorrentFormat::Shipped);

// opentracker on 127.0.0.1 serving only whitelisted info-hashes over HTTP and
// UDP. The port is chosen at construction so the announce URL can go into a
// torrent before the tracker starts.
class Tracker
{
    Q_DISABLE_COPY_MOVE(Tracker)

public:
    Tracker();
    ~Tracker();

    int port() const { return trackerPort; }
    QString announceUrl() const; // http://127.0.0.1:<port>/announce

    // Starts the tracker and returns once it accepts connections, or false
    // (with the reason in *error) within timeoutMs.
    bool start(const QStringList &infoHashes, QString *error = nullptr, int timeoutMs = 10000);
    void stop();
    // The whitelist the running tracker reads, and the signal that makes it
    // read the file again after it has been replaced.
    QString whitelistFile() const { return directory + QStringLiteral("/whitelist"); }
    bool reloadWhitelist();

private:
    int trackerPort = 0;
    QString directory;
    QProcess process;
};

// A seeding libtorrent session on 127.0.0.1 with DHT, local discovery and
// port mapping off and several connections per address allowed (every peer of
// a loopback swarm shares one address).
class Seeder
{
    Q_DISABLE_COPY_MOVE(Seeder)

public:
    Seeder();
    ~Seeder();

    // Checks the data under savePath, starts seeding and returns once the
    // tracker has answered the seeder's announce, or false within timeoutMs.
    bool start(const QString &torrentPath, const QString &savePath, QString *error = nullptr,
               int timeoutMs = 30000);
    // The same for a peer that holds only part of the data: returns once the
    // data is checked and the tracker has answered; it shares what it has.
    bool startPartial(const QString &torrentPath, const QString &savePath, QString *error = nullptr,
                      int timeoutMs = 30000);
    void stop();
    // Starts the stopped seeder again on the port it had, as a seeding
    // machine that comes back: its peers know it there. Without callsOut it
    // connects to no peer, as to players behind a router that it cannot
    // reach: they must call it.
    bool restart(bool callsOut = true, QString *error = nullptr, int timeoutMs = 30000);
    // Announces now, whatever the tracker's interval or back-off.
    void reannounce();
    // Caps the running seeder's upload rate (0: unlimited).
    void setUploadLimit(int bytesPerSecond);

    int port() const;
    std::int64_t uploadedPayload() const;
    // The running seeder's session, for a test that changes how it behaves.
    libtorrent::session *nativeSession() const;

private:
    bool startPeer(const QString &torrentPath, const QString &savePath, bool complete,
                   QString *error, int timeoutMs);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace testsupport
