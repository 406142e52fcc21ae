#include "window/launchsequence.h"

#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logfile.h"
#include "app/logging.h"
#include "app/relaunch.h"
#include "sync/torrentclient.h"
#include "sync/transfertext.h"
#include "update/releasegate.h"
#include "window/gamesync.h"
#include "window/updatesource.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTextStream>
#include <QTimer>

#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

// The sequence speaks for the window: its texts keep the window's translation
// context.

namespace {

#ifdef Q_OS_UNIX
// Runs in the game's process between fork and exec, so it makes plain system
// calls only. libtorrent opens its sockets without close-on-exec: a game that
// inherited them would hold the launcher's listen ports (and its peers'
// connections) for as long as it outlives a launcher that crashed or was
// killed. Qt's own pipes are close-on-exec already; standard streams stay.
void closeLauncherDescriptorsOnExec()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    // Kernels before 5.11: each descriptor the limit allows.
    rlimit limit{};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : rlim_t(65536);
    for (rlim_t fd = 3; fd < end; ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}
#endif

// A time as support reads it: the player's clock with its offset from UTC.
QString isoWithOffset(const QDateTime &time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// The distribution's name for itself; os-release(5) names the second file as
// the one to read when the first is missing.
QString operatingSystemName()
{
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine(4096).trimmed();
            if (!line.startsWith("PRETTY_NAME="))
                continue;
            QByteArray value = line.mid(int(qstrlen("PRETTY_NAME=")));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            // Shell quoting: a backslash keeps the character after it.
            QByteArray plain;
            for (qsizetype i = 0; i < value.size(); ++i) {
                if (value.at(i) == '\\' && i + 1 < value.size())
                    ++i;
                plain.append(value.at(i));
            }
            return QString::fromUtf8(plain);
        }
        return QStringLiteral("unknown (%1 names no PRETTY_NAME)").arg(file.fileName());
    }
    return QStringLiteral("unknown (no os-release)");
}

QString kernelDescription()
{
#ifdef Q_OS_UNIX
    utsname name{};
    if (::uname(&name) == 0)
        return QStringLiteral("%1 %2 %3 %4")
            .arg(QString::fromLocal8Bit(name.sysname), QString::fromLocal8Bit(name.release),
                 QString::fromLocal8Bit(name.version), QString::fromLocal8Bit(name.machine));
#endif
    return QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
}

// The system locale and the variables it came from, which are what support
// asks a player to change.
QString localeDescription()
{
    QStringList sources;
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
        const QByteArray value = qgetenv(variable);
        if (!value.isEmpty())
            sources << QString::fromLatin1(variable) + QLatin1Char('=') +
                           QString::fromLocal8Bit(value);
    }
    const QString name = QLocale::system().name();
    return sources.isEmpty() ? name
                             : name + QStringLiteral(" (") + sources.join(QStringLiteral(", ")) +
                                   QLatin1Char(')');
}

} // namespace

LaunchSequence::LaunchSequence(const LauncherContext &launcherContext, QWidget *parentWindow)
    : QObject(parentWindow)
    , context(launcherContext)
    , window(parentWindow)
{
    process = new QProcess(this);
#ifdef Q_OS_UNIX
    process->setChildProcessModifier(closeLauncherDescriptorsOnExec);
#endif
    connect(process, &QProcess::started, this, &LaunchSequence::gameProcessStarted);
    connect(process, &QProcess::errorOccurred, this, &LaunchSequence::gameProcessError);
    connect(process, &QProcess::finished, this, &LaunchSequence::gameProcessExited);
    // Drain whatever the game writes so it never stalls on a full pipe, into
    // game.log for support. One pipe for both streams keeps their lines in
    // the order the game wrote them.
    // The process outlives the sequence's own destructor (it goes with the
    // sequence's children, and reads the pipe while it waits for the game),
    // so these must not reach through the sequence.
    gameOutput = std::make_shared<logfile::RotatingFile>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    QProcess *game = process;
    const std::shared_ptr<logfile::RotatingFile> output = gameOutput;
    connect(process, &QProcess::readyReadStandardOutput, process,
            [game, output] { output->write(game->readAllStandardOutput()); });

    // Children of the sequence: they go, and stop, with the window.
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &LaunchSequence::startUpdate);
    countdownTimer = new QTimer(this);
    countdownTimer->setInterval(1000);
    connect(countdownTimer, &QTimer::timeout, this, &LaunchSequence::showRetryCountdown);
}

