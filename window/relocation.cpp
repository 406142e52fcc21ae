// Moving the game data to the directory the player chose in the settings.
#include "app/logging.h"
#include "window/launchsequence.h"

#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "sync/verifiedstate.h"
#include "window/datamover.h"
#include "window/gamesync.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>

namespace {

// The dialog's own steps are 0 to 4; while files are copied it counts in finer
// steps so the bar moves with the bytes between step 1 and step 2.
constexpr int copySteps = 1000;

struct CopyOutcome
{
    DataMover::Result result = DataMover::Failed;
    QString error;
};

// Copies on the worker and runs the event loop meanwhile, so the window repaints
// and "Abort Copy" is seen. Returns when the copy has finished or was undone.
CopyOutcome copyGameData(QProgressDialog *dialog, const QString &source, const QString &destination)
{
    DataMover mover;
    QEventLoop loop;
    CopyOutcome outcome;

    dialog->setRange(0, 4 * copySteps);
    dialog->setValue(copySteps);
    QObject::connect(&mover, &DataMover::progress, dialog, [dialog](qint64 copied, qint64 total) {
        const qint64 step = total > 0 ? copied * copySteps / total : copySteps;
        if (!dialog->wasCanceled())
            dialog->setValue(copySteps + int(qBound(qint64(0), step, qint64(copySteps - 1))));
    });
    QObject::connect(dialog, &QProgressDialog::canceled, &mover, &DataMover::cancel);
    QObject::connect(&mover, &DataMover::finished, &loop,
                     [&loop, &outcome](DataMover::Result result, const QString &error) {
                         outcome.result = result;
                         outcome.error = error;
                         loop.quit();
                     });
    mover.start(source, destination);
    loop.exec();

    dialog->setRange(0, 4);
    return outcome;
}

bool isSameOrAncestor(const QString &directory, const QString &path)
{
    if (directory.isEmpty() || path.isEmpty())
        return false;
    if (directory == path)
        return true;
    const QString prefix =
        directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The directory as written and with its links resolved, either may be what
// the other paths are spelled in.
QStringList spellings(const QString &path)
{
    const QFileInfo info(path);
    QStringList forms{QDir::cleanPath(info.absoluteFilePath())};
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty() && canonical != forms.first())
        forms << canonical;
    return forms;
}

// Why the directory must not be renamed or emptied as the game data directory
// (it holds more than the game), or an empty string. A stored data path of
// "/" or the home directory, or a cleared one read as the working directory,
// would otherwise take the player's files or the launcher itself along.
QString refusedSource(const LauncherContext &context, const QString &source)
{
    const QStringList sources = spellings(source);
    const auto any = [&sources](const QString &other, bool ancestorToo) {
        for (const QString &mine : sources) {
            for (const QString &theirs : spellings(other)) {
                if (ancestorToo ? isSameOrAncestor(mine, theirs) : mine == theirs)
                    return true;
            }
        }
        return false;
    };
    if (any(QDir::rootPath(), false))
        return QStringLiteral("the root directory");
    if (any(QDir::homePath(), false))
        return QStringLiteral("the home directory");
    if (any(QDir::currentPath(), false))
        return QStringLiteral("the current directory");
    const QStringList own{QCoreApplication::applicationDirPath(), context.paths.game_config_dir,
                          context.paths.launcher_data_path, context.paths.gameTorrentFile(),
                          context.userSettings().fileName()};
    for (const QString &file : own) {
        if (!file.isEmpty() && any(file, true))
            return QStringLiteral("holds the launcher's own files");
    }
    return QString();
}

void refuseMove(QWidget *window, const QString &text, const QString &source)
{
    QMessageBox::critical(
        window, QCoreApplication::translate("MainWindow", "Unable to move game data"),
        QCoreApplication::translate("MainWindow",
                                    "Unable to move game data.\n\n%1\n\nThe game stays in %2.")
            .arg(text, QDir::toNativeSeparators(source)));
}

} // namespace

