/*
 * Moves a directory tree in one of two ways. renameDirectory() tries a plain rename, which never
 * replaces an existing target, and reports a different file system as a result of its own.
 * DataMover instead copies the tree on a worker thread through TreeCopy: list and measure the
 * source, check the space, create the destination, copy the entries, restore directory
 * permissions, flush to disk, and only then delete the source. A failed or cancelled copy removes
 * what it created and leaves the source alone. The two threads share the atomic cancel flag;
 * progress and the outcome travel back as signals.
 */
#include "window/datamover.h"

#include "app/logging.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>
#include <QThread>

#include <functional>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Also bounds how much copyFile() writes between two looks at the cancel flag.
constexpr qint64 chunkSize = qint64(1) << 20;
constexpr qint64 progressIntervalMs = 100;

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

#ifdef Q_OS_UNIX
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

// Removes a tree that may hold directories without write permission, which
// keep their entries even from their owner. A symbolic link is removed, never
// followed.
bool removeTree(const QString &path)
{
    const QFileInfo info(path);
    // The link test comes first because exists() and isDir() follow links: a dangling link would
    // count as missing, and a link to a directory would be emptied at its target.
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        return QFile::remove(path);
    // A path that is already gone counts as removed.
    if (!info.exists())
        return true;
    // Listing a directory takes read permission; deleting its entries takes write and execute.
    const QFile::Permissions needed = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions current = QFile::permissions(path);
    if ((current & needed) != needed)
        QFile::setPermissions(path, current | needed);
    // One failure makes the result false but does not stop the work: the recursive call stands
    // left of && so that the remaining siblings are still removed.
    bool ok = true;
    // Hidden and System entries, dangling links among them, must be listed too, since rmdir()
    // refuses a directory that still holds anything.
    const QFileInfoList children = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                            QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &child : children)
        ok = removeTree(child.filePath()) && ok;
    return QDir().rmdir(path) && ok;
}

// The nine permission bits, from the mode itself: QFile::permissions() adds
// the *User flags from access(), which would turn into owner bits here.
bool copyPermissions(const QString &from, const QString &to)
{
#ifdef Q_OS_UNIX
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(from).constData(), &status) != 0)
        return false;
    // The mask drops the set-id and sticky bits: a mode of 04755 arrives as 0755.
    return ::chmod(QFile::encodeName(to).constData(), status.st_mode & 0777) == 0;
#else
    const QFile::Permissions bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                    QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    return QFile::setPermissions(to, QFile::permissions(from) & bits);
#endif
}

// One item of the source tree, with its path relative to the root, such as "maps/a.dat", so that
// from() and to() can place it on either side. The size is 0 for directories and links.
struct Entry
{
    enum Kind { Directory, File, Link };
    QString relative;
    Kind kind;
    qint64 size;
};

// One copy of a tree, run on the worker thread.
class TreeCopy
{
    // Its texts belong to the mover, whose messages they become.
    Q_DECLARE_TR_FUNCTIONS(DataMover)

public:
    using Report = std::function<void(qint64, qint64)>;

    // cleanPath() strips a trailing slash, so "/data/" and "maps" join as "/data/maps". The stop
    // flag is held by reference and must outlive this object.
    TreeCopy(const QString &from, const QString &to, const std::atomic_bool &stop, Report reporter)
        : source(QDir::cleanPath(from))
        , destination(QDir::cleanPath(to))
        , cancelled(stop)
        , report(std::move(reporter))
    {
    }

