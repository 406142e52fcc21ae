#include "sync/swarmhealth.h"

#include "app/logging.h"
#include "sync/trackeranswer.h"

#include <QCoreApplication>
#include <QDebug>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <exception>
#include <vector>

namespace lt = libtorrent;

namespace {

// The context lupdate files these texts under: the class whose code says them.
QString tr(const char *text)
{
    return QCoreApplication::translate("SwarmHealth", text);
}

bool isDownloading(const lt::torrent_status &status)
{
    return status.state == lt::torrent_status::downloading && !status.is_finished && !status.errc &&
           !(status.flags & (lt::torrent_flags::paused | lt::torrent_flags::upload_mode));
}

} // namespace

QString SwarmHealth::tick(const lt::torrent_status &status, std::int64_t nowMs)
{
    const bool fresh = torrents.count(status.info_hashes) == 0;
    Torrent &entry = torrents[status.info_hashes];
    // The counters start with the torrent: damage before the first tick
    // counts too.
    if (!fresh && status.total_wanted_done > entry.wantedDone)
        entry.failedBytes = status.total_failed_bytes;
    entry.wantedDone = status.total_wanted_done;
    const std::int64_t payload =
        status.total_payload_download - status.total_failed_bytes + status.total_wanted_done;
    if (!isDownloading(status) || payload > entry.mostPayload) {
        if (!entry.reason.isEmpty() && isDownloading(status))
            qCDebug(lcSync) << "SwarmHealth::tick() payload arrives again";
        // A small remainder may arrive whole between two ticks.
        if (entry.recalls > 0 && (isDownloading(status) || status.is_finished))
            qCDebug(lcSync) << "SwarmHealth::tick() payload arrives after calling the sources"
                            << entry.recalls << "times";
        entry.mostPayload = isDownloading(status) ? payload : -1;
        entry.lastChangeMs = nowMs;
        entry.lastRecallMs = 0;
        entry.recalls = 0;
        entry.reason.clear();
        return QString();
    }
    const std::int64_t stalledMs = nowMs - entry.lastChangeMs;
    if (stalledMs >= recallAfterMs &&
        (entry.recalls == 0 || nowMs - entry.lastRecallMs >= recallIntervalMs)) {
        // One line per stall: the calls go on at every interval.
        if (entry.recalls == 0)
            qCDebug(lcSync) << "SwarmHealth::tick() no payload for" << stalledMs / 1000
                            << "seconds: asking the trackers again every" << recallIntervalMs / 1000
                            << "seconds until payload arrives";
        try {
            recall(status.handle);
        } catch (const std::exception &e) {
            qCCritical(lcSync) << "SwarmHealth::tick()" << e.what();
        }
        entry.lastRecallMs = nowMs;
        ++entry.recalls;
    }
    if (stalledMs < stallLimitMs)
        return QString();

    TrackerAnswer best;
    try {
        for (const lt::announce_entry &tracker : status.handle.trackers()) {
            TrackerAnswer answer = TrackerAnswer::of(tracker);
            if (answer.kind > best.kind)
                best = std::move(answer);
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "SwarmHealth::tick()" << e.what();
    }
    // The tracker counts this launcher among those downloading.
    const bool othersDownloading = best.kind == TrackerAnswer::Answered && best.peers > 1;
    const bool seedsThere = best.kind == TrackerAnswer::Answered && best.seeds > 0;

    QString reason;
    if (status.total_failed_bytes > entry.failedBytes) {
        // What arrived since failed its check; libtorrent bans the senders
        // and fetches it again.
        reason = tr("damaged data arrived and is fetched again, still trying");
    } else if (seedsThere) {
        reason = tr("download sources found, but none sends data yet, still trying");
    } else if (status.num_peers > 0 || othersDownloading) {
        // libtorrent drops a connection where neither side wants anything of
        // the other, so the tracker's count tells of them too.
        reason = tr("no download source has the missing data yet, still trying; keep the "
                    "launcher open");
    } else {
        switch (best.kind) {
        case TrackerAnswer::Refused:
            reason = tr("the game's server refused the download (%1), still trying; if this "
                        "lasts, contact support")
                         .arg(best.detail);
            break;
        case TrackerAnswer::Unreachable:
            reason = tr("the game's servers cannot be reached (%1), still trying: check your "
                        "internet connection")
                         .arg(best.detail);
            break;
        case TrackerAnswer::Answered:
            // The way to the game's servers works: nobody has the game now.
            reason = tr("no download source is online, still trying; keep the launcher open");
            break;
        case TrackerAnswer::Announcing:
        case TrackerAnswer::None:
            reason = tr("no download source found, still trying: check your internet connection");
            break;
        }
    }
    if (reason != entry.reason)
        qCWarning(lcSync) << "SwarmHealth::tick() no payload for"
                          << (nowMs - entry.lastChangeMs) / 1000 << "seconds:" << reason;
    entry.reason = reason;
    return reason;
}

void SwarmHealth::recall(const lt::torrent_handle &handle)
{
    // The tracker's answer names its peers again, and libtorrent takes one
    // failed connection off each peer a tracker names: a peer dropped while
    // it was away is called once more.
    handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
}

QStringList SwarmHealth::trackerAnswers(const lt::torrent_handle &handle)
{
    QStringList lines;
    for (const lt::announce_entry &tracker : handle.trackers())
        lines << QString::fromStdString(tracker.url) + QLatin1Char(' ') +
                     TrackerAnswer::of(tracker).reportText();
    return lines;
}
