#include "app/logfile.h"

#include "app/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

// Lines logged before the file is known are kept, up to this many.
constexpr int kPendingLimit = 2000;

struct State
{
    QMutex mutex;
    QtMessageHandler previous = nullptr;
    logfile::RotatingFile file;
    bool opened = false;
    std::deque<QString> pending;
    std::deque<QString> recent;
};

State &state()
{
    static State value;
    return value;
}

// A message raised while the handler itself writes (a warning of the file
// layer) must not come back into it.
thread_local bool inHandler = false;

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "debug";
}

void complain(const QString &path, const QString &reason)
{
    std::fprintf(stderr, "Log file \"%s\" not written: %s\n", qPrintable(path), qPrintable(reason));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Looks at the entry itself: a link is a link, whatever it points at.
bool entryAt(const QString &path, struct stat *facts)
{
    return ::lstat(QFile::encodeName(path).constData(), facts) == 0;
}

bool notRegular(const QString &path)
{
    struct stat facts
    {
    };
    return entryAt(path, &facts) && !S_ISREG(facts.st_mode);
}

// A link at one of the log's names would be written through, a FIFO would
// hold the launcher until someone reads it, and a directory would stop the
// rotation. Whatever it is goes to a name the rotation never uses, so the
// player gets a log now and whoever looks into it later still finds it.
// Returns the reason when it cannot be moved.
QString setAside(const QString &path)
{
    const QString stem = path + QStringLiteral(".moved-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = stem;
    struct stat facts
    {
    };
    for (int n = 2; entryAt(aside, &facts); ++n) {
        if (n > 100)
            return QStringLiteral("no free name to move it to");
        aside = stem + QLatin1Char('-') + QString::number(n);
    }
    // rename(2) moves the entry itself, never what a link points at.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) != 0)
        return systemError(errno);
    std::fprintf(stderr, "Log file \"%s\" is not a regular file; moved it aside to \"%s\"\n",
                 qPrintable(path), qPrintable(aside));
    return QString();
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    State &s = state();
    if (s.previous) {
        // Standard error shows the launcher's lines as they always were: a
        // category's name in front would change every one of them.
        if (logging::isOwnCategory(context.category)) {
            const QMessageLogContext plain(context.file, context.line, context.function, "default");
            s.previous(type, plain, text);
        } else {
            s.previous(type, context, text);
        }
    }
    if (inHandler)
        return;
    inHandler = true;
    {
        // With the offset from UTC: support reads logs from every time zone.
        QDateTime now = QDateTime::currentDateTime();
        now = now.toOffsetFromUtc(now.offsetFromUtc());
        const QString line = now.toString(Qt::ISODateWithMs) + QLatin1Char(' ') +
                             QLatin1String(levelName(type)) + QLatin1String(": ") + text;
        QMutexLocker lock(&s.mutex);
        s.recent.push_back(line);
        while (s.recent.size() > std::size_t(logfile::recentCount))
            s.recent.pop_front();
        if (s.opened) {
            s.file.write(line.toUtf8() + '\n');
        } else {
            s.pending.push_back(line);
            if (s.pending.size() > std::size_t(kPendingLimit))
                s.pending.pop_front();
        }
    }
    inHandler = false;
}

} // namespace

namespace logfile {

void install()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.previous)
        return;
    s.previous = qInstallMessageHandler(handler);
}

QString defaultPath(const QString &organisation, const QString &application)
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QLatin1Char('/') + organisation + QLatin1Char('/') + application +
                           QStringLiteral("/launcher.log"));
}

QString besideLog(const QString &launcherLog, const QString &name)
{
    return QFileInfo(launcherLog).absoluteDir().filePath(name);
}

bool open(const QString &path, qint64 maxBytes, int keep)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.opened = true;
    s.file.open(path, maxBytes, keep);
    for (const QString &line : s.pending)
        s.file.write(line.toUtf8() + '\n');
    s.pending.clear();
    return s.file.isOpen();
}

void close()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.file.close();
    s.opened = false;
}

QString currentPath()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.file.isOpen() ? s.file.path() : QString();
}

QStringList recentLines()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return QStringList(s.recent.begin(), s.recent.end());
}

