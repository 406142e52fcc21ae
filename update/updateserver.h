// Asks the update server whether the game torrent file is still current.
//
// One GET per check; the reply body begins with a verdict: "FRESH" (keep the
// file), "UPDATE:" followed by a new torrent file, or "LAUNCHER:" followed by
// the page where the player gets a newer launcher.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class LauncherContext;
class QNetworkAccessManager;
class QNetworkReply;
class ReplyBody;

class UpdateServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateServer)

public:
    // How long a request may go without any progress before it is abandoned.
    static constexpr int defaultTransferTimeout = 30000;
    // How long a whole check may take, however steadily the bytes trickle in:
    // long enough for the largest torrent file at a few hundred kbit/s.
    static constexpr int defaultCheckDeadline = 5 * 60 * 1000;

    explicit UpdateServer(const LauncherContext &context, QObject *parent = nullptr);
    ~UpdateServer() override;

    QString calculateMD5(const QString &path);

    // Idle time-out in milliseconds for requests started after the call.
    void setTransferTimeout(int ms) { transferTimeout = ms; }
    // Overall deadline in milliseconds for checks started after the call.
    void setCheckDeadline(int ms) { checkDeadline = ms; }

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
    struct Check;

    void readBody(QNetworkReply *reply);
    void offerLauncherUpdate(const QByteArray &payload);
    enum class Applied { Updated, Damaged, Unverified, Unwritable };
    // Replaces the torrent file with the spooled body when it passes; the log
    // line says why not.
    Applied applyUpdate(ReplyBody &body);
    // Empty, or why the file could not be written.
    QString writeTorrentFile(const QString &validated);

    const LauncherContext &context;
    QNetworkAccessManager *manager = nullptr;
    int transferTimeout = defaultTransferTimeout;
    int checkDeadline = defaultCheckDeadline;
    // Each request in flight with what has arrived of its reply.
    std::map<QNetworkReply *, std::unique_ptr<Check>> checks;
    QString verdict;
    QDateTime checkedAt;
};
