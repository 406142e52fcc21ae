// The full check of the game data against its torrent, run by the launcher
// rather than by libtorrent. libtorrent reads a v1 + v2 piece twice, block by
// block, once for each hash; this reads every byte once, in large reads, and
// feeds it to both hashes while it is in the cache. What it finds good goes
// to libtorrent as the pieces the torrent has.
#pragma once

#include "sync/verifiedstate.h"

#include <QObject>
#include <QString>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/units.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace libtorrent {
class torrent_info;
} // namespace libtorrent

namespace PieceCheck {

struct Progress
{
    int checkedPieces = 0;
    int pieces = 0;
    std::int64_t goodBytes = 0;   // the game's bytes in good pieces, padding left out
    std::int64_t wantedBytes = 0; // the game's bytes, padding left out
};

struct Result
{
    // A piece is good only when every hash the torrent has for it matched
    // bytes read from the game's own files.
    libtorrent::typed_bitfield<libtorrent::piece_index_t> good;
    std::int64_t goodBytes = 0;
    std::int64_t readBytes = 0;
    int hashedPieces = 0; // pieces whose every byte was read and hashed
    bool cancelled = false;
};

// Checks every piece of info under saveDir, or only those set in `only` when
// it has a bit for each piece, on `threads` threads (0: one per core). Links are never followed
// below saveDir, and a file that is not a regular file counts as missing. `progress`, when given,
// is called on the calling thread every `progressMs` while the check runs. Stops soon after *stop
// turns true; the result then says cancelled and vouches for nothing.
Result check(const libtorrent::torrent_info &info, const QString &saveDir,
             const std::atomic<bool> &stop, int threads = 0,
             const std::function<void(const Progress &)> &progress = {}, int progressMs = 200,
             const libtorrent::typed_bitfield<libtorrent::piece_index_t> &only = {});

} // namespace PieceCheck

// The check for a torrent about to be opened, on a thread of its own; `done`
// gets the result on the receiver's thread (none when the check could not
// be made: the caller leaves the check to libtorrent), `progress` the
// check's progress there too. `before` holds every file's facts from before
// the first byte is read, and comes back with the result. Destroying it stops
// the work and waits for it; `done` is not called then.
class PieceCheckTask
{
public:
    struct Outcome
    {
        PieceCheck::Result result;
        // The torrent the result is of.
        libtorrent::info_hash_t torrent;
        // A file changed while it was read must not look unchanged since the
        // check.
        VerifiedState::Facts before;
    };
    // `only`, when it has a bit for each piece, limits the check to those set.
    static std::unique_ptr<PieceCheckTask>
    start(std::shared_ptr<const libtorrent::torrent_info> info, const QString &saveDir,
          VerifiedState::Facts before, QObject *receiver,
          std::function<void(const PieceCheck::Progress &)> progress,
          std::function<void(const std::optional<Outcome> &)> done,
          libtorrent::typed_bitfield<libtorrent::piece_index_t> only = {});
    ~PieceCheckTask();
    PieceCheckTask(const PieceCheckTask &) = delete;
    PieceCheckTask &operator=(const PieceCheckTask &) = delete;

private:
    PieceCheckTask() = default;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
};
