// The launcher's one window: owner of the clients, the game process and the
// launch sequence that leads from the update check to an enabled Play button.
#pragma once

#include <QMainWindow>
#include <QProcess>

#include <memory>

class QApplication;
class QSettings;
class InstanceGuard;
class SettingsDialog;
class TorrentClient;
class UpdateServer;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    MainWindow(QApplication *application, QWidget *parent = nullptr);
    ~MainWindow() override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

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
    void showDebugInfo();
    void moveGameData(const QString &source, const QString &destination);

private slots:
    void initUI();
    QString getGameFolder();

private:
    Ui_MainWindow *ui = nullptr;
    SettingsDialog *settingsDialog = nullptr;
    InstanceGuard *instanceGuard = nullptr;
    int dragX = 0;
    int dragY = 0;
    bool dragging = false;
    std::unique_ptr<QSettings> userSettings;
    QSettings *gameSettings = nullptr;
    QProcess *gameProcess = nullptr;
    UpdateServer *updateServer = nullptr;
    TorrentClient *tc = nullptr;
};
