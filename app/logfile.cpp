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
    int fd = -1;
    qint64 size = 0;
    QString path;
    qint64 maxBytes = logfile::defaultMaxBytes;
    int keep = logfile::defaultKeep;
    bool rotating = true;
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

QString rotatedName(const State &s, int index)
{
    return s.path + QLatin1Char('.') + QString::number(index);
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

void closeFile(State &s)
{
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.size = 0;
}

bool openFile(State &s)
{
    if (notRegular(s.path)) {
        const QString failed = setAside(s.path);
        if (!failed.isEmpty()) {
            complain(
                s.path,
                QStringLiteral("not a regular file, and it cannot be moved aside: %1").arg(failed));
            return false;
        }
    }
    // Something put at the name after the look above is still never followed
    // nor waited on: the descriptor itself must turn out to be a regular file.
    const int fd = ::open(
        QFile::encodeName(s.path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        complain(s.path, systemError(errno));
        return false;
    }
    struct stat facts
    {
    };
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        ::close(fd);
        complain(s.path, QStringLiteral("not a regular file"));
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // An older file may have been made with wider rights.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    s.fd = fd;
    s.size = facts.st_size;
    return true;
}

void rotate(State &s)
{
    closeFile(s);
    // The older files are only renamed and removed, never opened, so a link
    // among them is never written through; anything there that is not a
    // regular file is still moved aside, as it would block the renames.
    for (int i = 1; i <= s.keep; ++i) {
        const QString name = rotatedName(s, i);
        if (!notRegular(name))
            continue;
        const QString failed = setAside(name);
        if (!failed.isEmpty()) {
            // Trying again at every line would say so at every line.
            s.rotating = false;
            std::fprintf(stderr,
                         "Log file \"%s\" no longer rotated: \"%s\" is not a regular file, and "
                         "it cannot be moved aside: %s\n",
                         qPrintable(s.path), qPrintable(name), qPrintable(failed));
            openFile(s);
            return;
        }
    }
    // rename(2) replaces the entry at the new name, never what it points at.
    if (s.keep > 0)
        ::unlink(QFile::encodeName(rotatedName(s, s.keep)).constData());
    for (int i = s.keep - 1; i >= 1; --i)
        ::rename(QFile::encodeName(rotatedName(s, i)).constData(),
                 QFile::encodeName(rotatedName(s, i + 1)).constData());
    if (s.keep > 0)
        ::rename(QFile::encodeName(s.path).constData(),
                 QFile::encodeName(rotatedName(s, 1)).constData());
    else
        ::unlink(QFile::encodeName(s.path).constData());
    openFile(s);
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

void writeLine(State &s, const QString &line)
{
    if (s.fd < 0)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (s.rotating && s.size > 0 && s.size + bytes.size() > s.maxBytes) {
        rotate(s);
        if (s.fd < 0)
            return;
    }
    if (!writeAll(s.fd, bytes)) {
        complain(s.path, systemError(errno));
        closeFile(s);
        return;
    }
    s.size += bytes.size();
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
            writeLine(s, line);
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

bool open(const QString &path, qint64 maxBytes, int keep)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    closeFile(s);
    s.path = path;
    s.maxBytes = maxBytes;
    s.keep = keep;
    s.rotating = true;
    s.opened = true;
    const QString dir = QFileInfo(path).absolutePath();
    const bool existed = QFileInfo::exists(dir);
    if (!QDir().mkpath(dir)) {
        complain(path, QStringLiteral("cannot create directory \"%1\"").arg(dir));
    } else {
        if (!existed) {
            const int fd = ::open(QFile::encodeName(dir).constData(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, S_IRWXU);
                ::close(fd);
            }
        }
        openFile(s);
    }
    for (const QString &line : s.pending)
        writeLine(s, line);
    s.pending.clear();
    return s.fd >= 0;
}

void close()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    closeFile(s);
    s.path.clear();
    s.opened = false;
}

QString currentPath()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.fd >= 0 ? s.path : QString();
}

QStringList recentLines()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return QStringList(s.recent.begin(), s.recent.end());
}

} // namespace logfile
