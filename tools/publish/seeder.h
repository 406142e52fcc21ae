// Seeds the game data of a channel's platforms from a local directory: the
// swarm's first peer, for development and demonstrations.
#pragma once

#include "originpacer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace libtorrent {
class session;
struct torrent_handle;
} // namespace libtorrent

namespace publish {

struct SeederOptions
{
    QString listen = QStringLiteral("127.0.0.1:6881");
    int uploadLimitKiB = 0; // 0: unlimited
    // Hand out each piece to one peer at a time, so that the players pass
    // pieces on instead of all fetching them from this seeder.
    bool superSeed = false;
    // Hold back once the players pass pieces on several times as fast as
    // this seeder sends them (see OriginPacer): a plain seeder sent four
    // copies of the game to 32 players, paced it sent about one and a half.
    bool stepBack = true;
};

class Seeder : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Seeder)

public:
    explicit Seeder(QObject *parent = nullptr);
    ~Seeder() override;

    QString start(const SeederOptions &options);
    // The data directory holds <platform>/ as the launcher's does. The key
    // names the torrent for removeTorrent() and uploaded().
    QString addTorrent(const QString &key, const QString &torrentFile, const QString &dataDir);
    void removeTorrent(const QString &key);
    QStringList keys() const { return torrents.keys(); }
    // Payload bytes sent to peers since the torrent was added.
    qint64 uploaded(const QString &key) const;

signals:
    // Every torrent added so far has been checked and is complete; once.
    void ready();
    // Before ready(): a torrent's data does not match, or the session cannot
    // listen. Afterwards such a torrent is dropped and the others go on.
    void failed(const QString &reason);

private:
    void drainAlerts();
    void fail(const QString &key, const QString &reason);
    QString keyOf(const libtorrent::torrent_handle &handle) const;
    void pace();

    std::unique_ptr<libtorrent::session> session;
    QHash<QString, QByteArray> torrents; // key -> v1 info-hash
    int pending = 0;
    bool wasReady = false;
    bool superSeed = false;
    QTimer paceTimer;
    QElapsedTimer clock;
    QHash<QString, OriginPacer> pacers;
};

} // namespace publish
