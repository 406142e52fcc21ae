// The launcher's log on disk: every line of the toolkit's message output also
// goes, with a timestamp and its level, to a file the player can send to
// support. The file is rotated by size and readable by its owner only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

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

// Another log in the launcher log's directory, such as the game's own output.
QString besideLog(const QString &launcherLog, const QString &name);

// A file kept the way the launcher's log is: the same rotation, rights, and
// handling of whatever at its names is not a regular file (see open() above).
// Not locked: one owner writes it.
class RotatingFile
{
    Q_DISABLE_COPY_MOVE(RotatingFile)

public:
    RotatingFile() = default;
    ~RotatingFile();

    // Creates the directory; false (after one line on standard error) when the
    // file cannot be written, and write() does nothing until the next open().
    bool open(const QString &path, qint64 maxBytes = defaultMaxBytes, int keep = defaultKeep);
    void close();
    bool isOpen() const { return fd >= 0; }
    QString path() const { return name; }

    // Appended as they are. The file rotates between writes, never inside
    // one, so a write is never split over two files.
    void write(const QByteArray &bytes);

private:
    QString rotatedName(int index) const;
    bool openFile();
    void rotate();

    int fd = -1;
    qint64 size = 0;
    QString name;
    qint64 limit = defaultMaxBytes;
    int kept = defaultKeep;
    bool rotating = true;
};

// Keeps a log readable when a timer writes the same thing again and again: a
// line whose key equals the one before is held back and counted, and when the
// key changes the last one held back is written with the count. The key is
// what matters of a line, so a figure that wobbles (a rate) needs no line of
// its own.
class RepeatFolder
{
public:
    // The lines to write now, oldest first: none for a repeat; otherwise the
    // last repeat with " (repeated N times)" if there were any, then `line`.
    QStringList add(const QString &key, const QString &line);
    // The repeat held back, with its count, if any; the next line is written
    // whatever it is.
    QStringList flush();

private:
    bool running = false;
    int repeats = 0;
    QString lastKey;
    QString lastLine;
};

} // namespace logfile
