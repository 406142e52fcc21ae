#include "update/updateserver.h"

#include "app/launchercontext.h"
#include "app/logging.h"
#include "sync/format/torrentcheck.h"
#include "sync/piecereuse.h"
#include "update/releasegate.h"
#include "update/replybody.h"
#include "update/writeall.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <cstddef>

namespace {
constexpr char freshPrefix[] = "FRESH";
constexpr char launcherPrefix[] = "LAUNCHER:";
constexpr char updatePrefix[] = "UPDATE:";

template<std::size_t N>
constexpr int prefixLength(const char (&)[N])
{
    return int(N - 1);
}

// A verdict and the largest torrent file the launcher loads: anything longer
// is not an answer of this protocol, and reading stops there.
constexpr qint64 maxReplySize = maxGameTorrentSize + prefixLength(updatePrefix);
// What the network layer may hold of a reply before it waits for the reader.
constexpr qint64 replyBufferSize = 256 * 1024;

// Enough of a body for a log line to show what the server said.
constexpr int loggedBytes = 1024;

// The body's first bytes for a log line, and how much more there was.
void logBody(QDebug line, const ReplyBody &body)
{
    const QByteArray shown = body.head().left(loggedBytes);
    line << shown;
    if (body.size() > shown.size())
        line << "and" << body.size() - shown.size() << "bytes more";
}

// The gate a new game torrent file passes before it may replace the one the
// launcher holds: first that it is this game's torrent at all, then that its
// publisher released it.

// Empty when the received torrent file at `path` loads as the game's torrent;
// otherwise the reason, for the log: the update is damaged.
QString validateTorrentBody(const LauncherContext &context, const QString &path)
{
    // The game runs from <data dir>/<platform>/, the folder the publisher's
    // tool makes the torrent's root.
    return checkGameTorrent(path, context.paths.platform_id);
}

// Empty when the release at `path` may replace the player's (signed by a
// publisher key game.cfg names, when it names any); otherwise the reason.
QString verifyTorrentRelease(const LauncherContext &context, const QString &path)
{
    // Read only when there is something to verify: the file can be 16 MiB.
    if (release::configuredKeys(context).isEmpty())
        return QString();
    QByteArray bytes;
    if (const QString why = readGameTorrent(path, &bytes); !why.isEmpty())
        return why;
    return release::admitRelease(context, bytes);
}
} // namespace

struct UpdateServer::Check
{
    ReplyBody body{maxReplySize};
    int deadline = 0;
    bool expired = false;
};

UpdateServer::UpdateServer(const LauncherContext &launcherContext, QObject *parent)
    : QObject(parent)
    , context(launcherContext)
    , manager(new QNetworkAccessManager(this))
{
    connect(manager, &QNetworkAccessManager::finished, this, &UpdateServer::requestFinished);
}

UpdateServer::~UpdateServer() = default;

QString UpdateServer::calculateMD5(const QString &path)
{
    // A missing or unreadable file hashes as empty input, so the check still
    // goes out and the server can answer with the whole torrent file.
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Md5);
    char chunk[4096];
    while (!file.atEnd()) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        hash.addData(QByteArrayView(chunk, n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

void UpdateServer::checkUpdates()
{
    emit message(tr("Connecting to update server"));

    const QString torrentFile = context.paths.gameTorrentFile();
    const QString url = context.game.channel + context.paths.platform_id +
                        QStringLiteral("/latest/") + calculateMD5(torrentFile);

    QNetworkRequest request{QUrl(url, QUrl::TolerantMode)};
    request.setRawHeader("User-Agent", "VeltoLauncher/2");
    // A redirect is an answer of its own (not 200), never a place to go.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Without it a server that accepts and then says nothing would keep the
    // player on "Connecting" for ever; the abort lands on the status-0 path.
    request.setTransferTimeout(transferTimeout);
    QNetworkReply *reply = manager->get(request);
    reply->setReadBufferSize(replyBufferSize);

    auto check = std::make_unique<Check>();
    check->deadline = checkDeadline;
    // The idle time-out restarts with every byte; this one does not.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, reply] {
        const auto it = checks.find(reply);
        if (it == checks.end())
            return;
        it->second->expired = true;
        reply->abort();
    });
    deadline->start(checkDeadline);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readBody(reply); });
    checks.emplace(reply, std::move(check));

    qCDebug(lcUpdate) << "UpdateServer::checkUpdates() request started" << url;
    qCDebug(lcUpdate) << ">>>>>" << torrentFile;
}

