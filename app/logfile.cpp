#include "app/logfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <deque>
#include <memory>

namespace {

// Lines logged before the file is known are kept, up to this many.
constexpr int kPendingLimit = 2000;

struct State
{
    QMutex mutex;
    QtMessageHandler previous = nullptr;
    std::unique_ptr<QFile> file;
    QString path;
    qint64 maxBytes = logfile::defaultMaxBytes;
    int keep = logfile::defaultKeep;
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

bool openFile(State &s)
{
    auto file = std::make_unique<QFile>(s.path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                    QFile::ReadOwner | QFile::WriteOwner)) {
        complain(s.path, file->errorString());
        return false;
    }
    // An older file may have been made with wider rights.
    file->setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    s.file = std::move(file);
    return true;
}

void rotate(State &s)
{
    s.file.reset();
    QFile::remove(s.path + QLatin1Char('.') + QString::number(s.keep));
    for (int i = s.keep - 1; i >= 1; --i)
        QFile::rename(s.path + QLatin1Char('.') + QString::number(i),
                      s.path + QLatin1Char('.') + QString::number(i + 1));
    if (s.keep > 0)
        QFile::rename(s.path, s.path + QStringLiteral(".1"));
    else
        QFile::remove(s.path);
    openFile(s);
}

void writeLine(State &s, const QString &line)
{
    if (!s.file)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (s.file->size() > 0 && s.file->size() + bytes.size() > s.maxBytes) {
        rotate(s);
        if (!s.file)
            return;
    }
    if (s.file->write(bytes) != bytes.size() || !s.file->flush()) {
        complain(s.path, s.file->errorString());
        s.file.reset();
    }
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    State &s = state();
    if (s.previous)
        s.previous(type, context, text);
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
    s.file.reset();
    s.path = path;
    s.maxBytes = maxBytes;
    s.keep = keep;
    s.opened = true;
    const QString dir = QFileInfo(path).absolutePath();
    const bool existed = QFileInfo::exists(dir);
    if (!QDir().mkpath(dir)) {
        complain(path, QStringLiteral("cannot create directory \"%1\"").arg(dir));
    } else {
        if (!existed)
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        openFile(s);
    }
    for (const QString &line : s.pending)
        writeLine(s, line);
    s.pending.clear();
    return s.file != nullptr;
}

void close()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.file.reset();
    s.path.clear();
    s.opened = false;
}

QString currentPath()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.file ? s.path : QString();
}

QStringList recentLines()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return QStringList(s.recent.begin(), s.recent.end());
}

} // namespace logfile
