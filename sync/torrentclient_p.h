// What TorrentClient keeps behind its interface: the libtorrent session, the
// record of verified data it writes, and the monitor's state. Only sync/ and
// its tests include this header; the rest of the launcher sees Qt types.
#pragma once

#include <QString>

#include "app/logfile.h"
#include "sync/networkwatchdog.h"
#include "sync/piececheck.h"
#include "sync/piecereuse.h"
#include "sync/storagerecovery.h"
#include "sync/swarmhealth.h"
#include "sync/transfertext.h"
#include "sync/updatebytes.h"
#include "sync/verifiedstate.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace libtorrent {
struct session;
class torrent_info;
struct add_torrent_params;
} // namespace libtorrent

class TorrentClientPrivate
{
public:
    TorrentClientPrivate();
    ~TorrentClientPrivate();
    Q_DISABLE_COPY_MOVE(TorrentClientPrivate)

    bool isRecorded(const libtorrent::torrent_handle &handle) const;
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

    // Declared before the session, so that it outlives the session's
    // destruction, which is where a frozen network thread hangs a close.
    std::unique_ptr<NetworkWatchdog> watchdog;
    std::unique_ptr<libtorrent::session> session;
    // The data of an older release put where the new torrent wants it,
    // before the torrent is added.
    std::unique_ptr<PieceReuseTask> reuse;
    // What that step leaves the record of the old release to speak for, until
    // the new torrent is added.
    VerifiedState::Carried carried;
    // Then every piece is checked once, unless a record speaks for the data;
    // what the check found good is handed to libtorrent as the pieces the
    // torrent has, so that libtorrent reads nothing again.
    std::unique_ptr<PieceCheckTask> check;
    std::optional<PieceCheckTask::Outcome> checked;
    // A torrent ready to be added. One whose record leaves pieces to be read
    // again (the files an update or the player changed) waits here for the
    // launcher's check of just those, as it was when the record was read.
    struct PendingAdd
    {
        libtorrent::add_torrent_params params;
        Record opened;
        bool fromRecord = false;
        libtorrent::typed_bitfield<libtorrent::piece_index_t> reread;
    };
    std::unique_ptr<PendingAdd> pendingAdd;
    // Where the torrent added last came from: "Verify game files" adds it
    // again from there once the launcher's check is over.
    QString addedTorrent;
    QString addedDir;
    libtorrent::info_hash_t addedHashes;
    // The check runs for a torrent that is not in the session yet: the one
    // openTorrent() opens, or the one "Verify game files" took out of it.
    bool checkRunning = false;
    std::shared_ptr<const libtorrent::torrent_info> verifying;
    // The pieces it read and hashed for the torrent opened last.
    int checkedPieces = 0;
    // What the update being synchronised needed: the worker's part when it
    // ends, the payload by source when the torrent is complete.
    std::optional<UpdateBytes> update;
    std::shared_ptr<PayloadSources> sources;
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
        // The rate the status line shows, steadier than the last snapshot's.
        RateWindow shownRate;
    };
    SessionCounters counters;
    // Whether the torrent opened last has said how much it still fetches;
    // its payload counters start with its check unless the session had it.
    bool fetchTold = false;
    bool fetchedSinceCheck = false;
    std::int64_t counter(int index) const;

    // A check of every file the player asked for. The files that were
    // complete before it and that the check did not find complete again had
    // damaged pieces: once the torrent is complete they count as repaired.
    struct Recheck
    {
        bool active = false;
        bool checked = false;
        libtorrent::info_hash_t torrent;
        std::vector<int> hadBefore;
        std::vector<int> found;
    };
    Recheck recheck;

    // Failures that libtorrent keeps to itself: storage errors it waits out
    // for minutes, and a swarm that delivers nothing.
    StorageRecovery storage;
    SwarmHealth swarm;

    // The monitor's progress line and the alerts' lines, each written once
    // per run of equal ones; alerts by their source (a tracker at one of
    // the launcher's addresses), the rest of them together under "".
    logfile::RepeatFolder progressLines;
    std::map<QString, logfile::RepeatFolder> alertLines;
    void flushRepeats();
};

// Selects the torrents the monitor reports: all of them.
bool yes(const libtorrent::torrent_status &status);

// The status line's text for a libtorrent torrent state.
QString torrentStateText(libtorrent::torrent_status::state_t state);

// States libtorrent 2 no longer enters, a check waiting for its turn and
// storage being allocated: their enumerators are deprecated, and the values
// stay reserved beside their neighbours. They keep their words all the same.
constexpr libtorrent::torrent_status::state_t queuedForCheckingState =
    libtorrent::torrent_status::state_t(libtorrent::torrent_status::checking_files - 1);
constexpr libtorrent::torrent_status::state_t allocatingState =
    libtorrent::torrent_status::state_t(libtorrent::torrent_status::checking_resume_data - 1);