void UpdateServer::readBody(QNetworkReply *reply)
{
    const auto it = checks.find(reply);
    if (it == checks.end())
        return;
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Stopping here, not after the last byte, is what bounds an endless reply.
    if (!it->second->body.read(*reply, code == 200 ? QByteArray(updatePrefix) : QByteArray()))
        reply->abort();
}

void UpdateServer::requestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    auto node = checks.extract(reply);
    if (node.empty())
        return;
    std::unique_ptr<Check> check = std::move(node.mapped());
    ReplyBody &body = check->body;
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply (time-out, given up) is closed and has nothing to read.
    if (reply->isOpen())
        body.read(*reply, code == 200 ? QByteArray(updatePrefix) : QByteArray());
    // Given up by the reader itself rather than broken off in transfer.
    const bool gaveUp = body.overCap() || !body.spoolError().isEmpty();
    const QByteArray head = body.head().left(prefixLength(launcherPrefix));

    // The signals can open a modal box with an event loop of its own, for as
    // long as the player leaves it open: the spooled body goes first.
    const auto fail = [this, &check](const QString &text) {
        check.reset();
        emit message(text);
        emit error();
    };

    checkedAt = QDateTime::currentDateTime();
    if (check->expired) {
        verdict =
            QStringLiteral("error: no complete reply within %1 s").arg(check->deadline / 1000.0);
        qCCritical(lcUpdate) << "UpdateServer::requestFinished(): no complete reply within"
                             << check->deadline / 1000.0 << "s";
        fail(tr("Error connectin to update server"));
    } else if (code != 200) {
        verdict = QStringLiteral("error: HTTP status %1").arg(code);
        logBody(logging::critical(lcUpdate)
                    << "UpdateServer::requestFinished(): http_code != 200" << code,
                body);
        fail(tr("Error connectin to update server"));
    } else if (body.overCap() && !head.startsWith(updatePrefix)) {
        verdict = QStringLiteral("error: reply larger than %1 bytes").arg(maxReplySize);
        qCCritical(lcUpdate) << "UpdateServer::requestFinished(): reply larger than" << maxReplySize
                             << "bytes";
        fail(tr("Update server is insane."));
    } else if (!gaveUp && reply->error() != QNetworkReply::NoError) {
        // A 200 whose body broke off (connection dropped, stalled past the
        // time-out) is not the server's answer: acting on it could replace a
        // good torrent file with the first half of a new one.
        verdict = QStringLiteral("error: ") + reply->errorString();
        qCCritical(lcUpdate) << "UpdateServer::requestFinished(): transfer failed" << code
                             << reply->errorString();
        fail(tr("Error connectin to update server"));
    } else if (head.startsWith(freshPrefix)) {
        verdict = QStringLiteral("FRESH");
        check.reset();
        emit message(tr("No updates avaliable"));
        emit success(false);
    } else if (head.startsWith(launcherPrefix)) {
        verdict = QStringLiteral("LAUNCHER");
        const QByteArray payload = body.head().mid(prefixLength(launcherPrefix));
        check.reset();
        offerLauncherUpdate(payload);
    } else if (head.startsWith(updatePrefix)) {
        verdict = QStringLiteral("UPDATE");
        emit message(tr("Applying update to game BT-info"));
        const Applied applied = applyUpdate(body);
        if (applied == Applied::Updated) {
            check.reset();
            emit message(tr("BT-info updated"));
            emit success(true);
        } else {
            fail(applied == Applied::Damaged      ? tr("BT-info update is damaged")
                 : applied == Applied::Unverified ? tr("Update could not be verified")
                                                  : tr("Unable to write BT-info"));
        }
    } else {
        verdict = QStringLiteral("unknown reply");
        logBody(logging::critical(lcUpdate)
                    << "UpdateServer::requestFinished(): unknown command in response",
                body);
        fail(tr("Update server is insane."));
    }
}