LaunchSequence::~LaunchSequence()
{
    // A game still running is killed and waited for when its process object
    // goes; its finished notice must not reach a window already half gone.
    process->disconnect(this);
}

bool LaunchSequence::start(UpdateSource *updates, GameSync *sync)
{
    updater = updates;
    updater->setParent(this);
    connect(updater, &UpdateSource::message, this, &LaunchSequence::status);
    connect(updater, &UpdateSource::success, this, &LaunchSequence::updateServerSuccess);
    connect(updater, &UpdateSource::error, this, &LaunchSequence::updateServerError);

    tc = sync;
    tc->setParent(this);
    if (!tc->openSession()) {
        qCCritical(lcWindow) << "MainWindow::MainWindow() tc->openSession failed";
        emit status(QCoreApplication::translate(
            "MainWindow", "BT session not started. Report bug to develeper."));
        return false;
    }
    connect(tc, &GameSync::message, this, &LaunchSequence::gameSyncMessage);
    connect(tc, &GameSync::fetching, this, &LaunchSequence::gameSyncFetching);
    connect(tc, &GameSync::progress, this, &LaunchSequence::progress);
    connect(tc, &GameSync::success, this, &LaunchSequence::torrentClientSuccess);
    connect(tc, &GameSync::error, this, &LaunchSequence::torrentClientError);
    connect(tc, &GameSync::verified, this, &LaunchSequence::gameSyncVerified);
    QTimer::singleShot(0, this, &LaunchSequence::startUpdate);
    return true;
}

void LaunchSequence::setRetryDelays(const QList<int> &delaysMs)
{
    if (!delaysMs.isEmpty())
        retryDelays = delaysMs;
}

QString LaunchSequence::gameFolder() const
{
    return context.gameDataDirectory() + QLatin1Char('/');
}

QString LaunchSequence::debugReport() const
{
    if (!tc)
        return QString();
    return tc->debugReport() + supportSection();
}

QString LaunchSequence::supportSection() const
{
    QString text;
    QTextStream out(&text);
    out << "\nSupport:\n===========================\n";
    out << "Launcher version: " << identity::launcherVersion() << '\n';
    out << "Game: " << context.game.name << '\n';
    out << "Channel: " << context.game.channel << '\n';
    out << "Operating system: " << operatingSystemName() << '\n';
    out << "Kernel: " << kernelDescription() << '\n';
    out << "Locale: " << localeDescription() << '\n';
    if (updater && updater->lastCheckTime().isValid())
        out << "Last update check: " << updater->lastVerdict() << " at "
            << isoWithOffset(updater->lastCheckTime()) << '\n';
    else
        out << "Last update check: none yet\n";
    if (const qint64 sequence = release::highestAcceptedSequence(context); sequence >= 0)
        out << "Release sequence: " << sequence << '\n';
    else if (release::configuredKeys(context).isEmpty())
        out << "Release sequence: none (releases are not verified)\n";
    else
        out << "Release sequence: none accepted yet\n";
    // game.torrent is written only when the server answers with an update, so
    // its time is that of the last update this player received.
    const QFileInfo torrent(context.paths.gameTorrentFile());
    if (torrent.exists())
        out << "Last update: " << isoWithOffset(torrent.lastModified()) << " (game.torrent)\n";
    else
        out << "Last update: none yet\n";
    const QString folder = gameFolder();
    out << "Data directory: " << folder << '\n';
    // The directory may not exist yet: its nearest existing parent holds the
    // space it will take.
    QFileInfo existing(folder);
    while (!existing.exists() && !existing.isRoot() &&
           existing.absoluteFilePath() != QLatin1String("/"))
        existing = QFileInfo(existing.absolutePath());
    const QStorageInfo storage(existing.absoluteFilePath());
    if (storage.isValid())
        out << "Free space: " << storage.bytesAvailable() << " bytes ("
            << formatSize(storage.bytesAvailable()) << ")\n";
    else
        out << "Free space: unknown\n";
    out << (tc ? tc->supportInfo() : QString());
    out << "Files verified by: " << verificationKind() << '\n';
    const QStringList log = logfile::recentLines();
    out << "\nLog (last " << log.size() << " lines):\n===========================\n";
    for (const QString &line : log)
        out << line << '\n';
    out.flush();
    return text;
}

