// Seeds the game data of a channel's platforms from a local directory: the
// swarm's first peer, for development and demonstrations.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace libtorrent {
class session;
}

namespace publish {

struct SeederOptions
{
    QString listen = QStringLiteral("127.0.0.1:6881");
    int uploadLimitKiB = 0; // 0: unlimited
};

class Seeder : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Seeder)

public:
    explicit Seeder(QObject *parent = nullptr);
    ~Seeder() override;

    QString start(const SeederOptions &options);
    // The data directory holds <platform>/ as the launcher's does.
    QString addTorrent(const QString &torrentFile, const QString &dataDir);

signals:
    // Every torrent has been checked and is complete.
    void ready();
    // A torrent's data does not match, or the session cannot listen.
    void failed(const QString &reason);

private:
    void drainAlerts();

    std::unique_ptr<libtorrent::session> session;
    int pending = 0;
};

} // namespace publish
