// The game sync of a real launch: the launcher's BitTorrent client.
#pragma once

#include "window/gamesync.h"

class LauncherContext;
class TorrentClient;

class TorrentGameSync : public GameSync
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentGameSync)

public:
    explicit TorrentGameSync(const LauncherContext &context, QObject *parent = nullptr);
    ~TorrentGameSync() override;

    // For tests and tools that look inside the session.
    TorrentClient *client() const { return tc; }

    bool openSession() override;
    void closeSession() override;
    bool openTorrent(const QString &torrent, const QString &destinationDir) override;
    void applySettings() override;
    void pauseSeeding() override;
    void limitUpload(int kibPerSecond) override;
    QString debugReport() override;
    QString supportInfo() override;
    bool startedFromRecord() const override;

public slots:
    bool verifyFiles() override;

private:
    TorrentClient *tc = nullptr;
};
