#include "window/mainwindow.h"

#include "app/paths.h"
#include "settings/settingsdialog.h"
#include "skin/adwidget.h"
#include "skin/progresswidget.h"
#include "sync/torrentclient.h"
#include "ui_mainwindow.h"
#include "update/releasegate.h"
#include "update/updateserver.h"
#include "window/instanceguard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QTimer>

#include <cstdlib>

MainWindow::MainWindow(QApplication *application, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
{
    settingsDialog = new SettingsDialog(this);
    instanceGuard = new InstanceGuard(QStringLiteral("TarnwickLauncher"), this);

    if (!instanceGuard->create()) {
        QMessageBox::critical(this, QStringLiteral("Launcher is already running"),
                              QStringLiteral("Launcher is already running. If it is not please "
                                             "restart your mac."));
        std::exit(1);
    }

    setWindowFlags(Qt::FramelessWindowHint);
    setStyleSheet(QStringLiteral("MainWindow {background:transparent;}"));
    setAttribute(Qt::WA_TranslucentBackground);
    ui->setupUi(this);
    ui->playButton->setEnabled(false);
    ui->reportLabel->setText(tr("Loading Game Information"));

    connect(ui->settingsButton, &QPushButton::clicked, settingsDialog, &SettingsDialog::show);
    // Ends the event loop without the close request that quit() sends to every
    // window first: that path is for the window system and stores the position.
    connect(ui->closeButton, &QPushButton::clicked, application, [] { QCoreApplication::exit(0); });
    connect(ui->playButton, &QPushButton::clicked, this, &MainWindow::gameProcessStart);

    gameProcess = new QProcess(this);
    connect(gameProcess, &QProcess::started, this, &MainWindow::gameProcessStarted);
    connect(gameProcess, &QProcess::errorOccurred, this, &MainWindow::gameProcessError);
    connect(gameProcess, &QProcess::finished, this, &MainWindow::gameProcessExited);
    // Drain whatever the game writes so it never stalls on a full pipe.
    connect(gameProcess, &QProcess::readyReadStandardOutput, gameProcess,
            [this] { gameProcess->readAllStandardOutput(); });
    connect(gameProcess, &QProcess::readyReadStandardError, gameProcess,
            [this] { gameProcess->readAllStandardError(); });

    userSettings = std::make_unique<QSettings>();
    gameSettings = getGameSettings();

    if (gameSettings && gameSettings->childGroups().contains(QStringLiteral("gui")))
        initUI();

    updateServer = new UpdateServer(this);
    connect(updateServer, &UpdateServer::message, ui->reportLabel, &QLabel::setText);
    connect(updateServer, &UpdateServer::success, this, &MainWindow::updateServerSuccess);
    connect(updateServer, &UpdateServer::error, this, &MainWindow::updateServerError);

    tc = new TorrentClient(this);
    if (tc->openSession()) {
        connect(tc, &TorrentClient::message, ui->reportLabel, &QLabel::setText);
        connect(tc, &TorrentClient::progress, ui->reportProgress, &ProgressWidget::setValue);
        connect(tc, &TorrentClient::success, this, &MainWindow::torrentClientSuccess);
        connect(tc, &TorrentClient::error, this, &MainWindow::torrentClientError);
        connect(settingsDialog, &QDialog::accepted, tc, &TorrentClient::applySettings);
        connect(settingsDialog, &SettingsDialog::debugRequested, this, &MainWindow::showDebugInfo);
        connect(settingsDialog, &SettingsDialog::moveGameDataRequested, this,
                &MainWindow::moveGameData);
        QTimer::singleShot(0, this, &MainWindow::startUpdate);
    } else {
        qCritical() << "MainWindow::MainWindow() tc->openSession failed";
        ui->reportLabel->setText(tr("BT session not started. Report bug to develeper."));
    }
}

MainWindow::~MainWindow()
{
    if (instanceGuard->isAttached())
        instanceGuard->detach();
    userSettings->sync();
    // A game still running is killed and waited for when its process object
    // goes with the window; its finished notice must not reach a window whose
    // widgets are already gone.
    gameProcess->disconnect(this);
    delete ui;
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    const QPoint pos = event->position().toPoint();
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
    move(global.x() - dragX, global.y() - dragY);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    userSettings->setValue(QLatin1String(UserKeys::windowX), x());
    userSettings->setValue(QLatin1String(UserKeys::windowY), y());
    QMainWindow::closeEvent(event);
}

void MainWindow::startUpdate()
{
    updateServer->checkUpdates();
}

void MainWindow::updateServerSuccess(bool)
{
    // The file on disk, not the reply it came from, is what the swarm follows.
    if (!release::admitStoredRelease().isEmpty()) {
        ui->reportLabel->setText(tr("Game update could not be verified"));
        QMessageBox::critical(this, tr("Unable to verify game update"),
                              tr("Unable to verify game update.\n\nThe game files offered are "
                                 "not a release of the game's publisher. Try again later."));
        return;
    }
    tc->openTorrent(getGameTorrentFile(), getGameFolder());
}

void MainWindow::updateServerError()
{
    const bool playOnError = gameSettings->value(QStringLiteral("global/play_on_error")).toBool();
    if (playOnError && QFileInfo(getGameTorrentFile()).size() > 0) {
        QMessageBox::warning(this, tr("Unable to check update server"),
                             tr("Unable to check update server.\n\nLet's imagine that our current "
                                "version is known as latest one."));
        updateServerSuccess(false);
        return;
    }
    QMessageBox::critical(this, tr("Unable to check update server"),
                          tr("Unable to check update server.\n\nCheck network and try again."));
}

void MainWindow::torrentClientSuccess(bool)
{
    ui->reportLabel->setText(QStringLiteral("Ready, Press Play button to begin!"));
    ui->playButton->setEnabled(true);
}

void MainWindow::torrentClientError()
{
    QMessageBox::critical(this, tr("Unable to syncronize game data"),
                          tr("Unable to syncronize game data.\n\nCheck disk space, network "
                             "connection and try again."));
}

QString MainWindow::getGameFolder()
{
    return userSettings->value(QLatin1String(UserKeys::dataPath), getDefaultGameDataDirectory())
               .toString() +
           QLatin1Char('/');
}

void MainWindow::gameProcessStart()
{
    const QString program =
        getGameFolder() + gameSettings->value(QStringLiteral("global/executable")).toString();
    const QStringList args = gameSettings->value(QStringLiteral("global/args")).toStringList();
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther);
    ui->playButton->setEnabled(false);
    gameProcess->setWorkingDirectory(getGameFolder() + getPlatformId());
    gameProcess->start(program, args);
}

