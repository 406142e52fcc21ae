// Why a download stands still, and calling its sources again while it does.
// libtorrent keeps announcing and connecting on its own, but it says nothing
// a player understands (that no peer is there, that the tracker refused the
// game or cannot be reached), and it gives up on a source that failed while
// it was away: the tracker's back-off after failed announces grows to minutes
// and then an hour, and a peer whose connections failed three times is not
// called again until a tracker names it anew, which a tracker that answered
// does only after its interval (half an hour).
#pragma once

#include <QString>
#include <QStringList>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <map>

class SwarmHealth
{
public:
    // How long a download may go without payload before the status line says why.
    static constexpr std::int64_t defaultStallLimitMs = 30000;
    // Without payload for this long, the trackers are asked again whatever
    // their back-off, and again at every interval while nothing arrives: a
    // source that comes back is found within one interval, and one that stays
    // away costs an announce per tracker and interval. The tracker's answer
    // also lets libtorrent call the peers it had given up on.
    static constexpr std::int64_t recallAfterMs = 10000;
    static constexpr std::int64_t recallIntervalMs = 30000;

    // The reason the torrent has received nothing for longer than the limit, as
    // the first line of the status text; empty while payload arrives, while the
    // data is checked and once it is complete.
    QString tick(const libtorrent::torrent_status &status, std::int64_t nowMs);

    // The tracker's last answer, one line per tracker, for the diagnostic report.
    static QStringList trackerAnswers(const libtorrent::torrent_handle &handle);

    void setStallLimit(std::int64_t ms) { stallLimitMs = ms; }
    void clear() { torrents.clear(); }

private:
    struct Torrent
    {
        // The most received so far; data that failed its check is taken off,
        // so a source that sends only damaged data never counts as payload.
        std::int64_t mostPayload = -1;
        std::int64_t lastChangeMs = 0;
        // The verified bytes at the last tick, and the damaged bytes when
        // they last grew.
        std::int64_t wantedDone = 0;
        std::int64_t failedBytes = 0;
        QString reason;
        // When the sources were last called again in this stall, and how
        // often; none yet: 0.
        std::int64_t lastRecallMs = 0;
        int recalls = 0;
    };

    // Asks every tracker of the torrent now, past its back-off.
    static void recall(const libtorrent::torrent_handle &handle);

    std::int64_t stallLimitMs = defaultStallLimitMs;
    std::map<libtorrent::info_hash_t, Torrent> torrents;
};