QString LaunchSequence::verificationKind() const
{
    if (tc && tc->startedFromRecord())
        return QStringLiteral("record (files unchanged since they were verified)");
    return QStringLiteral("full check");
}

void LaunchSequence::startUpdate()
{
    retryTimer->stop();
    countdownTimer->stop();
    hadRelease = QFileInfo(context.paths.gameTorrentFile()).size() > 0;
    updater->checkUpdates();
}

void LaunchSequence::updateServerSuccess(bool updated)
{
    failedChecks = 0;
    updateFound = updated && hadRelease;
    // The file on disk, not the reply it came from, is what the swarm follows.
    if (!release::admitStoredRelease(context).isEmpty()) {
        emit status(QCoreApplication::translate("MainWindow", "Game update could not be verified"));
        QMessageBox::critical(
            window, QCoreApplication::translate("MainWindow", "Unable to verify game update"),
            QCoreApplication::translate("MainWindow",
                                        "Unable to verify game update.\n\nThe game files offered "
                                        "are not a release of the game's publisher. Try again "
                                        "later."));
        return;
    }
    openGameTorrent();
}

void LaunchSequence::openGameTorrent()
{
    dataChanging();
    tc->openTorrent(context.paths.gameTorrentFile(), gameFolder());
}

void LaunchSequence::dataChanging()
{
    dataComplete = false;
    verdict.clear();
    emit playEnabled(false);
}

bool LaunchSequence::gameRunning() const
{
    return process->state() != QProcess::NotRunning;
}

void LaunchSequence::updateServerError()
{
    if (context.game.playOnError && QFileInfo(context.paths.gameTorrentFile()).size() > 0) {
        QMessageBox::warning(
            window, QCoreApplication::translate("MainWindow", "Unable to check update server"),
            QCoreApplication::translate("MainWindow",
                                        "Unable to check update server.\n\nLet's imagine that our "
                                        "current version is known as latest one."));
        updateServerSuccess(false);
        return;
    }
    const bool torrentAtHand = QFileInfo(context.paths.gameTorrentFile()).size() > 0;
    // The box says it once; the checks that follow speak in the status line.
    if (torrentAtHand || failedChecks == 0)
        QMessageBox::critical(
            window, QCoreApplication::translate("MainWindow", "Unable to check update server"),
            QCoreApplication::translate("MainWindow",
                                        "Unable to check update server.\n\nCheck network and try "
                                        "again."));
    // With a torrent at hand the player has a game to fall back on, and the
    // configuration chose not to: the launch stops here as it always did.
    if (!torrentAtHand)
        scheduleRetry();
}

void LaunchSequence::scheduleRetry()
{
    const int delayMs = retryDelays.at(qMin(failedChecks, int(retryDelays.size()) - 1));
    ++failedChecks;
    qCWarning(lcWindow) << "LaunchSequence::scheduleRetry() no game torrent at hand, check"
                        << failedChecks << "failed, next in" << delayMs / 1000.0 << "s";
    retryDue.setRemainingTime(delayMs);
    retryTimer->start(delayMs);
    countdownTimer->start();
    showRetryCountdown();
}

void LaunchSequence::showRetryCountdown()
{
    // Rounded up: "in 0 s" would be a promise already broken.
    const qint64 seconds = qMax<qint64>(1, (retryDue.remainingTime() + 999) / 1000);
    emit status(QCoreApplication::translate("MainWindow",
                                            "The game's servers cannot be reached,\ntrying "
                                            "again in %1 s: press F5 to try now")
                    .arg(seconds));
}

void LaunchSequence::retryNow()
{
    if (!retryTimer->isActive())
        return;
    qCDebug(lcWindow) << "LaunchSequence::retryNow() the player asked to check now";
    startUpdate();
}

