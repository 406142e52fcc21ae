/*
 * Builds the launcher's frameless window, lets one running launcher hold it, and joins its widgets
 * to a LaunchSequence. Control goes out through the Play button, F5 and the settings dialog's
 * requests, and comes back as the sequence's signals, which set the status text, the progress bar,
 * the Play button and whether the window shows. The constructor's order matters: the instance
 * check comes first, then the form, then the sequence and its connections, and start() last. The
 * rest handles dragging, keyboard use, saving the debug report and coming forward when a second
 * start rings.
 */
#include "window/mainwindow.h"

#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logging.h"
#include "app/usersettings.h"
#include "settings/settingsdialog.h"
#include "skin/adwidget.h"
#include "skin/focusring.h"
#include "skin/progresswidget.h"
#include "skin/statusline.h"
#include "skin/windowskin.h"
#include "ui_mainwindow.h"
#include "window/instancebeacon.h"
#include "window/instanceguard.h"
#include "window/launchsequence.h"
#include "window/reportdialog.h"
#include "window/serverupdatesource.h"
#include "window/torrentgamesync.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSaveFile>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>

#include <cstdlib>

QString MainWindow::alreadyRunningText()
{
    // The player restarts the machine in front of them, by the word its
    // maker uses.
#if defined(Q_OS_MACOS)
    return tr("Launcher is already running. If it is not please restart your mac.");
#else
    return tr("Launcher is already running. If it is not please restart your computer.");
#endif
}

MainWindow::MainWindow(const LauncherContext &launcherContext, QApplication *application,
                       QWidget *parent, Startup startup)
    : QMainWindow(parent)
    , context(launcherContext)
    , ui(new Ui_MainWindow)
{
    settingsDialog = new SettingsDialog(context, this);
    instanceGuard = new InstanceGuard(identity::instanceKey(), this);

    // std::exit leaves from inside the constructor, so a second start gets no form, no sequence
    // and no torrent session.
    if (!instanceGuard->create()) {
        // The player most likely lost the first window: bring it up before
        // saying why this one goes.
        InstanceBeacon::ringRunning(identity::instanceKey());
        QMessageBox::critical(this, tr("Launcher is already running"), alreadyRunningText());
        std::exit(1);
    }
    // Made only once the guard is held, with the same key that a second start rings.
    beacon = new InstanceBeacon(identity::instanceKey(), this);
    connect(beacon, &InstanceBeacon::rung, this, &MainWindow::bringToFront);
    beacon->listen();

    setWindowFlags(Qt::FramelessWindowHint);
    setStyleSheet(QStringLiteral("MainWindow {background:transparent;}"));
    setAttribute(Qt::WA_TranslucentBackground);
    // The ui object exists from the initializer list on, but its widget pointers are set only
    // here, so every use of ui-> has to come after this line.
    ui->setupUi(this);
    const QString &gameName = context.game.name;
    setWindowTitle(gameName.isEmpty() ? identity::windowTitle() : gameName);
    setWindowIcon(QIcon(QStringLiteral(":/icons/launcher.png")));
    ui->playButton->setEnabled(false);
    ui->reportLabel->setText(tr("Loading Game Information"));

    connect(ui->settingsButton, &QPushButton::clicked, settingsDialog, &SettingsDialog::show);
    // Ends the event loop without the close request that quit() sends to every
    // window first: that path is for the window system and stores the position.
    connect(ui->closeButton, &QPushButton::clicked, application, [] { QCoreApplication::exit(0); });
    setUpKeyboard();

    // The sequence owns the game process from here on; it tells the window
    // what to show.
    launch = new LaunchSequence(context, this);
    connect(ui->playButton, &QPushButton::clicked, launch, &LaunchSequence::gameProcessStart);
    // The label is the receiver of this lambda, which is what lets disconnect(ui->reportLabel) in
    // the destructor remove it. A connection made with another receiver would need its own
    // disconnect there.
    connect(launch, &LaunchSequence::status, ui->reportLabel,
            [this](const QString &text) { showStatusText(ui->reportLabel, text); });
    connect(launch, &LaunchSequence::progress, ui->reportProgress, &ProgressWidget::setValue);
    // Slots run in the order they were connected: the button is enabled here before the next
    // connection gives it the focus, which a disabled widget would not take.
    connect(launch, &LaunchSequence::playEnabled, ui->playButton, &QPushButton::setEnabled);
    // Once the game can start, Space and Return start it.
    connect(launch, &LaunchSequence::playEnabled, ui->playButton, [this](bool enabled) {
        if (enabled)
            ui->playButton->setFocus(Qt::OtherFocusReason);
    });
    connect(launch, &LaunchSequence::hideWindow, this, &QWidget::hide);
    connect(launch, &LaunchSequence::showWindow, this, &QWidget::show);
    connect(launch, &LaunchSequence::activateWindow, this, &QWidget::activateWindow);
    // F5 checks the update server now instead of at the end of the wait.
    auto *retry = new QShortcut(QKeySequence(Qt::Key_F5), this);
    retry->setContext(Qt::WindowShortcut);
    connect(retry, &QShortcut::activated, launch, &LaunchSequence::retryNow);

    if (context.game.hasGui)
        initUI();

    // The && keeps Shell from creating either client. Where start() is not called or returns
    // false, the settings dialog's requests stay unconnected, so none of them reaches a sequence
    // that has no open session.
    if (startup == Startup::Launch &&
        launch->start(new ServerUpdateSource(context), new TorrentGameSync(context))) {
        connect(settingsDialog, &QDialog::accepted, launch, &LaunchSequence::applySettings);
        connect(settingsDialog, &SettingsDialog::debugRequested, this, &MainWindow::showDebugInfo);
        connect(settingsDialog, &SettingsDialog::verifyRequested, launch,
                &LaunchSequence::verifyGameFiles);
        connect(settingsDialog, &SettingsDialog::moveGameDataRequested, this,
                &MainWindow::moveGameData);
    }
}

