/*
 * Folds the announce state libtorrent keeps per listen socket and info hash into one value, then
 * words it. A single pass fills two sets of fields: the best-ranked answer, which reportText()
 * prints, and the announcing and error fields, which supportText() turns to when no entry has
 * answered. The two texts can therefore differ for the same tracker.
 */
#include "sync/trackeranswer.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>

#include <utility>

namespace lt = libtorrent;

TrackerAnswer TrackerAnswer::of(const lt::announce_entry &tracker)
{
    TrackerAnswer best;
    for (const lt::announce_endpoint &endpoint : tracker.endpoints) {
        for (const lt::announce_infohash &hash : endpoint.info_hashes) {
            TrackerAnswer answer;
            // Kept apart from the ranking and overwritten at each failure, so message and count
            // come from the same entry.
            if (hash.last_error) {
                best.errored = true;
                best.lastError = QString::fromStdString(hash.last_error.message());
                best.lastErrorFails = int(hash.fails);
            }
            // Errors are tested before start_sent: an entry that once got through but failed last
            // counts as failed.
            if (hash.last_error == lt::errors::tracker_failure) {
                answer.kind = Refused;
                answer.detail = QString::fromStdString(
                    hash.message.empty() ? hash.last_error.message() : hash.message);
            } else if (hash.last_error) {
                answer.kind = Unreachable;
                answer.detail = QString::fromStdString(hash.last_error.message());
            } else if (hash.start_sent) {
                answer.kind = Answered;
                answer.detail = QString::fromStdString(hash.message);
                answer.seeds = hash.scrape_complete;
                answer.peers = hash.scrape_incomplete;
            } else if (hash.updating) {
                answer.kind = Announcing;
                best.announcing = true;
            }
            // An entry that timed out (2) beside one still updating (1) leaves kind at Unreachable
            // but announcing true: reportText() says "unreachable", supportText() "announcing".
            if (answer.kind > best.kind) {
                best.kind = answer.kind;
                best.detail = std::move(answer.detail);
                best.seeds = answer.seeds;
                best.peers = answer.peers;
            }
        }
    }
    return best;
}

QString TrackerAnswer::reportText() const
{
    switch (kind) {
    case Answered: {
        QString text = QStringLiteral("answered");
        // Either count may still be -1, meaning unknown, so both are needed.
        if (seeds >= 0 && peers >= 0)
            text += QStringLiteral(", %1 seeds, %2 downloading").arg(seeds).arg(peers);
        if (!detail.isEmpty())
            text += QStringLiteral(", warning: ") + detail;
        return text;
    }
    case Refused:
        return QStringLiteral("refused: ") + detail;
    case Unreachable:
        return QStringLiteral("unreachable: ") + detail;
    case Announcing:
        return QStringLiteral("announcing");
    case None:
        break;
    }
    return QStringLiteral("not contacted yet");
}

QString TrackerAnswer::supportText() const
{
    if (kind == Answered)
        return QStringLiteral("working");
    if (announcing)
        return QStringLiteral("announcing");
    if (errored)
        return QStringLiteral("error \"%1\" after %2 attempts").arg(lastError).arg(lastErrorFails);
    // Only None gets here, as every failed kind sets errored and Announcing sets announcing.
    return QStringLiteral("not contacted");
}