void LaunchSequence::gameSyncFetching(qint64 bytes)
{
    const bool update = std::exchange(updateFound, false);
    if (!update || bytes <= 0)
        return;
    qCDebug(lcWindow) << "LaunchSequence::gameSyncFetching() update found," << bytes
                      << "bytes to download";
    headline = QCoreApplication::translate("MainWindow", "Update found: %1 to download")
                   .arg(readableSize(bytes));
    headlineClock.start();
}

void LaunchSequence::gameSyncMessage(const QString &text)
{
    // For its first seconds an update's download leads with what it brings;
    // the amounts below go on moving. Whatever else the client says (a
    // storage failure) shows as it is.
    constexpr qint64 headlineMs = 6000;
    if (!headline.isEmpty() && headlineClock.elapsed() >= headlineMs)
        headline.clear();
    const QString syncing = QCoreApplication::translate("TorrentClient", "Syncing game: ");
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    if (headline.isEmpty() || !text.startsWith(syncing) || lineEnd < 0) {
        emit status(text);
        return;
    }
    emit status(headline + text.mid(lineEnd));
}

void LaunchSequence::torrentClientSuccess(bool)
{
    headline.clear();
    dataComplete = true;
    const QString ready =
        QCoreApplication::translate("MainWindow", "Ready, Press Play button to begin!");
    emit status(verdict.isEmpty() ? ready : verdict + QLatin1Char('\n') + ready);
    verdict.clear();
    emit playEnabled(!gameRunning());
}

void LaunchSequence::verifyGameFiles()
{
    if (!tc)
        return;
    if (gameRunning()) {
        qCWarning(lcWindow) << "LaunchSequence::verifyGameFiles() refused: the game is running";
        emit status(QCoreApplication::translate(
            "MainWindow", "The game is running: close it before verifying its files"));
        return;
    }
    qCDebug(lcWindow) << "LaunchSequence::verifyGameFiles() checking every game file";
    const bool wasComplete = dataComplete;
    dataChanging();
    if (!tc->verifyFiles()) {
        // Nothing was checked, so nothing changed.
        qCWarning(lcWindow) << "LaunchSequence::verifyGameFiles() no check began";
        dataComplete = wasComplete;
        emit playEnabled(wasComplete);
    }
}

void LaunchSequence::gameSyncVerified(const QStringList &repaired)
{
    if (repaired.isEmpty()) {
        qCDebug(lcWindow) << "LaunchSequence::gameSyncVerified() all game files are intact";
        verdict = QCoreApplication::translate("MainWindow", "All game files are intact");
        return;
    }
    qCWarning(lcWindow) << "LaunchSequence::gameSyncVerified() repaired" << repaired.size()
                        << "damaged files";
    for (const QString &file : repaired)
        qCWarning(lcWindow) << "LaunchSequence::gameSyncVerified() repaired" << file;
    verdict = repaired.size() == 1
                  ? QCoreApplication::translate("MainWindow", "One damaged game file was repaired")
                  : QCoreApplication::translate("MainWindow", "%1 damaged game files were repaired")
                        .arg(repaired.size());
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
    const QString program = gameFolder() + context.game.executable;
    const QStringList &args = context.game.args;
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther);
    emit playEnabled(false);
    const QString workingDirectory = gameFolder() + context.paths.platform_id;
    process->setWorkingDirectory(workingDirectory);
    qCInfo(lcWindow) << "LaunchSequence::gameProcessStart() starting" << program << args << "in"
                     << workingDirectory;
    if (!context.logFile.isEmpty() &&
        gameOutput->open(logfile::besideLog(context.logFile, QStringLiteral("game.log"))))
        writeGameLogMark(QStringLiteral("starting %1").arg(program));
    gameClock.start();
    process->start(program, args);
    if (process->processId() > 0)
        relaunch::gameStarted(process->processId(),
                              gameOutput->isOpen() ? gameOutput->path() : QString());
}

void LaunchSequence::writeGameLogMark(const QString &text)
{
    // Which run the output that follows belongs to, in the launcher log's
    // time: one file holds several runs.
    QDateTime now = QDateTime::currentDateTime();
    now = now.toOffsetFromUtc(now.offsetFromUtc());
    gameOutput->write(
        QStringLiteral("--- %1 %2 ---\n").arg(now.toString(Qt::ISODateWithMs), text).toUtf8());
}