    // Deletes the source only after copy() returned Moved, which includes the flush to disk. Moved
    // can still come with an error text: the copy is complete, but part of the source could not be
    // removed.
    DataMover::Result run(QString *error)
    {
        const DataMover::Result result = copy();
        *error = failure;
        if (result == DataMover::Moved) {
            if (!removeTree(source))
                *error = tr("Unable to remove %1 completely.").arg(native(source));
            return result;
        }
        // Only what this copy created goes; a destination that was there before stays.
        if (createdRoot)
            removeTree(destination);
        return result;
    }

private:
    DataMover::Result copy()
    {
        // These checks and the listing run before anything is created, so a failure here leaves
        // nothing to clean up.
        if (!checkDestination() || !collect(QString()))
            return DataMover::Failed;
        if (!checkSpace())
            return DataMover::Failed;
        if (cancelled)
            return DataMover::Aborted;
        // mkdir() also fails when the destination exists. The copy therefore never merges into a
        // directory it did not make, and createdRoot marks a tree that run() may delete.
        if (!QDir().mkdir(destination)) {
            fail(tr("Unable to create directory %1.").arg(native(destination)));
            return DataMover::Failed;
        }
        createdRoot = true;
        report(0, total);
        clock.start();

        // collect() lists a directory ahead of its contents, so each parent exists by the time its
        // entries are copied.
        for (const Entry &entry : entries) {
            if (cancelled)
                return DataMover::Aborted;
            bool ok = true;
            switch (entry.kind) {
            case Entry::Directory:
                ok = QDir().mkdir(to(entry));
                if (!ok)
                    fail(tr("Unable to create directory %1.").arg(native(to(entry))));
                break;
            case Entry::Link:
                ok = copyLink(entry);
                break;
            case Entry::File:
                ok = copyFile(entry);
                break;
            }
            // copyFile() returns false on a cancel as well, without a text; the flag tells the two
            // apart. Past this loop a cancel no longer has any effect.
            if (!ok)
                return cancelled ? DataMover::Aborted : DataMover::Failed;
        }
        // Directory permissions last: a read-only directory would refuse its own entries.
        for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
            // The reverse order handles children before their parents: a parent that loses its
            // execute permission would make the paths below it unreachable.
            if (it->kind == Entry::Directory)
                copyPermissions(from(*it), to(*it));
        }
        copyPermissions(source, destination);
        // Has to succeed before Moved is returned, because run() deletes the source next.
        if (!syncToDisk())
            return DataMover::Failed;
        // The time limit in copyFile() can swallow the last step, so the final figure is sent
        // here.
        report(copied, total);
        return DataMover::Moved;
    }

    QString from(const Entry &entry) const { return source + QLatin1Char('/') + entry.relative; }
    QString to(const Entry &entry) const { return destination + QLatin1Char('/') + entry.relative; }

    // Keeps the first reason, the one closest to the cause, and returns false so that callers can
    // report and leave in one statement.
    bool fail(const QString &text)
    {
        if (failure.isEmpty())
            failure = text;
        return false;
    }

    bool checkDestination()
    {
        // A destination inside the source would be copied into itself, and then
        // removed along with the source.
        const QString parent = QFileInfo(destination).absolutePath();
        // The destination need not exist yet and would then have no canonical path, so its parent
        // is compared, with links resolved. The added slash keeps siblings apart: "/data/game2/"
        // does not start with "/data/game/", while a parent equal to the source does match and is
        // refused.
        const QString inside = QFileInfo(parent).canonicalFilePath() + QLatin1Char('/');
        const QString root = QFileInfo(source).canonicalFilePath() + QLatin1Char('/');
        if (!root.isEmpty() && inside.startsWith(root))
            return fail(tr("The directory %1 lies inside the game data directory %2.")
                            .arg(native(destination), native(source)));
        return true;
    }

    // Walks the source depth first, filling `entries` and adding the file sizes to `total`. An
    // empty `relative` stands for the root, which gets no entry of its own; copy() creates it
    // separately.
    bool collect(const QString &relative)
    {
        const QString path = relative.isEmpty() ? source : source + QLatin1Char('/') + relative;
        const QFileInfo directory(path);
        // An unreadable directory lists as empty; it would then be removed uncopied.
        if (!directory.isReadable() || !directory.isExecutable())
            return fail(tr("Unable to read %1.").arg(native(path)));
        const QFileInfoList children = QDir(path).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &child : children) {
            const QString name = relative.isEmpty()
                                     ? child.fileName()
                                     : relative + QLatin1Char('/') + child.fileName();
            // Tested before isDir() and isFile(), which follow links: otherwise a linked directory
            // would be walked and copied as a real one.
            if (child.isSymLink()) {
                entries.push_back({name, Entry::Link, 0});
            } else if (child.isDir()) {
                entries.push_back({name, Entry::Directory, 0});
                if (!collect(name))
                    return false;
            } else if (child.isFile()) {
                entries.push_back({name, Entry::File, child.size()});
                total += child.size();
            } else {
                // Pipes, sockets and devices are no game data; reading a pipe could block for ever.
                qCWarning(lcWindow) << "DataMover: skipping special file" << child.filePath();
            }
        }
        return true;
    }

    bool checkSpace()
    {
        // Asks about the parent, since the destination does not exist yet. When the free space is
        // unknown the copy goes ahead, and a full disk shows up as a write error.
        const QStorageInfo storage(QFileInfo(destination).absolutePath());
        if (storage.isValid() && storage.bytesAvailable() >= 0 &&
            storage.bytesAvailable() < total) {
            const QLocale locale;
            return fail(tr("Not enough free space in %1: %2 needed, %3 available.")
                            .arg(native(QFileInfo(destination).absolutePath()),
                                 locale.formattedDataSize(total),
                                 locale.formattedDataSize(storage.bytesAvailable())));
        }
        return true;
    }

    bool copyLink(const Entry &entry)
    {
#ifdef Q_OS_UNIX
        // Kept as written: a relative link must stay relative to point into the copy.
        const QByteArray link = QFile::encodeName(from(entry));
        QByteArray target(256, Qt::Uninitialized);
        for (;;) {
            const ssize_t length = ::readlink(link.constData(), target.data(), target.size());
            if (length < 0)
                return fail(tr("Unable to read %1: %2").arg(native(from(entry)), errnoText(errno)));
            // readlink() cuts a long target without an error and adds no terminator. A length
            // equal to the buffer may thus mean a cut: 256 bytes returned into 256 leads to
            // another try with 512.
            if (length < target.size()) {
                target.truncate(length);
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlink(target.constData(), QFile::encodeName(to(entry)).constData()) != 0)
            return fail(tr("Unable to write %1: %2").arg(native(to(entry)), errnoText(errno)));
        return true;
#else
        if (!QFile::link(QFileInfo(from(entry)).symLinkTarget(), to(entry)))
            return fail(tr("Unable to write %1.").arg(native(to(entry))));
        return true;
#endif
    }

    bool copyFile(const Entry &entry)
    {
        QFile in(from(entry));
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return fail(tr("Unable to read %1: %2").arg(native(in.fileName()), in.errorString()));
        QFile out(to(entry));
        // NewOnly refuses an existing file, so two source names that the destination file system
        // treats as one, differing only in case for instance, end in an error instead of one
        // overwriting the other.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return fail(
                tr("Unable to write %1: %2").arg(native(out.fileName()), out.errorString()));

        // The listed size only picks the buffer: 10 bytes for a 10-byte file, 1 MiB for a 5 MiB
        // one. The loop reads to the real end, even if the file has grown. An empty file gets one
        // byte, so that a read of 0 means the end and not an empty request.
        QByteArray buffer(int(qMin(chunkSize, qMax<qint64>(entry.size, 1))), Qt::Uninitialized);
        for (;;) {
            if (cancelled)
                return false;
            const qint64 length = in.read(buffer.data(), buffer.size());
            if (length < 0)
                return fail(
                    tr("Unable to read %1: %2").arg(native(in.fileName()), in.errorString()));
            if (length == 0)
                break;
            // A short write is how a full disk first shows; the next one says why.
            for (qint64 written = 0; written < length;) {
                const qint64 n = out.write(buffer.constData() + written, length - written);
                if (n <= 0)
                    return fail(tr("Unable to write %1: %2")
                                    .arg(native(out.fileName()), out.errorString()));
                written += n;
            }
            copied += length;
            if (clock.elapsed() >= progressIntervalMs) {
                report(copied, total);
                clock.restart();
            }
        }
        // Set after the last write, as writing would renew the time stamp.
        out.setFileTime(QFileInfo(in).lastModified(), QFileDevice::FileModificationTime);
#if defined(Q_OS_UNIX) && !defined(Q_OS_LINUX)
        // Without syncfs() every file goes to disk on its own before the source may go.
        if (::fsync(out.handle()) != 0)
            return fail(tr("Unable to write %1: %2").arg(native(out.fileName()), errnoText(errno)));
#endif
        // Closing can bring out an error of its own, hence the check after it.
        out.close();
        if (out.error() != QFileDevice::NoError)
            return fail(
                tr("Unable to write %1: %2").arg(native(out.fileName()), out.errorString()));
        if (!copyPermissions(in.fileName(), out.fileName()))
            return fail(tr("Unable to write %1.").arg(native(out.fileName())));
        return true;
    }

    bool syncToDisk()
    {
#ifdef Q_OS_LINUX
        // One flush of the whole destination file system instead of one per file.
        const int fd = ::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return fail(tr("Unable to write %1: %2").arg(native(destination), errnoText(errno)));
        const int result = ::syncfs(fd);
        // Saved at once because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (result != 0)
            return fail(tr("Unable to write %1: %2").arg(native(destination), errnoText(error)));
#endif
        return true;
    }

    const QString source;
    const QString destination;
    // Owned by the DataMover and set from another thread while the copy runs.
    const std::atomic_bool &cancelled;
    const Report report;
    std::vector<Entry> entries;
    qint64 total = 0;
    qint64 copied = 0;
    QElapsedTimer clock;
    bool createdRoot = false;
    QString failure;
};

} // namespace

