// Decides how fast the seeder sends into a release's swarm. A seeder that
// sends all it can for the whole launch carries three to four copies of the
// game at 32 players, while the players could pass most of them on. Once the
// players pass pieces on several times as fast as the seeder sends them, it
// sends only as fast as needed for the pieces that they lack to be out before
// they run out of work, and a trickle once they hold every piece.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>
#include <map>
#include <vector>

namespace publish {

class OriginPacer
{
public:
    struct Peer
    {
        QByteArray id;   // one player: its address
        qint64 held = 0; // bytes of verified pieces it announced
    };

    enum class Pace {
        Full,    // the swarm needs the seeder's rate
        Pacing,  // the players carry it; pieces they lack are still to send
        Trickle, // they hold every piece between them
    };

    // The players pass pieces on at least this many times as fast as the
    // seeder sends them before it holds back, while the players still lack
    // at least half of the most they lacked, and it comes back below
    // comeBackRatio (hysteresis, so that one slow second does not flip it).
    static constexpr double stepBackRatio = 4.0;
    static constexpr double comeBackRatio = 3.0;
    // While pacing, the lacking pieces go out at this many times the rate
    // that would finish them just as the players finish the rest, and at no
    // less than this part of the seeder's full rate: a piece must be out
    // long before the end to reach every player, and the last few pieces
    // paced at what they alone need came out so late that the players
    // waited for them (32 players: 1.46 of the bound against 1.31 at a
    // quarter of the rate). Three times: at 32 players 1.47 and 1.49 copies
    // of the game from the seeder against 1.52 to 1.58 at four times, the
    // players' times the same (bench/README.md).
    static constexpr double pacingMargin = 3.0;
    static constexpr int pacingFloorDivisor = 8;
    // The trickle, as a part of the seeder's full rate: it still answers the
    // requests the players had queued, so that no piece waits for a request
    // timeout, and it serves a piece that left with a player.
    static constexpr int trickleDivisor = 20;
    // Rates are taken over this window; a shorter one follows the players'
    // bursts of HAVE messages rather than their upload.
    static constexpr double windowSeconds = 5.0;

    // One look at the swarm at `seconds` (monotonic): the seeder's payload
    // uploaded so far, the connected peers, the bytes of the pieces that none
    // of them holds, and what the incomplete ones still lack in all.
    void sample(double seconds, qint64 uploaded, const std::vector<Peer> &peers, qint64 missing,
                qint64 remaining);

    Pace pace() const { return state; }
    // The seeder's upload limit in bytes per second, 0 for none.
    int uploadLimit() const { return limit; }
    // Bytes per second over the window: what the peers received from each
    // other, what the seeder sent, and the most it sent in any window at
    // full rate.
    double playersRate() const;
    double seederRate() const;
    double seederPeak() const { return peak; }

private:
    struct Step
    {
        double begin;
        double end;
        qint64 received; // by the peers, from anyone
        qint64 sent;     // by the seeder
    };

    std::map<QByteArray, qint64> lastHeld;
    std::deque<Step> window;
    qint64 lastUploaded = -1;
    double lastSeconds = 0;
    double peak = 0;
    qint64 mostRemaining = 0;
    Pace state = Pace::Full;
    int limit = 0;
};

} // namespace publish
