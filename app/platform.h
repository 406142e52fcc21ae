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

// What keeps game.cfg from being used as it stands: a key the launcher cannot
// do without, or a path that would leave its folder. Empty when none.
struct GameConfigProblem
{
    enum class Kind { None, Missing, NotPlainName, OutsideGameData };
    Kind kind = Kind::None;
    QString key;
    QString value;

    bool isEmpty() const { return kind == Kind::None; }
    // For the log line (plain) and for the player (translated).
    QString logText() const;
    QString playerText() const;
};

GameConfigProblem checkGameConfig(const QSettings &gameSettings);

// Empty when the file at `path` can be read or does not exist; otherwise why
// it cannot be read.
QString unreadableReason(const QString &path);

// Moves the data of the launcher's older layout (a "Launcher" directory beside
// the present one) into place and forgets a stored data directory.
void migrateDataLayout(const QString &dataPath, QSettings &userSettings);
