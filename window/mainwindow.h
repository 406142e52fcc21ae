// The launcher's one window: the frameless, skinned shell that shows what the
// launch sequence tells it and hands it the player's clicks.
#pragma once

#include <QMainWindow>

class QApplication;
class FocusRing;
class InstanceBeacon;
class InstanceGuard;
class LauncherContext;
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

    MainWindow(const LauncherContext &context, QApplication *application, QWidget *parent = nullptr,
               Startup startup = Startup::Launch);
    ~MainWindow() override;

    LaunchSequence *launchSequence() const { return launch; }
    // The box of a second start: what to do when no launcher is there.
    static QString alreadyRunningText();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public slots:
    void showDebugInfo();
    void moveGameData(const QString &source, const QString &destination);
    // Shows, raises and activates the window: what a second start asks for.
    void bringToFront();

private slots:
    void initUI();
    // Asks where to save the report and writes it; its dialogs open over the
    // given window, the report's own while it is open.
    void saveDebugInfo(const QString &report, QWidget *over);
    void setUpKeyboard();

private:
    const LauncherContext &context;
    Ui_MainWindow *ui = nullptr;
    SettingsDialog *settingsDialog = nullptr;
    InstanceGuard *instanceGuard = nullptr;
    InstanceBeacon *beacon = nullptr;
    FocusRing *focusRing = nullptr;
    int dragX = 0;
    int dragY = 0;
    bool dragging = false;
    LaunchSequence *launch = nullptr;
};
