// The launcher's one window: the frameless, skinned shell that shows what the
// launch sequence tells it and hands it the player's clicks.
#pragma once

#include <QMainWindow>
#include <QProcess>

#include <memory>

class QApplication;
class QSettings;
class InstanceGuard;
class LaunchSequence;
class SettingsDialog;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // Launch starts the update check and opens the BitTorrent session; Shell
    // builds the window alone (its form, skin, guard and dragging), for tests
    // that need no session.
    enum class Startup { Launch, Shell };

    explicit MainWindow(QApplication *application, QWidget *parent = nullptr,
                        Startup startup = Startup::Launch);
    ~MainWindow() override;

    LaunchSequence *launchSequence() const { return launch; }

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
    LaunchSequence *launch = nullptr;
};
