// Moving the game data to the directory the player chose in the settings.
#include "window/launchsequence.h"

#include "app/paths.h"
#include "app/usersettings.h"
#include "sync/torrentclient.h"
#include "window/datamover.h"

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

} // namespace

void LaunchSequence::moveGameData(const QString &source, const QString &destination)
{
    auto *dialog = new QProgressDialog(QStringLiteral("Copying files..."),
                                       QStringLiteral("Abort Copy"), 0, 4, window);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();

    qDebug() << "MainWindow::moveGameData() moving game" << source << destination;

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: stopping bt-client session"));
    tc->closeSession();
    dialog->setValue(1);

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: relocating game files"));
    if (QFileInfo::exists(source)) {
        if (!QDir().rmdir(destination)) {
            qCritical() << "MainWindow::moveGameData() failed to remove destination" << source
                        << destination;
            QMessageBox::critical(
                window,
                QCoreApplication::translate("MainWindow",
                                            "Destination directory is not empty or writeable"),
                QCoreApplication::translate(
                    "MainWindow", "Destination directory is not empty or writeable. Can not "
                                  "prepare it for data relocation."));
            UserSettings::dataPath.setValue(userSettings, source);
        } else if (renameDirectory(source, destination) == RenameResult::OtherFileSystem) {
            // Another drive: a rename cannot cross it, so the data is copied and
            // the source removed only once the copy is complete and on disk.
            qDebug() << "MainWindow::moveGameData() copying game to another file system" << source
                     << destination;
            const CopyOutcome outcome = copyGameData(dialog, source, destination);
            if (outcome.result == DataMover::Moved) {
                if (!outcome.error.isEmpty())
                    qWarning() << "MainWindow::moveGameData() copied, but the old data stays"
                               << source << outcome.error;
            } else {
                // Leave the chosen directory as the player made it: there, and empty.
                QDir().mkdir(destination);
                UserSettings::dataPath.setValue(userSettings, source);
                if (outcome.result == DataMover::Aborted) {
                    qWarning() << "MainWindow::moveGameData() copy aborted" << source
                               << destination;
                } else {
                    qCritical() << "MainWindow::moveGameData() failed to copy game data" << source
                                << destination << outcome.error;
                    QMessageBox::critical(
                        window,
                        QCoreApplication::translate("MainWindow", "Unable to move game data"),
                        QCoreApplication::translate(
                            "MainWindow",
                            "Unable to move game data.\n\n%1\n\nThe game stays in %2.")
                            .arg(outcome.error, QDir::toNativeSeparators(source)));
                }
            }
        }
        // Any other failed rename is left to synchronisation, which fetches the
        // data anew at the destination while the source keeps the old data.
    }
    dialog->setValue(2);

    dialog->setLabelText(
        QCoreApplication::translate("MainWindow", "Moving game data: starting bt-client session"));
    tc->openSession();
    dialog->setValue(3);

    dialog->setLabelText(QCoreApplication::translate(
        "MainWindow", "Moving game data: resuming game syncronization"));
    tc->openTorrent(getGameTorrentFile(), gameFolder());
    dialog->setValue(4);

    dialog->setLabelText(QCoreApplication::translate("MainWindow", "Moving game data: done"));
}