void LaunchSequence::moveGameData(const QString &source, const QString &destination)
{
    if (gameRunning()) {
        // The running game holds its files open and may write to them: a
        // rename would pull them from under it, a copy would take them half
        // written.
        qCWarning(lcWindow) << "LaunchSequence::moveGameData() refused: the game is running"
                            << source << destination;
        UserSettings::dataPath.setValue(context.userSettings(), source);
        refuseMove(window,
                   QCoreApplication::translate(
                       "MainWindow", "The game is running: close it before moving its files"),
                   source);
        return;
    }
    auto *dialog =
        new QProgressDialog(QCoreApplication::translate("MainWindow", "Copying files..."),
                            QCoreApplication::translate("MainWindow", "Abort Copy"), 0, 4, window);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();

    qCDebug(lcWindow) << "MainWindow::moveGameData() moving game" << source << destination;
    dataChanging();

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: stopping bt-client session"));
    tc->closeSession();
    dialog->setValue(1);

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: relocating game files"));
    const QString refusal = QFileInfo::exists(source) ? refusedSource(context, source) : QString();
    if (!refusal.isEmpty()) {
        // Nothing of it is moved; the game is fetched anew where the player
        // wants it, and whatever of it lies at the old place stays there.
        qCCritical(lcWindow) << "LaunchSequence::moveGameData() refusing to move" << source
                             << refusal;
        QMessageBox::critical(
            window, QCoreApplication::translate("MainWindow", "Unable to move game data"),
            QCoreApplication::translate(
                "MainWindow", "Unable to move game data.\n\n%1 holds more than the game, so "
                              "nothing in it is moved.\n\nThe game will be downloaded into %2.")
                .arg(QDir::toNativeSeparators(source), QDir::toNativeSeparators(destination)));
    } else if (QFileInfo::exists(source)) {
        QString reason;
        RenameResult renamed = RenameResult::Failed;
        if (!QDir().rmdir(destination)) {
            qCCritical(lcWindow) << "MainWindow::moveGameData() failed to remove destination"
                                 << source << destination;
            QMessageBox::critical(
                window,
                QCoreApplication::translate("MainWindow",
                                            "Destination directory is not empty or writeable"),
                QCoreApplication::translate(
                    "MainWindow", "Destination directory is not empty or writeable. Can not "
                                  "prepare it for data relocation."));
            UserSettings::dataPath.setValue(context.userSettings(), source);
        } else if ((renamed = renameDirectory(source, destination, &reason)) ==
                   RenameResult::Failed) {
            // The chosen directory as the player made it: there, and empty.
            QDir().mkdir(destination);
            UserSettings::dataPath.setValue(context.userSettings(), source);
            qCCritical(lcWindow) << "LaunchSequence::moveGameData() failed to rename" << source
                                 << destination << reason;
            refuseMove(window,
                       QCoreApplication::translate("MainWindow", "Unable to rename %1 to %2: %3")
                           .arg(QDir::toNativeSeparators(source),
                                QDir::toNativeSeparators(destination), reason),
                       source);
        } else if (renamed == RenameResult::Renamed) {
            // A rename keeps every file as it was: what was verified still is.
            VerifiedState::follow(context.paths.gameTorrentFile(), source, destination);
        } else if (renamed == RenameResult::OtherFileSystem) {
            // Another drive: a rename cannot cross it, so the data is copied and
            // the source removed only once the copy is complete and on disk.
            qCDebug(lcWindow)
                << "LaunchSequence::moveGameData() copying game to another file system" << source
                << destination;
            const CopyOutcome outcome = copyGameData(dialog, source, destination);
            if (outcome.result == DataMover::Moved) {
                if (!outcome.error.isEmpty())
                    qCWarning(lcWindow)
                        << "LaunchSequence::moveGameData() copied, but the old data stays" << source
                        << outcome.error;
            } else {
                // Leave the chosen directory as the player made it: there, and empty.
                QDir().mkdir(destination);
                UserSettings::dataPath.setValue(context.userSettings(), source);
                if (outcome.result == DataMover::Aborted) {
                    qCWarning(lcWindow)
                        << "LaunchSequence::moveGameData() copy aborted" << source << destination;
                } else {
                    qCCritical(lcWindow)
                        << "LaunchSequence::moveGameData() failed to copy game data" << source
                        << destination << outcome.error;
                    refuseMove(window, outcome.error, source);
                }
            }
        }
    }
    dialog->setValue(2);

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: starting bt-client session"));
    tc->openSession();
    dialog->setValue(3);

    dialog->setLabelText(QCoreApplication::translate(
        "MainWindow", "Moving game data: resuming game syncronization"));
    openGameTorrent();
    dialog->setValue(4);

    dialog->setLabelText(QCoreApplication::translate("MainWindow", "Moving game data: done"));
    // Each move makes its own dialog: the finished one goes once it has shown "done".
    dialog->deleteLater();
}