// Renames without replacing anything at `to`. On Unix `reason` is filled for OtherFileSystem as
// well; elsewhere only for Failed.
RenameResult renameDirectory(const QString &from, const QString &to, QString *reason)
{
#ifdef Q_OS_UNIX
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    int result = -1;
#ifdef Q_OS_LINUX
    // The kernel checks and renames in one step here, so a target that appears at the last moment
    // is not replaced.
    result =
        ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    // Some file systems know no RENAME_NOREPLACE; fall back to a check and a rename.
    if (result != 0 && errno == EINVAL && QFileInfo::exists(from) && !QFileInfo(to).exists() &&
        !QFileInfo(to).isSymLink())
        result = ::rename(source.constData(), target.constData());
#else
    // exists() is false for a dangling link, so links are asked about separately. The check is
    // needed because rename() would replace an empty directory.
    if (QFileInfo(to).exists() || QFileInfo(to).isSymLink())
        errno = EEXIST;
    else
        result = ::rename(source.constData(), target.constData());
#endif
    if (result == 0)
        return RenameResult::Renamed;
    const int error = errno;
    if (reason)
        *reason = errnoText(error);
    // EXDEV is the error for a rename across file systems, where the data has to be copied
    // instead.
    return error == EXDEV ? RenameResult::OtherFileSystem : RenameResult::Failed;
#else
    if (QDir().rename(from, to))
        return RenameResult::Renamed;
    // `to` does not exist at this point, so its parent tells which volume it would be on.
    if (QFileInfo::exists(from) && !QFileInfo::exists(to) &&
        QStorageInfo(from).rootPath() != QStorageInfo(QFileInfo(to).absolutePath()).rootPath())
        return RenameResult::OtherFileSystem;
    if (reason)
        *reason = QFileInfo::exists(to)
                      ? QCoreApplication::translate("DataMover", "The destination exists.")
                      : QCoreApplication::translate("DataMover", "Unknown error.");
    return RenameResult::Failed;
#endif
}