void MainWindow::gameProcessStarted()
{
    ui->reportLabel->setText(tr("Game started. I'll wait while you finish, ok?"));
    hide();
}

void MainWindow::gameProcessError(QProcess::ProcessError)
{
    show();
    ui->reportLabel->setText(
        QStringLiteral("Failed to start game,\nPlease, report this problem to support"));
    ui->playButton->setEnabled(true);
    const QString command =
        getGameFolder() + gameSettings->value(QStringLiteral("global/executable")).toString();
    const QString args =
        gameSettings->value(QStringLiteral("global/args")).toStringList().join(QLatin1Char(' '));
    const QString text =
        QStringLiteral("Unable to start game process.\n\nCommand:%1\nArgs:%2\n\nBecause: %3")
            .arg(command, args, gameProcess->errorString());
    QMessageBox::critical(this, QStringLiteral("Error starting process"), text);
}

void MainWindow::gameProcessExited(int exitCode)
{
    show();
    ui->playButton->setEnabled(true);
    if (exitCode != 0)
        qWarning() << "MainWindow::gameProcessExited(): Game exit code doesn't looks good. You "
                      "can report bug, if you'd like to.";
    ui->reportLabel->setText(QStringLiteral("The road is yours again. Play on!"));
    activateWindow();
}

void MainWindow::showDebugInfo()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Debug Info"), tc->getDebug(),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
