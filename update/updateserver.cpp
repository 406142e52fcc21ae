#include "update/updateserver.h"

#include "app/paths.h"
#include "update/releasegate.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QUrl>

#include <cstddef>

namespace {
constexpr char freshPrefix[] = "FRESH";
constexpr char launcherPrefix[] = "LAUNCHER:";
constexpr char updatePrefix[] = "UPDATE:";

// A partial write reports no error; writing the rest once more is what
// brings out the real cause (no space, file too large) for the log.
bool writeAll(QIODevice &device, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 n = device.write(data.constData() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

template<std::size_t N>
constexpr int prefixLength(const char (&)[N])
{
    return int(N - 1);
}
} // namespace

UpdateServer::UpdateServer(QObject *parent)
    : QObject(parent)
    , gameSettings(getGameSettings())
    , manager(new QNetworkAccessManager(this))
{
    connect(manager, &QNetworkAccessManager::finished, this, &UpdateServer::requestFinished);
}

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

    const QString torrentFile = getGameTorrentFile();
    const QString channel =
        gameSettings ? gameSettings->value(QStringLiteral("global/channel")).toString() : QString();
    const QString url =
        channel + getPlatformId() + QStringLiteral("/latest/") + calculateMD5(torrentFile);

    QNetworkRequest request{QUrl(url, QUrl::TolerantMode)};
    request.setRawHeader("User-Agent", "VeltoLauncher/2");
    // A redirect is an answer of its own (not 200), never a place to go.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Without it a server that accepts and then says nothing would keep the
    // player on "Connecting" for ever; the abort lands on the status-0 path.
    request.setTransferTimeout(transferTimeout);
    manager->get(request);

    qDebug() << "UpdateServer::checkUpdates() request started" << url;
    qDebug() << ">>>>>" << torrentFile;
}

void UpdateServer::requestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply (time-out) is closed already and has nothing to read.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();

    checkedAt = QDateTime::currentDateTime();
    if (code != 200) {
        verdict = QStringLiteral("error: HTTP status %1").arg(code);
        qCritical() << "UpdateServer::requestFinished(): http_code != 200" << code << body;
        emit message(tr("Error connectin to update server"));
        emit error();
        return;
    }
    // A 200 whose body broke off (connection dropped, stalled past the
    // time-out) is not the server's answer: acting on it could replace a good
    // torrent file with the first half of a new one.
    if (reply->error() != QNetworkReply::NoError) {
        verdict = QStringLiteral("error: ") + reply->errorString();
        qCritical() << "UpdateServer::requestFinished(): transfer failed" << code
                    << reply->errorString();
        emit message(tr("Error connectin to update server"));
        emit error();
        return;
    }

    if (body.startsWith(freshPrefix))
        verdict = QStringLiteral("FRESH");
    else if (body.startsWith(launcherPrefix))
        verdict = QStringLiteral("LAUNCHER");
    else if (body.startsWith(updatePrefix))
        verdict = QStringLiteral("UPDATE");
    else
        verdict = QStringLiteral("unknown reply");

    if (body.startsWith(freshPrefix)) {
        emit message(tr("No updates avaliable"));
        emit success(false);
    } else if (body.startsWith(launcherPrefix)) {
        offerLauncherUpdate(body.mid(prefixLength(launcherPrefix)));
    } else if (body.startsWith(updatePrefix)) {
        writeTorrentFile(body.mid(prefixLength(updatePrefix)));
    } else {
        qCritical() << "UpdateServer::requestFinished(): unknown command in response" << body;
        emit message(tr("Update server is insane."));
        emit error();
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
            qWarning() << "UpdateServer::requestFinished(): update page is not a web address"
                       << page;
    }
    emit message(tr("Update launcher and try again!"));
}

void UpdateServer::writeTorrentFile(const QByteArray &payload)
{
    emit message(tr("Applying update to game BT-info"));

    // Whoever answers the request must not decide what the player runs: with
    // publisher keys configured, only a release they signed gets this far.
    if (const QString reason = release::admitRelease(payload); !reason.isEmpty()) {
        qCritical() << "UpdateServer::requestFinished(): update not verified" << reason;
        emit message(tr("Update could not be verified"));
        emit error();
        return;
    }

    // Written beside the old file and renamed over it, so a failure at any
    // point leaves the torrent file the player already has.
    QSaveFile file(getGameTorrentFile());
    // Unbuffered: QSaveFile commits a buffered file whose final flush failed,
    // so a full disk would still replace the old file with a cut-off one.
    // An uncommitted QSaveFile discards its temporary file when it goes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !writeAll(file, payload) ||
        !file.commit()) {
        qCritical() << "UpdateServer::requestFinished(): unable to write BT-info"
                    << file.errorString();
        emit message(tr("Unable to write BT-info"));
        emit error();
        return;
    }
    emit message(tr("BT-info updated"));
    emit success(true);
}