MainWindow::~MainWindow()
{
    if (instanceGuard->isAttached())
        instanceGuard->detach();
    context.userSettings().sync();
    // Nothing the sequence says while it is taken down may reach widgets that
    // are already gone.
    launch->disconnect(this);
    launch->disconnect(ui->reportLabel);
    launch->disconnect(ui->reportProgress);
    launch->disconnect(ui->playButton);
    // Frees only the struct of pointers; the widgets are children of the window and go after this
    // body. The disconnects above read those pointers, so they must come first.
    delete ui;
}

void MainWindow::setUpKeyboard()
{
    // The tab order stays play, settings, close. Until Play is enabled the
    // window itself holds the focus, so a key alone presses no button; Tab
    // still reaches them all.
    setFocus(Qt::OtherFocusReason);
    ui->closeButton->installEventFilter(this);
    // Qt tells the main Return key from the keypad's Enter, so each gets its own shortcut.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, ui->playButton, [this] {
            // Going through click() gives the key the same path as the mouse. It also lets this be
            // set up before the sequence exists, since the button's clicked signal is connected to
            // it later.
            if (ui->playButton->isEnabled() && ui->playButton->isVisible())
                ui->playButton->click();
        });
    }
    focusRing = new FocusRing(ui->centralWidget);
    for (QWidget *button :
         {static_cast<QWidget *>(ui->playButton), static_cast<QWidget *>(ui->settingsButton),
          static_cast<QWidget *>(ui->closeButton)})
        focusRing->watch(button);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Quitting takes a click: a key that lands on the close button (Space,
    // the select key) is swallowed.
    if (watched == ui->closeButton &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        // Press and release are both swallowed, because a button clicks on the release of Space.
        // Other keys, such as Tab, pass on, so the focus can still leave the button.
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Select || key == Qt::Key_Return ||
            key == Qt::Key_Enter)
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
    // The grab point is kept relative to the window's top left corner and stays fixed for the
    // whole drag.
    dragX = pos.x();
    dragY = pos.y();
    dragging = true;
}

void MainWindow::mouseReleaseEvent(QMouseEvent *)
{
    dragging = false;
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging)
        return;
    const QPoint global = event->globalPosition().toPoint();
    // Keeps the grab point under the pointer: grabbed at (40, 12), with the pointer now at (540,
    // 312) on the screen, the window moves to (500, 300).
    move(global.x() - dragX, global.y() - dragY);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    UserSettings::windowX.setValue(context.userSettings(), x());
    UserSettings::windowY.setValue(context.userSettings(), y());
    QMainWindow::closeEvent(event);
}

void MainWindow::moveGameData(const QString &source, const QString &destination)
{
    // Returns only when the move has ended. The sequence closes the torrent session before
    // touching files and reopens it afterwards; if the game is running, or the rename or copy
    // fails, it stores the source path again.
    launch->moveGameData(source, destination);
}

void MainWindow::initUI()
{
    qCDebug(lcWindow) << "MainWindow::initUI() initializing window styling";
    // The widgets are matched by position in the braced list, so their order must follow the type
    // it fills.
    applyWindowSkin(context.game.gui, context.paths, context.userSettings(),
                    {this, ui->centralWidget, ui->closeButton, ui->settingsButton, ui->playButton,
                     ui->reportProgress, ui->reportLabel});
}

void MainWindow::showDebugInfo()
{
    // The report is taken once, on opening. The lambda may hold the dialog by reference because
    // exec() blocks until it closes, and the connection ends with the dialog.
    ReportDialog dialog(launch->debugReport(), this);
    connect(&dialog, &ReportDialog::saveRequested, this,
            [this, &dialog](const QString &report) { saveDebugInfo(report, &dialog); });
    dialog.exec();
}

void MainWindow::saveDebugInfo(const QString &report, QWidget *over)
{
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(QStringLiteral("launcher-report-%1.txt")
                          .arg(QDate::currentDate().toString(Qt::ISODate)));
    const QString path = QFileDialog::getSaveFileName(over, tr("Save debug data"), suggested,
                                                      tr("Text files (*.txt)"));
    // An empty path means the player cancelled.
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // save leaves an earlier report as it was. The size compared is in UTF-8 bytes, not
    // characters: "é" counts as 2.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) ||
        file.write(report.toUtf8()) != report.toUtf8().size() || !file.commit()) {
        qCWarning(lcWindow) << "MainWindow::saveDebugInfo() unable to save" << path
                            << file.errorString();
        QMessageBox::warning(over, tr("Unable to save debug data"),
                             tr("Unable to save debug data.\n\n%1").arg(file.errorString()));
    }
}

void MainWindow::bringToFront()
{
    qCDebug(lcWindow) << "MainWindow::bringToFront() a second start asked for the window";
    // Clears the minimized bit alone, so a maximized window stays so: state 3 (minimized 1 +
    // maximized 2) becomes 2. show() then covers a window the sequence has hidden, before it is
    // raised and activated.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}
