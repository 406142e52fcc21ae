#include "window/launchsequence.h"

#include "app/paths.h"
#include "app/usersettings.h"
#include "sync/torrentclient.h"
#include "update/updateserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

// The sequence speaks for the window: its texts keep the window's translation
// context.

namespace {

QSettings *gameConfig()
{
    return getGameSettings();
}

} // namespace

LaunchSequence::LaunchSequence(QWidget *parentWindow)
    : QObject(parentWindow)
    , window(parentWindow)
{
    process = new QProcess(this);
    connect(process, &QProcess::started, this, &LaunchSequence::gameProcessStarted);
    connect(process, &QProcess::errorOccurred, this, &LaunchSequence::gameProcessError);
    connect(process, &QProcess::finished, this, &LaunchSequence::gameProcessExited);
    // Drain whatever the game writes so it never stalls on a full pipe.
    connect(process, &QProcess::readyReadStandardOutput, process,
            [this] { process->readAllStandardOutput(); });
    connect(process, &QProcess::readyReadStandardError, process,
            [this] { process->readAllStandardError(); });
}

LaunchSequence::~LaunchSequence()
{
    // A game still running is killed and waited for when its process object
    // goes; its finished notice must not reach a window already half gone.
    process->disconnect(this);
}

bool LaunchSequence::start()
{
    updater = new UpdateServer(this);
    connect(updater, &UpdateServer::message, this, &LaunchSequence::status);
    connect(updater, &UpdateServer::success, this, &LaunchSequence::updateServerSuccess);
    connect(updater, &UpdateServer::error, this, &LaunchSequence::updateServerError);

    tc = new TorrentClient(this);
    if (!tc->openSession()) {
        qCritical() << "MainWindow::MainWindow() tc->openSession failed";
        emit status(QCoreApplication::translate(
            "MainWindow", "BT session not started. Report bug to develeper."));
        return false;
    }
    connect(tc, &TorrentClient::message, this, &LaunchSequence::status);
    connect(tc, &TorrentClient::progress, this, &LaunchSequence::progress);
    connect(tc, &TorrentClient::success, this, &LaunchSequence::torrentClientSuccess);
    connect(tc, &TorrentClient::error, this, &LaunchSequence::torrentClientError);
    QTimer::singleShot(0, this, &LaunchSequence::startUpdate);
    return true;
}

QString LaunchSequence::gameFolder() const
{
    return UserSettings::dataPath.value(userSettings) + QLatin1Char('/');
}

QString LaunchSequence::debugReport() const
{
    return tc ? tc->getDebug() : QString();
}

void LaunchSequence::startUpdate()
{
    updater->checkUpdates();
}

void LaunchSequence::updateServerSuccess(bool)
{
    tc->openTorrent(getGameTorrentFile(), gameFolder());
}

void LaunchSequence::updateServerError()
{
    const bool playOnError = gameConfig()->value(QStringLiteral("global/play_on_error")).toBool();
    if (playOnError && QFileInfo(getGameTorrentFile()).size() > 0) {
        QMessageBox::warning(
            window, QCoreApplication::translate("MainWindow", "Unable to check update server"),
            QCoreApplication::translate("MainWindow",
                                        "Unable to check update server.\n\nLet's imagine that our "
                                        "current version is known as latest one."));
        updateServerSuccess(false);
        return;
    }
    QMessageBox::critical(
        window, QCoreApplication::translate("MainWindow", "Unable to check update server"),
        QCoreApplication::translate("MainWindow",
                                    "Unable to check update server.\n\nCheck network and try "
                                    "again."));
}

void LaunchSequence::torrentClientSuccess(bool)
{
    emit status(QStringLiteral("Ready, Press Play button to begin!"));
    emit playEnabled(true);
}

void LaunchSequence::torrentClientError()
{
    QMessageBox::critical(
        window, QCoreApplication::translate("MainWindow", "Unable to syncronize game data"),
        QCoreApplication::translate("MainWindow",
                                    "Unable to syncronize game data.\n\nCheck disk space, "
                                    "network connection and try again."));
}

void LaunchSequence::gameProcessStart()
{
    const QString program =
        gameFolder() + gameConfig()->value(QStringLiteral("global/executable")).toString();
    const QStringList args = gameConfig()->value(QStringLiteral("global/args")).toStringList();
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther);
    emit playEnabled(false);
    process->setWorkingDirectory(gameFolder() + getPlatformId());
    process->start(program, args);
}

void LaunchSequence::gameProcessStarted()
{
    emit status(
        QCoreApplication::translate("MainWindow", "Game started. I'll wait while you finish, ok?"));
    emit hideWindow();
}

void LaunchSequence::gameProcessError(QProcess::ProcessError)
{
    emit showWindow();
    emit status(QStringLiteral("Failed to start game,\nPlease, report this problem to support"));
    emit playEnabled(true);
    const QString command =
        gameFolder() + gameConfig()->value(QStringLiteral("global/executable")).toString();
    const QString args =
        gameConfig()->value(QStringLiteral("global/args")).toStringList().join(QLatin1Char(' '));
    const QString text =
        QStringLiteral("Unable to start game process.\n\nCommand:%1\nArgs:%2\n\nBecause: %3")
            .arg(command, args, process->errorString());
    QMessageBox::critical(window, QStringLiteral("Error starting process"), text);
}

void LaunchSequence::gameProcessExited(int exitCode)
{
    emit showWindow();
    emit playEnabled(true);
    if (exitCode != 0)
        qWarning() << "MainWindow::gameProcessExited(): Game exit code doesn't looks good. You "
                      "can report bug, if you'd like to.";
    emit status(QStringLiteral("The road is yours again. Play on!"));
    emit activateWindow();
}

void LaunchSequence::applySettings()
{
    if (tc)
        tc->applySettings();
}
