// The launch itself, apart from the window that shows it: update check, game
// torrent, Ready, the game and back, and moving the game data on request.
#pragma once

#include <QObject>
#include <QProcess>
#include <QSettings>

class QWidget;
class TorrentClient;
class UpdateServer;

class LaunchSequence : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LaunchSequence)

public:
    // The game process exists from here on; the clients only once start()
    // runs. `window` parents the sequence's boxes and dialogs.
    explicit LaunchSequence(QWidget *window);
    ~LaunchSequence() override;

    // Creates and wires both clients and opens the BitTorrent session; on
    // success the update check is scheduled for when the event loop runs.
    bool start();

    UpdateServer *updateServer() const { return updater; }
    TorrentClient *torrentClient() const { return tc; }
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
    void torrentClientSuccess(bool complete);
    void torrentClientError();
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

    QWidget *window = nullptr;
    bool playing = false;
    QSettings userSettings;
    QProcess *process = nullptr;
    UpdateServer *updater = nullptr;
    TorrentClient *tc = nullptr;
};
