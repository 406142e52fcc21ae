// Start-up work that every other part of the launcher takes for granted.
#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class LauncherContext;
class QSettings;

// Runs once on the GUI thread after the application object exists and before
// any window, and returns what the launcher knows from then on. Ends the
// process with status 1 when game.cfg cannot be read or used.
std::unique_ptr<LauncherContext> platformInitialize();

// The soft open-files limit the launcher asks for under the given hard limit:
// libtorrent keeps many files and sockets open at once.
quint64 openFilesLimitFor(quint64 hardLimit);

// Raises the soft limit on open files and logs the change.
void raiseOpenFilesLimit();

// Empty when the file at `path` can be read or does not exist; otherwise why
// it cannot be read.
QString unreadableReason(const QString &path);

// Moves the data of the launcher's older layout (a "Launcher" directory beside
// the present one) into place and forgets a stored data directory.
void migrateDataLayout(const QString &dataPath, QSettings &userSettings);