RotatingFile::~RotatingFile()
{
    close();
}

bool RotatingFile::open(const QString &path, qint64 maxBytes, int keep)
{
    close();
    name = path;
    limit = maxBytes;
    kept = keep;
    rotating = true;
    const QString dir = QFileInfo(path).absolutePath();
    const bool existed = QFileInfo::exists(dir);
    if (!QDir().mkpath(dir)) {
        complain(path, QStringLiteral("cannot create directory \"%1\"").arg(dir));
        return false;
    }
    if (!existed) {
        const int dirFd = ::open(QFile::encodeName(dir).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fchmod(dirFd, S_IRWXU);
            ::close(dirFd);
        }
    }
    return openFile();
}

void RotatingFile::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    size = 0;
}

QString RotatingFile::rotatedName(int index) const
{
    return name + QLatin1Char('.') + QString::number(index);
}

bool RotatingFile::openFile()
{
    if (notRegular(name)) {
        const QString failed = setAside(name);
        if (!failed.isEmpty()) {
            complain(
                name,
                QStringLiteral("not a regular file, and it cannot be moved aside: %1").arg(failed));
            return false;
        }
    }
    // Something put at the name after the look above is still never followed
    // nor waited on: the descriptor itself must turn out to be a regular file.
    const int opened = ::open(
        QFile::encodeName(name).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (opened < 0) {
        complain(name, systemError(errno));
        return false;
    }
    struct stat facts
    {
    };
    if (::fstat(opened, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        ::close(opened);
        complain(name, QStringLiteral("not a regular file"));
        return false;
    }
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0)
        ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    // An older file may have been made with wider rights.
    ::fchmod(opened, S_IRUSR | S_IWUSR);
    fd = opened;
    size = facts.st_size;
    return true;
}

void RotatingFile::rotate()
{
    close();
    // The older files are only renamed and removed, never opened, so a link
    // among them is never written through; anything there that is not a
    // regular file is still moved aside, as it would block the renames.
    for (int i = 1; i <= kept; ++i) {
        const QString older = rotatedName(i);
        if (!notRegular(older))
            continue;
        const QString failed = setAside(older);
        if (!failed.isEmpty()) {
            // Trying again at every line would say so at every line.
            rotating = false;
            std::fprintf(stderr,
                         "Log file \"%s\" no longer rotated: \"%s\" is not a regular file, and "
                         "it cannot be moved aside: %s\n",
                         qPrintable(name), qPrintable(older), qPrintable(failed));
            openFile();
            return;
        }
    }
    // rename(2) replaces the entry at the new name, never what it points at.
    if (kept > 0)
        ::unlink(QFile::encodeName(rotatedName(kept)).constData());
    for (int i = kept - 1; i >= 1; --i)
        ::rename(QFile::encodeName(rotatedName(i)).constData(),
                 QFile::encodeName(rotatedName(i + 1)).constData());
    if (kept > 0)
        ::rename(QFile::encodeName(name).constData(),
                 QFile::encodeName(rotatedName(1)).constData());
    else
        ::unlink(QFile::encodeName(name).constData());
    openFile();
}

void RotatingFile::write(const QByteArray &bytes)
{
    if (fd < 0 || bytes.isEmpty())
        return;
    if (rotating && size > 0 && size + bytes.size() > limit) {
        rotate();
        if (fd < 0)
            return;
    }
    if (!writeAll(fd, bytes)) {
        complain(name, systemError(errno));
        close();
        return;
    }
    size += bytes.size();
}

QStringList RepeatFolder::add(const QString &key, const QString &line)
{
    if (running && key == lastKey) {
        ++repeats;
        lastLine = line;
        return {};
    }
    QStringList out = flush();
    out.append(line);
    running = true;
    lastKey = key;
    lastLine = line;
    return out;
}

QStringList RepeatFolder::flush()
{
    QStringList out;
    if (repeats > 0)
        out.append(lastLine + QStringLiteral(" (repeated %1 times)").arg(repeats));
    running = false;
    repeats = 0;
    lastKey.clear();
    lastLine.clear();
    return out;
}

} // namespace logfile
