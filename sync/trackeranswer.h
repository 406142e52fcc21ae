// What one tracker last said about a torrent, read once over every address the
// session announces from (libtorrent keeps one entry per listen socket). The
// stall text, the diagnostic report and the support info each word it in their
// own way on top of the same reading.
#pragma once

#include <QString>

#include <libtorrent/announce_entry.hpp>

class TrackerAnswer
{
public:
    // Ordered: a later kind from any address outweighs an earlier one.
    enum Kind { None, Announcing, Unreachable, Refused, Answered };

    static TrackerAnswer of(const libtorrent::announce_entry &tracker);

    // The best answer over the addresses, the first one of its kind: one
    // address that got an answer is enough.
    Kind kind = None;
    QString detail; // the tracker's message, or the error
    int seeds = -1; // the tracker's counts, when it answered
    int peers = -1;

    // For the diagnostic report: "answered, 1 seeds, 2 downloading".
    QString reportText() const;
    // For the support info: "working", "announcing", the last error and its
    // attempts, or "not contacted". It weighs the addresses its own way: one
    // still announcing outweighs another's error, and the error told is the
    // last address's, in libtorrent's words rather than the tracker's.
    QString supportText() const;

private:
    bool announcing = false;
    // The error of the last address that failed, whatever its kind.
    bool errored = false;
    QString lastError;
    int lastErrorFails = 0;
};
