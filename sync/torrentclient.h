// The launcher's BitTorrent client: one libtorrent session that keeps the game
// data directory in step with the game torrent.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace libtorrent {
class session;
}

class TorrentClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentClient)

public:
    explicit TorrentClient(QObject *parent = nullptr);
    ~TorrentClient() override;

signals:
    void message(const QString &text);
    void progress(int value);
    void success(bool complete);
    void error();

public slots:
    bool openSession();
    void closeSession();
    void applySettings();
    bool openTorrent(const QString &torrent, const QString &destination_dir);
    void pauseSeeding();
    void resumeSeeding();
    QString getDebug();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void timerLog();
    void timerSync();

    std::unique_ptr<libtorrent::session> session;
    int logTimer = -1;
    int syncTimer = -1;
};

// The byte count in the largest binary unit that fits, truncated: "1KiB".
QString formatSize(qint64 size);
