// The launcher's BitTorrent client: one libtorrent session that keeps the game
// data directory in step with the game torrent. Nothing of libtorrent shows
// here: the session and its bookkeeping live in sync/torrentclient_p.h, which
// only sync/ and its tests include.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class LauncherContext;

namespace libtorrent {
struct session;
class torrent_info;
} // namespace libtorrent

namespace PieceCheck {
struct Progress;
} // namespace PieceCheck

class TorrentClientPrivate;

class TorrentClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentClient)

public:
    explicit TorrentClient(const LauncherContext &context, QObject *parent = nullptr);
    ~TorrentClient() override;

    // The open session or null; for tests and tools that need to look inside.
    libtorrent::session *nativeSession() const;

    // Whether the torrent opened last was trusted from the record of what was
    // verified (only changed files checked) rather than checked in full.
    bool startedFromRecord() const;

    // The session and its bookkeeping, complete only where
    // sync/torrentclient_p.h is included: for sync/ and its tests.
    TorrentClientPrivate &internals() const { return *d; }

signals:
    void message(const QString &text);
    void progress(int value);
    void success(bool complete);
    void error();
    // Once the check verifyFiles() began is over and the data complete
    // again: the files (paths inside the torrent) whose damage was mended.
    void verified(const QStringList &repaired);
    // Once per opened torrent, when its files are checked: the bytes still to
    // download.
    void fetching(qint64 bytes);

public slots:
    bool openSession();
    void closeSession();
    void applySettings();
    bool openTorrent(const QString &torrent, const QString &destination_dir);
    void pauseSeeding();
    // Caps the session's upload rate until applySettings() restores the
    // player's own limit.
    void limitUpload(int kibPerSecond);
    void resumeSeeding();
    QString getDebug();
    // What support asks for after the report: each torrent's state by name,
    // its trackers' status and its peers.
    QString getSupportInfo();

    // Forgets what was verified and checks every file of the game again;
    // false when there was nothing to check.
    bool verifyFiles();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    bool checkFiles(const QString &torrent, const QString &destination_dir);
    void showCheck(const PieceCheck::Progress &done);
    void checkForVerify();
    bool addTorrent(const QString &torrent, const QString &destination_dir);
    bool addPrepared(const QString &torrent, const QString &destination_dir);
    void timerLog();
    void timerSync();
    void setService(int setting, bool on);
    // Handles the queued alerts. A finished torrent is reported at once when
    // report is set.
    void drainAlerts(bool report);
    void saveRecord(bool wait);

    const LauncherContext &launcher;
    const std::unique_ptr<TorrentClientPrivate> d;
};

// The byte count in the largest binary unit that fits, truncated: "1KiB".
QString formatSize(qint64 size);