void UpdateServer::offerLauncherUpdate(const QByteArray &payload)
{
    const int nul = payload.indexOf('\0');
    const QString page = QString::fromLatin1(nul < 0 ? payload : payload.left(nul));

    QMessageBox box(QMessageBox::Warning, tr("Launcher need to be updated"),
                    tr("Launcher need to be updated, this version is too old.\n"
                       "Open update page?"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);

    // The box runs its own event loop; the window (and this object with it)
    // may be gone by the time it returns.
    QPointer<UpdateServer> self(this);
    const int choice = box.exec();
    if (!self)
        return;

    if (choice == QMessageBox::Ok) {
        // The address comes from the network and goes to the desktop, which
        // would also start programs or open local files for other schemes.
        const QUrl url(page, QUrl::TolerantMode);
        const QString scheme = url.scheme();
        if (url.isValid() && !url.host().isEmpty() &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            QDesktopServices::openUrl(url);
        else
            qCWarning(lcUpdate)
                << "UpdateServer::requestFinished(): update page is not a web address" << page;
    }
    emit message(tr("Update launcher and try again!"));
}

UpdateServer::Applied UpdateServer::applyUpdate(ReplyBody &body)
{
    if (!body.finish()) {
        qCCritical(lcUpdate) << "UpdateServer::requestFinished(): unable to write BT-info"
                             << body.spoolError();
        return Applied::Unwritable;
    }
    // Only a torrent the launcher can open replaces the one it has: a damaged
    // one would take away even playing on with the files at hand.
    const QString reason =
        body.overCap() ? QStringLiteral("the reply is larger than %1 bytes").arg(maxReplySize)
                       : validateTorrentBody(context, body.spoolPath());
    if (!reason.isEmpty()) {
        qCCritical(lcUpdate) << "UpdateServer::applyUpdate(): damaged BT-info" << reason;
        return Applied::Damaged;
    }
    // Whoever answers the request must not decide what the player runs: with
    // publisher keys configured, only a release they signed gets this far.
    if (const QString unverified = verifyTorrentRelease(context, body.spoolPath());
        !unverified.isEmpty()) {
        qCCritical(lcUpdate) << "UpdateServer::applyUpdate(): update not verified" << unverified;
        return Applied::Unverified;
    }
    const QString failure = writeTorrentFile(body.spoolPath());
    if (!failure.isEmpty()) {
        qCCritical(lcUpdate) << "UpdateServer::requestFinished(): unable to write BT-info"
                             << failure;
        return Applied::Unwritable;
    }
    return Applied::Updated;
}

QString UpdateServer::writeTorrentFile(const QString &validated)
{
    // Written beside the old file and renamed over it, so a failure at any
    // point leaves the torrent file the player already has.
    QSaveFile file(context.paths.gameTorrentFile());
    QFile source(validated);
    // Unbuffered: QSaveFile commits a buffered file whose final flush failed,
    // so a full disk would still replace the old file with a cut-off one.
    // An uncommitted QSaveFile discards its temporary file when it goes.
    bool written =
        source.open(QIODevice::ReadOnly) && file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    while (written && !source.atEnd()) {
        const QByteArray chunk = source.read(1024 * 1024);
        written = !chunk.isEmpty() && writeAll(file, chunk.constData(), chunk.size());
    }
    // The data on disk is the old release's until the check of the new one:
    // its torrent tells where to find what moved.
    if (written)
        PieceReuse::keepPrevious(context.paths.gameTorrentFile());
    if (written && file.commit())
        return {};
    return source.error() != QFileDevice::NoError ? source.errorString() : file.errorString();
}
