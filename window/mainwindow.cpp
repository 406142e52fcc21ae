#include "window/mainwindow.h"

#include "app/paths.h"
#include "app/usersettings.h"
#include "settings/settingsdialog.h"
#include "skin/adwidget.h"
#include "skin/progresswidget.h"
#include "skin/windowskin.h"
#include "ui_mainwindow.h"
#include "window/instanceguard.h"
#include "window/launchsequence.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>

#include <cstdlib>

MainWindow::MainWindow(QApplication *application, QWidget *parent, Startup startup)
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

    // The sequence owns the game process from here on; it tells the window
    // what to show.
    launch = new LaunchSequence(this);
    connect(launch, &LaunchSequence::status, ui->reportLabel, &QLabel::setText);
    connect(launch, &LaunchSequence::progress, ui->reportProgress, &ProgressWidget::setValue);
    connect(launch, &LaunchSequence::playEnabled, ui->playButton, &QPushButton::setEnabled);
    connect(launch, &LaunchSequence::hideWindow, this, &QWidget::hide);
    connect(launch, &LaunchSequence::showWindow, this, &QWidget::show);
    connect(launch, &LaunchSequence::activateWindow, this, &QWidget::activateWindow);

    userSettings = std::make_unique<QSettings>();
    gameSettings = getGameSettings();

    if (gameSettings && gameSettings->childGroups().contains(QStringLiteral("gui")))
        initUI();

    if (startup == Startup::Launch && launch->start()) {
        connect(settingsDialog, &QDialog::accepted, launch, &LaunchSequence::applySettings);
        connect(settingsDialog, &SettingsDialog::debugRequested, this, &MainWindow::showDebugInfo);
        connect(settingsDialog, &SettingsDialog::moveGameDataRequested, this,
                &MainWindow::moveGameData);
    }
}

MainWindow::~MainWindow()
{
    if (instanceGuard->isAttached())
        instanceGuard->detach();
    userSettings->sync();
    // Nothing the sequence says while it is taken down may reach widgets that
    // are already gone.
    launch->disconnect(this);
    launch->disconnect(ui->reportLabel);
    launch->disconnect(ui->reportProgress);
    launch->disconnect(ui->playButton);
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
    UserSettings::windowX.setValue(*userSettings, x());
    UserSettings::windowY.setValue(*userSettings, y());
    QMainWindow::closeEvent(event);
}

void MainWindow::startUpdate()
{
    launch->startUpdate();
}

void MainWindow::updateServerSuccess(bool updated)
{
    launch->updateServerSuccess(updated);
}

void MainWindow::updateServerError()
{
    launch->updateServerError();
}

void MainWindow::torrentClientSuccess(bool complete)
{
    launch->torrentClientSuccess(complete);
}

void MainWindow::torrentClientError()
{
    launch->torrentClientError();
}

QString MainWindow::getGameFolder()
{
    return launch->gameFolder();
}

void MainWindow::gameProcessStart()
{
    launch->gameProcessStart();
}

void MainWindow::gameProcessStarted()
{
    launch->gameProcessStarted();
}

void MainWindow::gameProcessError(QProcess::ProcessError error)
{
    launch->gameProcessError(error);
}

void MainWindow::gameProcessExited(int exitCode)
{
    launch->gameProcessExited(exitCode);
}

void MainWindow::moveGameData(const QString &source, const QString &destination)
{
    launch->moveGameData(source, destination);
}

void MainWindow::initUI()
{
    qDebug() << "MainWindow::initUI() initializing window styling";
    applyWindowSkin(*gameSettings, *userSettings,
                    {this, ui->centralWidget, ui->closeButton, ui->settingsButton, ui->playButton,
                     ui->reportProgress, ui->reportLabel});
}

void MainWindow::showDebugInfo()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Debug Info"), launch->debugReport(),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
