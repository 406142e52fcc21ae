#include "window/instanceguard.h"

#include <QDir>
#include <QLockFile>

#include <unistd.h>

InstanceGuard::InstanceGuard(const QString &key, QObject *parent)
    : QObject(parent)
    , path(QDir::temp().filePath(key + QLatin1Char('-') + QString::number(getuid()) +
                                 QStringLiteral(".lock")))
{
}

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::create()
{
    if (lock)
        return true;
    auto candidate = std::make_unique<QLockFile>(path);
    // No age limit: a lock is stale only when the process that wrote it is
    // gone, which QLockFile checks by pid and process name.
    candidate->setStaleLockTime(0);
    if (!candidate->tryLock(0))
        return false;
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
