#include "window/instanceguard.h"

#include "app/logging.h"
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Only a directory that no one else can write keeps another local user from
// creating the lock first and locking the player out.
bool isPrivateDirectory(const QString &path)
{
    struct stat info
    {
    };
    if (!QDir::isAbsolutePath(path) || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
} // namespace

QString InstanceGuard::lockDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateDirectory(runtime))
        return runtime;
    // No login session's runtime directory (or not a private one, or macOS):
    // a directory of the launcher's own in the user's cache.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                          QStringLiteral("/Tarnwick");
    if (!QFileInfo::exists(cache) && QDir().mkpath(cache))
        QFile::setPermissions(cache, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return isPrivateDirectory(cache) ? cache : QString();
}

InstanceGuard::InstanceGuard(const QString &key, QObject *parent)
    : QObject(parent)
{
    const QString directory = lockDirectory();
    if (!directory.isEmpty())
        path = directory + QLatin1Char('/') + key + QStringLiteral(".lock");
}

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::create()
{
    if (lock)
        return true;
    if (path.isEmpty()) {
        // Better two launchers than none: the player is not locked out.
        qCWarning(lcWindow)
            << "InstanceGuard::create() no private directory for the lock, going on "
               "without one";
        return true;
    }
    auto candidate = std::make_unique<QLockFile>(path);
    // No age limit: a lock is stale only when the process that wrote it is
    // gone, which QLockFile checks by pid and process name.
    candidate->setStaleLockTime(0);
    if (!candidate->tryLock(0)) {
        if (candidate->error() == QLockFile::LockFailedError)
            return false;
        qCWarning(lcWindow)
            << "InstanceGuard::create() unable to write the lock, going on without one" << path;
        return true;
    }
    lock = std::move(candidate);
    return true;
}

bool InstanceGuard::isAttached() const
{
    return lock != nullptr;
}

void InstanceGuard::detach()
{
    lock.reset();
}

QString InstanceGuard::lockFilePath() const
{
    return path;
}
