// The launcher's BitTorrent client: one libtorrent session that keeps the game
// data directory in step with the game torrent.
#pragma once

#include <QObject>
#include <QString>

#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace libtorrent {
class session;
} // namespace libtorrent

class TorrentClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentClient)

public:
    explicit TorrentClient(QObject *parent = nullptr);
    ~TorrentClient() override;

    // The open session or null; for tests and tools that need to look inside.
    libtorrent::session *nativeSession() const { return session.get(); }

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
    friend class TestTorrentClient;

    void timerLog();
    void timerSync();
    void setService(int setting, bool on);

    std::unique_ptr<libtorrent::session> session;
    int logTimer = -1;
    int syncTimer = -1;

    // The latest session counters, refreshed by the log timer; the session's
    // receive rate is the growth of its received-bytes counter between the
    // last two snapshots.
    struct SessionCounters
    {
        std::vector<std::int64_t> values;
        std::int64_t timestampNs = 0;
        std::int64_t downloadRate = 0;
    };
    SessionCounters counters;
    std::int64_t counter(int index) const;
};

// Selects the torrents the monitor reports: all of them.
bool yes(const libtorrent::torrent_status &status);

// The byte count in the largest binary unit that fits, truncated: "1KiB".
QString formatSize(qint64 size);

// The status line's text for a libtorrent torrent state.
QString torrentStateText(libtorrent::torrent_status::state_t state);
