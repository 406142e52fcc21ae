// Why a download stands still. libtorrent keeps announcing and connecting on
// its own; what it does not do is say, in words a player understands, that no
// peer is there, that the tracker refused the game or cannot be reached.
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
    };

    std::int64_t stallLimitMs = defaultStallLimitMs;
    std::map<libtorrent::info_hash_t, Torrent> torrents;
};
