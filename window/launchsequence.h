// The launch itself, apart from the window that shows it: update check, game
// torrent, Ready, the game and back, and moving the game data on request.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QProcess>

#include <memory>

class GameSync;
class LauncherContext;
namespace logfile {
class RotatingFile;
}
class QTimer;
class QWidget;
class UpdateSource;

class LaunchSequence : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LaunchSequence)

public:
    // The game process exists from here on; the clients only once start()
    // gets them. `window` parents the sequence's boxes and dialogs.
    LaunchSequence(const LauncherContext &context, QWidget *window);
    ~LaunchSequence() override;

    // Takes both clients (the sequence becomes their parent), wires them and
    // opens the session; on success the update check is scheduled for when
    // the event loop runs.
    bool start(UpdateSource *updates, GameSync *sync);

    // The waits, in milliseconds, before each new update check when the
    // first install could not reach the server; the last one repeats. Set
    // before start(); tests shorten them.
    void setRetryDelays(const QList<int> &delaysMs);

    UpdateSource *updateSource() const { return updater; }
    GameSync *gameSync() const { return tc; }
    QProcess *gameProcess() const { return process; }

    // The game data directory in use, with a trailing "/".
    QString gameFolder() const;
    // The report of the torrent client and, after it, what support asks
    // first: versions, update verdict, space, trackers, the latest log.
    QString debugReport() const;
    QString supportSection() const;
    // "full check" or "record": how the game files were last verified.
    QString verificationKind() const;

signals:
    void status(const QString &text);
    void progress(int value);
    void playEnabled(bool enabled);
    void hideWindow();
    void showWindow();
    void activateWindow();

public slots:
    void startUpdate();
    void updateServerSuccess(bool updated);
    void updateServerError();
    // The player's "try now": while a new check is waiting, it goes out at
    // once; at any other time nothing happens.
    void retryNow();
    void torrentClientSuccess(bool complete);
    void torrentClientError();
    // The player's "Verify game files": refused while the game runs, since
    // the check rewrites files under it.
    void verifyGameFiles();
    void gameSyncVerified(const QStringList &repaired);
    void gameSyncFetching(qint64 bytes);
    void gameSyncMessage(const QString &text);
    void gameProcessStart();
    void gameProcessStarted();
    void gameProcessError(QProcess::ProcessError error);
    void gameProcessExited(int exitCode);
    void applySettings();
    void moveGameData(const QString &source, const QString &destination);

private:
    // While the game runs, "global/upload_while_playing" (KiB/s, 0 pauses
    // seeding) replaces the player's upload limit; absent, nothing changes.
    void applyUploadWhilePlaying(bool gameRuns);
    // A line of the launcher's own in game.log, between runs' output.
    void writeGameLogMark(const QString &text);
    QString gameRunTime() const;
    bool gameRunning() const;
    // Play waits while anything checks, repairs or moves the game data: the
    // game must never start on files that change under it.
    void dataChanging();
    void openGameTorrent();
    void scheduleRetry();
    void showRetryCountdown();

    const LauncherContext &context;
    QWidget *window = nullptr;
    bool playing = false;
    // The game data was complete at the last success and nothing has touched
    // it since.
    bool dataComplete = false;
    // What the last check the player asked for found, shown with Ready.
    QString verdict;
    // Whether the update check replaced a release the player had: the
    // download that follows is an update, and the status line says how big.
    bool hadRelease = false;
    bool updateFound = false;
    QString headline;
    QElapsedTimer headlineClock;
    QProcess *process = nullptr;
    // game.log beside the launcher's log: what the game writes to its
    // standard output and error, as it comes. Shared with the process's
    // readers, which outlive the sequence.
    std::shared_ptr<logfile::RotatingFile> gameOutput;
    QElapsedTimer gameClock;
    UpdateSource *updater = nullptr;
    GameSync *tc = nullptr;
    // Without a game torrent there is nothing to start from, so a failed
    // update check is tried again, ever less often, until one succeeds.
    QList<int> retryDelays{30000, 60000, 120000, 240000, 300000};
    int failedChecks = 0;
    QTimer *retryTimer = nullptr;
    // Ticks the status line's count down to the next check.
    QTimer *countdownTimer = nullptr;
    QDeadlineTimer retryDue;
};
