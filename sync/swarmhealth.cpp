#include "sync/swarmhealth.h"

#include <QCoreApplication>
#include <QDebug>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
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

// What one tracker last said, over all the addresses the session announces
// from: one address that got an answer is enough.
struct Answer
{
    enum Kind { None, Announcing, Unreachable, Refused, Answered };
    Kind kind = None;
    QString detail;
    int seeds = -1;
    int peers = -1;
};

Answer answerOf(const lt::announce_entry &tracker)
{
    Answer best;
    const auto consider = [&best](Answer candidate) {
        if (candidate.kind > best.kind)
            best = std::move(candidate);
    };
    for (const lt::announce_endpoint &endpoint : tracker.endpoints) {
        for (const lt::announce_infohash &hash : endpoint.info_hashes) {
            Answer answer;
            if (hash.last_error == lt::errors::tracker_failure) {
                answer.kind = Answer::Refused;
                answer.detail = QString::fromStdString(
                    hash.message.empty() ? hash.last_error.message() : hash.message);
            } else if (hash.last_error) {
                answer.kind = Answer::Unreachable;
                answer.detail = QString::fromStdString(hash.last_error.message());
            } else if (hash.start_sent) {
                answer.kind = Answer::Answered;
                answer.detail = QString::fromStdString(hash.message);
                answer.seeds = hash.scrape_complete;
                answer.peers = hash.scrape_incomplete;
            } else if (hash.updating) {
                answer.kind = Answer::Announcing;
            }
            consider(std::move(answer));
        }
    }
    return best;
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
            qDebug() << "TorrentClient::timerSync() payload arrives again";
        entry.mostPayload = isDownloading(status) ? payload : -1;
        entry.lastChangeMs = nowMs;
        entry.reason.clear();
        return QString();
    }
    if (nowMs - entry.lastChangeMs < stallLimitMs)
        return QString();

    Answer best;
    try {
        for (const lt::announce_entry &tracker : status.handle.trackers()) {
            Answer answer = answerOf(tracker);
            if (answer.kind > best.kind)
                best = std::move(answer);
        }
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::timerSync()" << e.what();
    }
    // The tracker counts this launcher among those downloading.
    const bool othersDownloading = best.kind == Answer::Answered && best.peers > 1;
    const bool seedsThere = best.kind == Answer::Answered && best.seeds > 0;

    QString reason;
    if (status.total_failed_bytes > entry.failedBytes) {
        // What arrived since failed its check; libtorrent bans the senders
        // and fetches it again.
        reason = tr("peers send damaged data, still trying");
    } else if (seedsThere) {
        reason = tr("peers found, but none sends data yet, still trying");
    } else if (status.num_peers > 0 || othersDownloading) {
        // libtorrent drops a connection where neither side wants anything of
        // the other, so the tracker's count tells of them too.
        reason = tr("no peer has the missing data, still trying");
    } else {
        switch (best.kind) {
        case Answer::Refused:
            reason = tr("the tracker refused the game (%1), still trying").arg(best.detail);
            break;
        case Answer::Unreachable:
            reason = tr("the tracker cannot be reached (%1), still trying").arg(best.detail);
            break;
        case Answer::Answered:
        case Answer::Announcing:
        case Answer::None:
            reason = tr("no peers found, still trying");
            break;
        }
    }
    if (reason != entry.reason)
        qWarning() << "TorrentClient::timerSync() no payload for"
                   << (nowMs - entry.lastChangeMs) / 1000 << "seconds:" << reason;
    entry.reason = reason;
    return reason;
}

QStringList SwarmHealth::trackerAnswers(const lt::torrent_handle &handle)
{
    QStringList lines;
    for (const lt::announce_entry &tracker : handle.trackers()) {
        const Answer answer = answerOf(tracker);
        QString text;
        switch (answer.kind) {
        case Answer::Answered:
            text = QStringLiteral("answered");
            if (answer.seeds >= 0 && answer.peers >= 0)
                text += QStringLiteral(", %1 seeds, %2 downloading")
                            .arg(answer.seeds)
                            .arg(answer.peers);
            if (!answer.detail.isEmpty())
                text += QStringLiteral(", warning: ") + answer.detail;
            break;
        case Answer::Refused:
            text = QStringLiteral("refused: ") + answer.detail;
            break;
        case Answer::Unreachable:
            text = QStringLiteral("unreachable: ") + answer.detail;
            break;
        case Answer::Announcing:
            text = QStringLiteral("announcing");
            break;
        case Answer::None:
            text = QStringLiteral("not contacted yet");
            break;
        }
        lines << QString::fromStdString(tracker.url) + QLatin1Char(' ') + text;
    }
    return lines;
}
