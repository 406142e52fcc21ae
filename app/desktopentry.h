// The launcher's entry in the player's application menu: a desktop entry and
// its icon in the player's own data directory ($XDG_DATA_HOME, or
// ~/.local/share), naming the launcher where it is now. A tree unpacked
// anywhere gets a menu entry, and a tree that moves takes its entry along.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

class LauncherContext;

struct DesktopEntry
{
    // The desktop file id without ".desktop"; also the icon's name.
    QString id;
    QString name;
    QString comment;
    // The launcher's absolute path.
    QString executable;
};

// The entry as the file holds it; empty, with *error saying why, when the
// executable's path or the name cannot be written into an entry.
QByteArray desktopEntryText(const DesktopEntry &entry, QString *error);

// The player's data directory that menus read: $XDG_DATA_HOME when it is an
// absolute path, ~/.local/share otherwise.
QString desktopDataHome();
QString desktopEntryFile(const QString &dataHome, const QString &id);
QString desktopIconFile(const QString &dataHome, const QString &id);

enum class DesktopEntryWrite { Unchanged, Written, Failed };

// Writes the icon and then the entry where either differs from what is
// there, each by a rename over the old file, so a menu never reads half an
// entry and nothing is written through a link in their place.
DesktopEntryWrite writeDesktopEntry(const QString &dataHome, const DesktopEntry &entry,
                                    const QImage &icon, QString *error);
// Removes the entry and its icon; a missing one is no error.
bool removeDesktopEntry(const QString &dataHome, const QString &id, QString *error);

// The entry of this launcher: the studio's desktop id and icon, the game's
// name, the running executable.
DesktopEntry launcherDesktopEntry(const QString &gameName);
QImage launcherIcon();

// At every start: brings the entry in line with where the launcher is, unless
// the player took it away with --remove-desktop-entry. Only logs a failure.
void keepDesktopEntry(const LauncherContext &context);

// --install-desktop-entry (install true) and --remove-desktop-entry: run with
// an application object but no display, print what was done and return the
// exit status.
int answerDesktopEntryCommand(bool install);
