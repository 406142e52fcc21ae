/*
 * Prepares and inspects file trees for tests on Linux: tmpfs mounts in a private mount namespace,
 * a fixed tree of awkward entries, text snapshots to compare, and a temporary switch away from
 * root. The namespace has to be entered before mountTmpfs will work; successful mounts are
 * remembered in a shared list until unmountAll detaches them. The tree walkers examine or change
 * symbolic links themselves and do not descend through them, so a link leading outside the root
 * does not widen their reach.
 */
#include "fsfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fsfixture {

namespace {
// Becomes true only after both the unshare and the propagation change have succeeded.
bool privateNamespace = false;
// Newest first, so that unmountAll takes a nested mount off before the one beneath it.
QStringList mounts;
} // namespace

// Needs root. unshare moves only the calling thread, and threads started later inherit its
// namespace, so call this before starting others.
bool enterPrivateMountNamespace()
{
    if (geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return false;
    // A new namespace keeps the propagation type of the mounts it copies. Where / is shared, later
    // mounts would spread back to the host; MS_REC makes every mount below / private too.
    privateNamespace = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return privateNamespace;
}

bool mountsAvailable()
{
    return privateNamespace;
}

bool mountTmpfs(const QString &path, const QByteArray &size)
{
    if (!privateNamespace || !QDir().mkpath(path))
        return false;
    const QByteArray options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) != 0)
        return false;
    mounts.prepend(path);
    return true;
}

// "ro" and "rw" are expressed through the mount flags and send no data. Other text, such as
// "size=1m", goes to tmpfs as it is, and without MS_RDONLY the mount becomes writable.
bool remountTmpfs(const QString &path, const QByteArray &options)
{
    unsigned long flags = MS_REMOUNT;
    QByteArray data = options;
    if (options == "ro") {
        flags |= MS_RDONLY;
        data.clear();
    } else if (options == "rw") {
        data.clear();
    }
    return ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", flags,
                   data.isEmpty() ? nullptr : data.constData()) == 0;
}

void unmountAll()
{
    // MNT_DETACH removes the mount from the tree at once, even if files on it are still open.
    for (const QString &path : std::as_const(mounts))
        ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    mounts.clear();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fixture %s", qPrintable(path));
    file.write(content);
}

void writeGameTree(const QString &root)
{
    // 3145851 bytes, an odd length that does not end on a block boundary. The fixed seed repeats
    // the same content on every run.
    QByteArray big(3 * 1024 * 1024 + 123, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &c : big)
        c = char(generator.bounded(256));

    writeFile(root + QStringLiteral("/game.sh"), "#!/bin/sh\necho playing\n");
    QFile::setPermissions(root + QStringLiteral("/game.sh"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::ExeOther);
    writeFile(root + QStringLiteral("/data/level1.pak"), big);
    writeFile(root + QStringLiteral("/data/empty.dat"), QByteArray());
    writeFile(root + QStringLiteral("/data/deep/er/still.txt"), "nested\n");
    writeFile(root + QStringLiteral("/private.cfg"), "token=1\n");
    QFile::setPermissions(root + QStringLiteral("/private.cfg"),
                          QFile::ReadOwner | QFile::WriteOwner);
    writeFile(root + QStringLiteral("/.hidden"), "hidden\n");
    QDir().mkpath(root + QStringLiteral("/saves"));
    writeFile(root + QStringLiteral("/docs/readme.txt"), "read only\n");
    QFile::setPermissions(root + QStringLiteral("/docs/readme.txt"),
                          QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    // Comes after readme.txt is written, because the folder ends up as 0550 and an ordinary user
    // can no longer create or delete entries in it.
    QFile::setPermissions(root + QStringLiteral("/docs"),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);

    // The target is stored as plain text and resolved from the link's own folder: "level1.pak" in
    // data/current.pak means data/level1.pak.
    const auto link = [&root](const char *target, const char *name) {
        if (::symlink(
                target,
                QFile::encodeName(root + QLatin1Char('/') + QLatin1String(name)).constData()) != 0)
            qFatal("cannot link %s", name);
    };
    link("level1.pak", "data/current.pak");
    link("data", "data-link");
    link("/nonexistent/launcher/target", "dangling");
    ::mkfifo(QFile::encodeName(root + QStringLiteral("/data/pipe")).constData(), 0644);
}

QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> entries;
    // QDir::System is needed for broken links such as dangling to be listed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Root must come without a trailing slash: for "/tmp/g", position 7 of "/tmp/g/data"
        // starts "data".
        const QString relative = path.mid(root.size() + 1);
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            continue;
        const QString mode = QString::number(status.st_mode & 07777, 8);
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            // readlink adds no terminating zero, so the returned length bounds the text; a
            // failure's -1 is raised to 0.
            const ssize_t length =
                ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            entries[relative] = QStringLiteral("link ") +
                                QString::fromLocal8Bit(target, int(qMax<ssize_t>(length, 0)));
        } else if (S_ISDIR(status.st_mode)) {
            entries[relative] = QStringLiteral("dir ") + mode;
        } else if (S_ISREG(status.st_mode)) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Md5);
            // The sparse giants of the abort case are told apart by size alone.
            if (status.st_size > (qint64(64) << 20))
                hash.addData(QByteArray::number(qint64(status.st_size)));
            else if (file.open(QIODevice::ReadOnly))
                hash.addData(&file);
            entries[relative] = QStringLiteral("file %1 %2 %3")
                                    .arg(mode)
                                    .arg(status.st_mtim.tv_sec)
                                    .arg(QString::fromLatin1(hash.result().toHex()));
        }
    }
    return entries;
}

qint64 regularBytes(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // isFile follows links, so the separate link test keeps a target such as level1.pak from
        // being counted again through current.pak.
        if (!info.isSymLink() && info.isFile())
            total += info.size();
    }
    return total;
}

bool chownTree(const QString &root, uint uid, uint gid)
{
    bool ok = ::lchown(QFile::encodeName(root).constData(), uid, gid) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The call stands left of && so that one failure does not stop the remaining entries from
    // being changed.
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), uid, gid) == 0 && ok;
    return ok;
}

RunAsNobody::RunAsNobody()
    : wasRoot(geteuid() == 0)
{
    // The group goes first, since giving up uid 0 also gives up the right to change it. The saved
    // ids stay 0, which is what lets the destructor return to root.
    if (wasRoot)
        dropped =
            ::setresgid(nobodyId, nobodyId, 0) == 0 && ::setresuid(nobodyId, nobodyId, 0) == 0;
}

RunAsNobody::~RunAsNobody()
{
    if (wasRoot) {
        [[maybe_unused]] const int uid = ::setresuid(0, 0, 0);
        [[maybe_unused]] const int gid = ::setresgid(0, 0, 0);
    }
}

} // namespace fsfixture
