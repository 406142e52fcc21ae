#include "originpacer.h"

#include <algorithm>

namespace publish {

void OriginPacer::sample(double seconds, qint64 uploaded, const std::vector<Peer> &peers,
                         qint64 missing, qint64 remaining)
{
    // Only what a peer gained since the last look counts: a peer that joins
    // with half the game, or leaves with all of it, carried nothing here.
    qint64 received = 0;
    std::map<QByteArray, qint64> held;
    for (const Peer &peer : peers) {
        const auto before = lastHeld.find(peer.id);
        if (before != lastHeld.end())
            received += std::max<qint64>(0, peer.held - before->second);
        held[peer.id] = peer.held;
    }
    lastHeld = std::move(held);
    mostRemaining = std::max(mostRemaining, remaining);
    if (lastUploaded < 0) {
        lastUploaded = uploaded;
        lastSeconds = seconds;
        return;
    }
    window.push_back(
        {lastSeconds, seconds, received, std::max<qint64>(0, uploaded - lastUploaded)});
    lastUploaded = uploaded;
    lastSeconds = seconds;
    while (!window.empty() && window.front().begin < seconds - windowSeconds)
        window.pop_front();
    if (window.empty() || seconds - window.front().begin < windowSeconds * 0.8)
        return;

    const double sent = seederRate();
    if (state == Pace::Full)
        peak = std::max(peak, sent);
    const double players = playersRate();
    // Late in a launch holding back saves little, and the last players
    // would wait on the trickle for the pieces that they get fastest from
    // here.
    const bool carried = peak > 0 && (state == Pace::Full ? players >= stepBackRatio * peak &&
                                                                remaining >= mostRemaining / 2
                                                          : players >= comeBackRatio * peak);
    const double trickle = std::max(16.0 * 1024, peak / trickleDivisor);
    if (!carried) {
        state = Pace::Full;
        limit = 0;
    } else if (missing <= 0 || remaining <= 0) {
        state = Pace::Trickle;
        limit = int(trickle);
    } else {
        // At the swarm's present rate the players are done with what they
        // lack in remaining / (players + sent) seconds.
        state = Pace::Pacing;
        const double needed = pacingMargin * double(missing) * (players + sent) / double(remaining);
        const double floor = std::max(trickle, peak / pacingFloorDivisor);
        limit = int(std::min(std::max(needed, floor), std::max(peak, floor)));
    }
}

double OriginPacer::playersRate() const
{
    if (window.empty())
        return 0;
    qint64 received = 0;
    qint64 sent = 0;
    for (const Step &step : window) {
        received += step.received;
        sent += step.sent;
    }
    // What the seeder sent reached the peers too; the rest they sent each
    // other. Partly sent pieces make this an estimate, not an account.
    const double span = window.back().end - window.front().begin;
    return span > 0 ? std::max<double>(0, double(received - sent)) / span : 0;
}

double OriginPacer::seederRate() const
{
    if (window.empty())
        return 0;
    qint64 sent = 0;
    for (const Step &step : window)
        sent += step.sent;
    const double span = window.back().end - window.front().begin;
    return span > 0 ? double(sent) / span : 0;
}

} // namespace publish
