/*
 * Gathers the publisher keys, game id and highest recorded sequence from the launcher context and
 * has checkRelease() or checkDelta() judge a torrent against them. A torrent about to replace the
 * stored one passes through admitRelease(), which reads the sequence record but leaves it alone.
 * The record rises in admitStoredRelease(), after the torrent on disk has passed, so it is a start
 * and not a download that moves the rollback limit. The admit functions answer with a reason, and
 * an empty one means yes.
 */
#include "update/releasegate.h"

#include "app/launchercontext.h"
#include "app/logging.h"
#include "sync/format/releasesignature.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace release {

namespace {

// Far above any torrent the launcher takes from its update server; only keeps
// a file grown by accident from being read whole.
constexpr qint64 storedTorrentLimit = 64 * 1024 * 1024;

const QString gameIdKey = QStringLiteral("global/game_id");

// Takes `highest` as an argument because admitStoredRelease() needs the same value again for
// recordSequence().
Check judge(const QByteArray &torrent, const QStringList &keys, const QString &gameId,
            qint64 highest)
{
    return checkRelease(torrent, keys, gameId, highest, QDateTime::currentSecsSinceEpoch());
}

void recordSequence(const LauncherContext &context, qint64 sequence, qint64 highest)
{
    // Starting the same release again writes nothing: with 7 recorded, 7 or 5 returns here and 8
    // goes on to replace the record.
    if (sequence <= highest)
        return;
    // QSaveFile keeps the old record in place until commit() succeeds; a failed open or short
    // write skips the commit, so no half-written number is left behind.
    QSaveFile file(getReleaseSequenceFile(context));
    const QByteArray text = QByteArray::number(sequence) + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        // The release stays usable; only a rollback to a sequence between the
        // old record and this one goes unnoticed until the next start records it.
        qCWarning(lcUpdate) << "release::recordSequence(): unable to record the release sequence"
                            << file.fileName() << file.errorString();
}

} // namespace

QStringList configuredKeys(const LauncherContext &context)
{
    return context.game.publisherKeys;
}

// Returns the id even when it is unusable, so callers have to test *problem and not the result.
QString configuredGameId(const LauncherContext &context, QString *problem)
{
    const QString &id = context.game.gameId;
    if (id.isEmpty()) {
        *problem = QStringLiteral("game.cfg names publisher keys but no %1").arg(gameIdKey);
    } else if (const QString why = checkGameId(id); !why.isEmpty()) {
        *problem =
            QStringLiteral("game.cfg's %1 '%2' is not a game id: %3").arg(gameIdKey, id, why);
    } else {
        problem->clear();
    }
    return id;
}

QString getReleaseSequenceFile(const LauncherContext &context)
{
    return QFileInfo(context.paths.gameTorrentFile()).absolutePath() +
           QStringLiteral("/release_sequence");
}

qint64 highestAcceptedSequence(const LauncherContext &context)
{
    QFile file(getReleaseSequenceFile(context));
    // No record is the normal state before the first accepted start, so it gets no warning.
    if (!file.exists())
        return -1;
    // Stays false when the file cannot be opened, which sends that case into the warning below
    // too. A qint64 has at most 19 digits, so 32 bytes hold any valid record with its newline.
    bool ok = false;
    const qint64 value =
        file.open(QIODevice::ReadOnly) ? file.read(32).trimmed().toLongLong(&ok) : -1;
    if (!ok || value < 0) {
        qCWarning(lcUpdate) << "release::highestAcceptedSequence(): unreadable release sequence"
                            << file.fileName() << file.errorString();
        return -1;
    }
    return value;
}

QString admitRelease(const LauncherContext &context, const QByteArray &torrent)
{
    const QStringList keys = configuredKeys(context);
    if (keys.isEmpty())
        return {};
    QString problem;
    const QString gameId = configuredGameId(context, &problem);
    if (!problem.isEmpty())
        return problem;
    const Check check = judge(torrent, keys, gameId, highestAcceptedSequence(context));
    if (!check.accepted())
        return check.reason;
    qCDebug(lcUpdate) << "release::admitRelease(): release" << check.sequence << "verified";
    return {};
}

QString admitStoredRelease(const LauncherContext &context)
{
    const QStringList keys = configuredKeys(context);
    const QString path = context.paths.gameTorrentFile();
    if (keys.isEmpty()) {
        qCWarning(lcUpdate)
            << "release::admitStoredRelease(): releases are not verified, game.cfg names no "
               "global/publisher_key";
        return {};
    }
    // Only logs: a malformed key matches nothing, and another key in the list may still verify the
    // release.
    for (const QString &key : keys) {
        QByteArray raw;
        if (!parsePublicKey(key, &raw))
            qCCritical(lcUpdate) << "release::admitStoredRelease(): not a publisher key" << key;
    }

    QString reason;
    QString problem;
    const QString gameId = configuredGameId(context, &problem);
    QFile file(path);
    if (!problem.isEmpty()) {
        reason = problem;
    } else if (!file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("unable to read: ") + file.errorString();
    } else if (file.size() > storedTorrentLimit) {
        reason = QStringLiteral("larger than %1 bytes").arg(storedTorrentLimit);
    } else {
        const qint64 highest = highestAcceptedSequence(context);
        // The size was tested earlier, so the bounded read still holds if the file has grown
        // since. A file of exactly the limit is accepted.
        const Check check = judge(file.read(storedTorrentLimit + 1), keys, gameId, highest);
        if (check.accepted()) {
            qCDebug(lcUpdate) << "release::admitStoredRelease(): release" << check.sequence
                              << "verified" << path;
            recordSequence(context, check.sequence, highest);
            return {};
        }
        reason = check.reason;
    }
    // Every refusal above ends here with its reason set; the accepted case has already returned.
    qCCritical(lcUpdate) << "release::admitStoredRelease(): BT-info not verified" << reason << path;
    return reason;
}

QString admitDelta(const LauncherContext &context, const QByteArray &torrent, QByteArray *delta)
{
    const QStringList keys = configuredKeys(context);
    QString problem;
    const QString gameId = configuredGameId(context, &problem);
    // Runs even without keys, because it is also what fills *delta. Its NoDelta answer comes
    // before any complaint about the game id.
    const Check check = checkDelta(torrent, keys, gameId, delta);
    if (check.verdict == Verdict::NoDelta)
        return check.reason;
    // Has to precede the test of `problem`: a game.cfg with neither keys nor a game id sets
    // `problem`, yet its hints may be used.
    if (keys.isEmpty() && !delta->isEmpty())
        return {};
    if (!problem.isEmpty())
        return problem;
    return check.accepted() ? QString() : check.reason;
}

} // namespace release
