// Before the check of a new release, the pieces it has that the data of the
// old one holds somewhere else are put where the new release wants them: a
// file renamed whole (the two torrents give it the same root hash), and any
// piece found by its weak sum (format/piecesums.h) at another offset, in
// another file or in a file the release removed. A piece is written only once
// its bytes matched the piece hash of the new torrent; a file that is also
// read from is rebuilt beside and renamed over only when every piece is in,
// so nothing the player has is lost whatever happens. libtorrent's check then
// judges the result as it judges any data.
#pragma once

#include "sync/updatebytes.h"
#include "sync/verifiedstate.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class LauncherContext;

namespace libtorrent {
class torrent_info;
} // namespace libtorrent

namespace PieceReuse {

// The torrent of the data the player had before an update: kept beside the
// game torrent when the update replaces it, until a reuse ran over it.
QString previousTorrentFile(const QString &torrentFile);

// Called before an update replaces torrentFile: keeps the torrent being
// replaced, unless one kept earlier was not used yet (the data on disk is
// still that older release's). Returns false (with a log line) when it cannot.
bool keepPrevious(const QString &torrentFile);

struct Outcome
{
    std::int64_t reusedBytes = 0; // written from data the player had, and whole renames
    int pieces = 0;               // pieces moved into place
    int wholeFiles = 0;           // files renamed or copied whole
    std::int64_t scannedBytes = 0;
    bool scanCut = false; // the scan stopped before it was through (time, false hits)
    QString skipped;      // why the scan was not made at all, empty when it was
    // What the record of the old release may still speak for: the files
    // renamed whole, and the files written (which it may not).
    std::vector<VerifiedState::Carried::Renamed> renamed;
    std::vector<int> written;
};

// The work itself, on the calling thread. `sums` may be empty (no usable
// hints: only whole files are found), `previous` null (no old torrent: every
// file under the release's folder is searched). The files in `patched` (paths
// inside the torrent) hold the new release's bytes already and are neither
// searched for nor read from. Stops soon after *stop turns true, leaving the
// data as it was or with confirmed pieces in place.
Outcome reuse(const libtorrent::torrent_info &next, const std::vector<std::uint32_t> &sums,
              const libtorrent::torrent_info *previous, const QString &saveDir,
              const std::atomic<bool> &stop, std::int64_t scanLimitMs,
              const QStringList &patched = {});

} // namespace PieceReuse

// Runs the patches and then the reuse for a torrent about to be opened on a
// thread of its own and then calls `done` on the receiver's thread, with what
// the record of the old release may still speak for; `status` gets the
// player's texts meanwhile, on the receiver's thread too. Destroying it stops
// the work and waits for it; `done` is not called then.
class PieceReuseTask
{
public:
    // Null when there is nothing to do (no torrent of an older release kept):
    // the caller goes on at once.
    static std::unique_ptr<PieceReuseTask>
    start(const LauncherContext &context, const QString &torrentFile, const QString &saveDir,
          QObject *receiver, std::function<void(const QString &)> status,
          std::function<void(const UpdateBytes &, const VerifiedState::Carried &)> done);
    ~PieceReuseTask();
    PieceReuseTask(const PieceReuseTask &) = delete;
    PieceReuseTask &operator=(const PieceReuseTask &) = delete;

private:
    PieceReuseTask() = default;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
};
