// The launcher's BitTorrent client: one libtorrent session that keeps the game
// data directory in step with the game torrent.
#pragma once

#include <QObject>
#include <QString>

#include "sync/storagerecovery.h"
#include "sync/swarmhealth.h"
#include "sync/verifiedstate.h"

#include <libtorrent/torrent_status.hpp>

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class LauncherContext;

namespace libtorrent {
class session;
class torrent_info;
struct add_torrent_params;
} // namespace libtorrent

class TorrentClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentClient)

public:
    explicit TorrentClient(const LauncherContext &context, QObject *parent = nullptr);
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
    // Handles the queued alerts. A finished torrent is reported at once when
    // report is set.
    void drainAlerts(bool report);
    bool isRecorded(const libtorrent::torrent_handle &handle) const;
    void saveRecord(bool wait);
    // Asks for the recorded torrent's resume data and for the flush that puts
    // every piece it names on disk; the record is written when both are in.
    void askRecord(const libtorrent::torrent_handle &handle, bool onlyIfModified);
    void askFlush(const libtorrent::torrent_handle &handle, bool forCompletion);
    // A flush libtorrent finished: writes the records it covers; true when it
    // was the one the completion waited for.
    bool flushed(const libtorrent::info_hash_t &torrent);
    void resetCompletion();

    // The torrent whose verified state is recorded: the one opened last,
    // unless the game asks for a full check on every start.
    struct Record
    {
        QString torrentFile;
        QString saveDir;
        std::shared_ptr<const libtorrent::torrent_info> info;
        VerifiedState::FileTrust trust;
        // Resume data asked for and answered, counted so that a flush knows
        // which answers it covers.
        int asked = 0;
        int answered = 0;
        // Answers whose pieces may not all be on disk yet, oldest first.
        std::deque<std::pair<int, std::shared_ptr<libtorrent::add_torrent_params>>> unflushed;
        // The first request whose answer follows the check of the files.
        int firstAfterCheck = INT_MAX;
        // A file completed while a record was on its way: another follows.
        bool wanted = false;
        // Complete before the check was over: recorded once it is.
        bool finishPending = false;
        std::int64_t lastAskedMs = 0;
    };
    Record record;
    bool verifiedByRecord = false;
    int ticksSinceRecord = 0;

    // Flushes asked of libtorrent, in order; it answers each torrent's in order.
    struct Flush
    {
        libtorrent::info_hash_t torrent;
        int coversAnswers = 0; // the record answers in before it was asked
        bool forCompletion = false;
    };
    std::deque<Flush> flushes;
    // libtorrent reports a piece as had once it passed its hash check, which
    // can be before every block of it is written: Ready waits for a flush
    // asked after the data was complete.
    bool completionFlushed = false;
    std::int64_t completionAskedMs = -1;

    const LauncherContext &launcher;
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
