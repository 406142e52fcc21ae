// File-system fixtures for the relocation tests: trees of game data, mounts in a
// private mount namespace, and steps run as an unprivileged user.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace fsfixture {

// Moves the process into a mount namespace of its own whose mounts do not
// propagate back. Call before any thread exists. False when not permitted.
bool enterPrivateMountNamespace();
bool mountsAvailable();

// Mounts a tmpfs of the given size ("256k", "2g") at path, creating it; keeps a
// list so that unmountAll() can undo them before a sandbox is removed.
bool mountTmpfs(const QString &path, const QByteArray &size);
// Changes a tmpfs mounted by mountTmpfs(): "size=64m", "ro", "rw".
bool remountTmpfs(const QString &path, const QByteArray &options);
void unmountAll();

// A small tree with every kind of entry a game directory can hold: nested and
// empty directories, a read-only directory, an executable, a private file, a
// file larger than one copy chunk, an empty file, a hidden file, relative,
// absolute and dangling links, a link to a directory, and a named pipe.
void writeGameTree(const QString &root);

// One line per entry, relative path first: kind, permissions, then the content
// hash (the size for files above 64 MiB), link target or nothing. Named pipes and sockets are left
// out.
QMap<QString, QString> snapshot(const QString &root);
qint64 regularBytes(const QString &root);

void writeFile(const QString &path, const QByteArray &content);
bool chownTree(const QString &root, uint uid, uint gid);

// Drops to "nobody" for the object's lifetime when running as root (who may
// read and write anything); the saved id 0 brings the process back.
class RunAsNobody
{
    Q_DISABLE_COPY_MOVE(RunAsNobody)

public:
    RunAsNobody();
    ~RunAsNobody();
    bool ok() const { return dropped || !wasRoot; }

private:
    bool wasRoot;
    bool dropped = false;
};

constexpr uint nobodyId = 65534;

} // namespace fsfixture