DataMover::DataMover(QObject *parent)
    : QObject(parent)
{
}

// The worker uses this object and its cancel flag, so it must have ended before they go. The wait
// lasts until the copy next looks at the flag, or through the flush and the removal of the source
// if it is past that.
DataMover::~DataMover()
{
    cancel();
    if (worker) {
        worker->wait();
        delete worker;
    }
}

void DataMover::start(const QString &source, const QString &destination)
{
    // The pointer stays set after the thread ends, so one object makes one move and later calls do
    // nothing.
    if (worker)
        return;
    worker = QThread::create([this, source, destination] { run(source, destination); });
    worker->start();
}

bool DataMover::isRunning() const
{
    return worker && worker->isRunning();
}

// Only raises the flag and returns at once; the worker cleans up by itself and reports through
// finished().
void DataMover::cancel()
{
    cancelled = true;
}

void DataMover::run(const QString &source, const QString &destination)
{
    // Emitted from the worker: receivers on the GUI thread get them queued.
    TreeCopy copy(source, destination, cancelled,
                  [this](qint64 copied, qint64 total) { emit progress(copied, total); });
    QString error;
    const Result result = copy.run(&error);
    // Comes after the cleanup or the removal of the source, so no file work is left when the
    // receiver hears of it.
    emit finished(result, error);
}