QString LaunchSequence::gameRunTime() const
{
    return QString::number(double(gameClock.elapsed()) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

void LaunchSequence::gameProcessStarted()
{
    applyUploadWhilePlaying(true);
    emit status(
        QCoreApplication::translate("MainWindow", "Game started. I'll wait while you finish, ok?"));
    emit hideWindow();
}

void LaunchSequence::gameProcessError(QProcess::ProcessError error)
{
    qCWarning(lcWindow) << "LaunchSequence::gameProcessError()" << error << process->errorString();
    if (error == QProcess::FailedToStart)
        relaunch::gameEnded();
    if (error == QProcess::FailedToStart && gameOutput->isOpen()) {
        writeGameLogMark(QStringLiteral("not started: %1").arg(process->errorString()));
        gameOutput->close();
    }
    applyUploadWhilePlaying(false);
    emit showWindow();
    emit status(QCoreApplication::translate(
        "MainWindow", "Failed to start game,\nPlease, report this problem to support"));
    emit playEnabled(dataComplete);
    const QString command = gameFolder() + context.game.executable;
    const QString args = context.game.args.join(QLatin1Char(' '));
    const QString text =
        QCoreApplication::translate(
            "MainWindow", "Unable to start game process.\n\nCommand:%1\nArgs:%2\n\nBecause: %3")
            .arg(command, args, process->errorString());
    QMessageBox::critical(
        window, QCoreApplication::translate("MainWindow", "Error starting process"), text);
}

void LaunchSequence::gameProcessExited(int exitCode)
{
    relaunch::gameEnded();
    const QString ran = gameRunTime();
    if (process->exitStatus() == QProcess::CrashExit)
        qCInfo(lcWindow).noquote()
            << "LaunchSequence::gameProcessExited() game crashed after" << ran;
    else
        qCInfo(lcWindow).noquote() << "LaunchSequence::gameProcessExited() game exited with code"
                                   << exitCode << "after" << ran;
    if (gameOutput->isOpen()) {
        gameOutput->write(process->readAllStandardOutput());
        writeGameLogMark(
            process->exitStatus() == QProcess::CrashExit
                ? QStringLiteral("crashed after %1").arg(ran)
                : QStringLiteral("exited with code %1 after %2").arg(exitCode).arg(ran));
        gameOutput->close();
    }
    applyUploadWhilePlaying(false);
    emit showWindow();
    emit playEnabled(dataComplete);
    if (exitCode != 0)
        qCWarning(lcWindow)
            << "MainWindow::gameProcessExited(): Game exit code doesn't looks good. You "
               "can report bug, if you'd like to.";
    emit status(QCoreApplication::translate("MainWindow", "The road is yours again. Play on!"));
    emit activateWindow();
}

void LaunchSequence::applySettings()
{
    if (!tc)
        return;
    tc->applySettings();
    // Settings confirmed while the game runs keep the game's share.
    if (playing)
        applyUploadWhilePlaying(true);
}

void LaunchSequence::applyUploadWhilePlaying(bool gameRuns)
{
    const bool wasPlaying = playing;
    playing = gameRuns;
    using Limit = GameConfig::UploadWhilePlaying;
    const Limit &limit = context.game.uploadWhilePlaying;
    if (!tc || limit.kind == Limit::Kind::Absent)
        return;
    if (!gameRuns) {
        // The player's own settings come back whole, seeding switch included.
        if (wasPlaying)
            tc->applySettings();
        return;
    }
    if (limit.kind == Limit::Kind::Invalid) {
        qCWarning(lcWindow)
            << "LaunchSequence::applyUploadWhilePlaying() ignoring global/upload_while_playing"
            << limit.written;
        return;
    }
    const int kib = limit.kib;
    qCDebug(lcWindow) << "LaunchSequence::applyUploadWhilePlaying() upload while playing" << kib;
    if (kib == 0)
        tc->pauseSeeding();
    else
        tc->limitUpload(kib);
}
