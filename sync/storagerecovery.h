// Storage failures of the game torrents: told once, then retried until the
// cause goes away. libtorrent stops a torrent whose files cannot be written
// (upload mode: it seeds but fetches nothing) or read (error state, paused) and
// leaves it so for ten minutes or for ever; nothing of that reaches the player
// on its own. A cause that no wait can clear (something in the way of a game
// file, a name or size the disk cannot store) is told once with what to do
// and not retried: each retry of a stopped check checks the whole game again.
#pragma once

#include <QString>

#include <libtorrent/error_code.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <map>

class StorageRecovery
{
public:
    // What the monitor does with one torrent on this tick.
    struct Verdict
    {
        // A new failure: tell the player (box, log line).
        bool tell = false;
        // Replaces the status text while a failure lasts; empty when all is well.
        QString statusText;
    };

    // A file error libtorrent reported for the torrent; the status alone does not
    // say which file a write into upload mode failed on.
    void noteFileError(const libtorrent::info_hash_t &torrent, const libtorrent::error_code &error,
                       const QString &file);

    // Looks at one torrent's status (from the monitor's cheap query) and acts on
    // its handle: leaves upload mode or clears the error once the back-off has
    // passed, holds the download while its data cannot fit on the disk.
    Verdict tick(const libtorrent::torrent_status &status, std::int64_t nowMs);

    // True when the disk has room for the whole game, whatever of it is there
    // already: such a torrent needs no hold until its files are checked, and
    // the first look at free space is then done. A hold costs the web seed its
    // first turn, which libtorrent gives again only a second or two later.
    bool fitsWhole(const libtorrent::info_hash_t &torrent, const std::string &savePath,
                   std::int64_t totalSize);

    // The failure in progress, as one line for the diagnostic report (the
    // cause and the file); empty when there is none.
    QString failureText(const libtorrent::info_hash_t &torrent) const;

    // Bytes the torrent still has to put on disk: what its files lack of their
    // full size, at most what it still wants. Sparse holes count as missing.
    static std::int64_t bytesToWrite(const libtorrent::torrent_status &status,
                                     const std::string &savePath);

    // Cuts every file of the torrent that is longer than the torrent says back
    // to its size; what lies beyond is no game data, and a re-check passes it.
    // Only regular files, never through a symbolic link; returns how many.
    static int trimOverlongFiles(const libtorrent::torrent_handle &handle);

    // The player had the game's folder repaired and its files checked again
    // ("Verify game files"): a failure that waiting could not clear is over,
    // and told again if it comes back. Called before the check is started.
    void repaired(const libtorrent::torrent_handle &handle);

    void clear() { torrents.clear(); }

private:
    struct Torrent
    {
        // The last file error heard of, until a tick acts on it.
        QString cause;
        QString file;
        libtorrent::error_code code;
        bool errorHeard = false;

        // A failure in progress, from the first sign until data is written again.
        bool failing = false;
        QString text;
        QString failureCause;
        QString failureFile;
        libtorrent::error_code failureCode;
        // Not retried: the cause stays until the player acts.
        bool permanent = false;
        QString line; // for the report: the cause and the file
        bool told = false;
        int retries = 0;
        std::int64_t nextRetryMs = 0;
        std::int64_t doneAtFailure = 0;
        std::int64_t payloadAtRetry = 0;
        std::int64_t healthySinceMs = -1;

        // The first look at free space after checking; the torrent was added in
        // upload mode so that nothing is written before it.
        bool spaceChecked = false;
        bool heldForSpace = false;
    };

    void startFailure(Torrent &entry, const QString &text, const libtorrent::torrent_status &status,
                      std::int64_t nowMs, Verdict &verdict);
    // Compares what is still needed with the free space; true when it fits.
    bool checkSpace(Torrent &entry, const libtorrent::torrent_status &status, std::int64_t nowMs,
                    Verdict &verdict);

    std::map<libtorrent::info_hash_t, Torrent> torrents;
};
