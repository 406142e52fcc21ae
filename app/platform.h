// Start-up work that every other part of the launcher takes for granted.
#pragma once

#include <QString>
#include <QtGlobal>

class QSettings;

// Runs once on the GUI thread after the application object exists and before
// any window. Ends the process with status 1 when game.cfg cannot be read.
void platformInitialize();

// The soft open-files limit the launcher asks for under the given hard limit:
// libtorrent keeps many files and sockets open at once.
quint64 openFilesLimitFor(quint64 hardLimit);

// Raises the soft limit on open files and logs the change.
void raiseOpenFilesLimit();

// Moves the data of the launcher's older layout (a "Launcher" directory beside
// the present one) into place and forgets a stored data directory.
void migrateDataLayout(const QString &dataPath, QSettings &userSettings);
