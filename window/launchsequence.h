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
    QString debugReport() const;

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
    QWidget *window = nullptr;
    QSettings userSettings;
    QProcess *process = nullptr;
    UpdateServer *updater = nullptr;
    TorrentClient *tc = nullptr;
};
