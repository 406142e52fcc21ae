// Makes sure one launcher runs per user.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLockFile;

// A lock file that the operating system frees when its holder dies, so a
// crashed launcher never locks the player out. The lock lives in a directory
// only the user can write: the session's runtime directory, else one in the
// user's cache.
class InstanceGuard : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceGuard)

public:
    explicit InstanceGuard(const QString &key, QObject *parent = nullptr);
    ~InstanceGuard() override;

    // True when this process now holds the lock; false while another live
    // process holds it.
    bool create();
    bool isAttached() const;
    void detach();

    QString lockFilePath() const;
    // Where the lock goes; empty when no private directory can be had.
    static QString lockDirectory();

private:
    QString path;
    std::unique_ptr<QLockFile> lock;
};
