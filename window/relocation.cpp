// Moving the game data to the directory the player chose in the settings.
#include "window/mainwindow.h"

#include "app/paths.h"
#include "sync/torrentclient.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>

void MainWindow::moveGameData(const QString &source, const QString &destination)
{
    auto *dialog = new QProgressDialog(QStringLiteral("Copying files..."),
                                       QStringLiteral("Abort Copy"), 0, 4, this);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();

    qDebug() << "MainWindow::moveGameData() moving game" << source << destination;

    dialog->setLabelText(tr("Moving game data: stopping bt-client session"));
    tc->closeSession();
    dialog->setValue(1);

    dialog->setLabelText(tr("Moving game data: relocating game files"));
    if (QFileInfo::exists(source)) {
        if (!QDir().rmdir(destination)) {
            qCritical() << "MainWindow::moveGameData() failed to remove destination" << source
                        << destination;
            QMessageBox::critical(this, tr("Destination directory is not empty or writeable"),
                                  tr("Destination directory is not empty or writeable. Can not "
                                     "prepare it for data relocation."));
            userSettings->setValue(QLatin1String(UserKeys::dataPath), source);
        } else {
            QDir().rename(source, destination);
        }
    }
    dialog->setValue(2);

    dialog->setLabelText(tr("Moving game data: starting bt-client session"));
    tc->openSession();
    dialog->setValue(3);

    dialog->setLabelText(tr("Moving game data: resuming game syncronization"));
    tc->openTorrent(getGameTorrentFile(), getGameFolder());
    dialog->setValue(4);

    dialog->setLabelText(tr("Moving game data: done"));
}
