// The launcher's BitTorrent client: one libtorrent session that keeps the game
// data directory in step with the game torrent.
#pragma once

#include <QObject>
#include <QString>

#include "sync/storagerecovery.h"
#include "sync/swarmhealth.h"

#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace libtorrent {
class session;
class torrent_info;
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

    // Whether the torrent opened last was trusted from the record of what was
    // verified (only changed files checked) rather than checked in full.
    bool startedFromRecord() const { return verifiedByRecord; }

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
    // Caps the session's upload rate until applySettings() restores the
    // player's own limit.
    void limitUpload(int kibPerSecond);
    void resumeSeeding();
    QString getDebug();
    // What support asks for after the report: each torrent's state by name,
    // its trackers' status and its peers.
    QString getSupportInfo();

    // Forgets what was verified and checks every file of the game again.
    void verifyFiles();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    friend class TestTorrentClient;
    friend class TestSyncFaults;
    friend class TestVerifiedState;

    void timerLog();
    void timerSync();
    void setService(int setting, bool on);
    // Handles the queued alerts; returns how many resume-data requests they
    // answered. A finished torrent is reported at once when report is set.
    int drainAlerts(bool report);
    void saveRecord(bool wait);

    // The torrent whose verified state is recorded: the one opened last,
    // unless the game asks for a full check on every start.
    struct Record
    {
        QString torrentFile;
        QString saveDir;
        std::shared_ptr<const libtorrent::torrent_info> info;
    };
    Record record;
    bool verifiedByRecord = false;
    int ticksSinceRecord = 0;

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

    // Failures that libtorrent keeps to itself: storage errors it waits out
    // for minutes, and a swarm that delivers nothing.
    StorageRecovery storage;
    SwarmHealth swarm;
};

// Selects the torrents the monitor reports: all of them.
bool yes(const libtorrent::torrent_status &status);

// The byte count in the largest binary unit that fits, truncated: "1KiB".
QString formatSize(qint64 size);

// The status line's text for a libtorrent torrent state.
QString torrentStateText(libtorrent::torrent_status::state_t state);
