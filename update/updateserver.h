// Asks the update server whether the game torrent file is still current.
//
// One GET per check; the reply body begins with a verdict: "FRESH" (keep the
// file), "UPDATE:" followed by a new torrent file, or "LAUNCHER:" followed by
// the page where the player gets a newer launcher.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

class UpdateServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateServer)

public:
    // How long a request may go without any progress before it is abandoned.
    static constexpr int defaultTransferTimeout = 30000;

    explicit UpdateServer(QObject *parent = nullptr);

    QString calculateMD5(const QString &path);

    // Idle time-out in milliseconds for requests started after the call.
    void setTransferTimeout(int ms) { transferTimeout = ms; }

    // The last answer for the support report: "FRESH", "UPDATE", "LAUNCHER",
    // "unknown reply" or "error: " and why; empty before the first answer.
    QString lastVerdict() const { return verdict; }
    QDateTime lastCheckTime() const { return checkedAt; }

signals:
    void message(const QString &text);
    void success(bool updated);
    void error();

public slots:
    void checkUpdates();

private slots:
    void requestFinished(QNetworkReply *reply);

private:
    void offerLauncherUpdate(const QByteArray &payload);
    void writeTorrentFile(const QByteArray &payload);

    QSettings *gameSettings = nullptr;
    QNetworkAccessManager *manager = nullptr;
    int transferTimeout = defaultTransferTimeout;
    QString verdict;
    QDateTime checkedAt;
};
