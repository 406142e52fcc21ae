// Makes sure one launcher runs per user.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLockFile;

// A lock file that the operating system frees when its holder dies, so a
// crashed launcher never locks the player out. The lock lives in the user's
// temporary directory, which is per user (TMPDIR) and never roams.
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

private:
    QString path;
    std::unique_ptr<QLockFile> lock;
};
