// The launcher's log on disk: every line of the toolkit's message output also
// goes, with a timestamp and its level, to a file the player can send to
// support. The file is rotated by size and readable by its owner only.
#pragma once

#include <QString>
#include <QStringList>

namespace logfile {

inline constexpr qint64 defaultMaxBytes = 1024 * 1024;
inline constexpr int defaultKeep = 3;
inline constexpr int recentCount = 100;

// Chains a message handler in front of the present one (which keeps writing
// to standard error). Lines logged before open() are kept and written then.
void install();

// $XDG_STATE_HOME/<organisation>/<application>/launcher.log, with
// ~/.local/state when XDG_STATE_HOME is unset or not absolute.
QString defaultPath(const QString &organisation, const QString &application);

// Starts writing to `path`, creating its directory. When the file would grow
// past maxBytes it becomes path.1 (path.1 becomes path.2, and so on, keeping
// `keep` old files). Anything at these names that is not a regular file (a
// link, a FIFO, a directory) is never written through nor waited on: it is
// renamed to <name>.moved-<time>, with one line on standard error. A file that
// cannot be written costs one line on standard error and nothing else; the
// launcher goes on without it.
bool open(const QString &path, qint64 maxBytes = defaultMaxBytes, int keep = defaultKeep);
void close();

// The file in use, empty when none is open.
QString currentPath();

// The latest lines, oldest first, as they stand in the file.
QStringList recentLines();

} // namespace logfile
