// What the launch asks of the update server: whether the game torrent file is
// still current. The launch's owner chooses who answers, so a test can give a
// verdict of its own.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

class UpdateSource : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateSource)

public:
    using QObject::QObject;

    // For the support report: the last answer and when it came; empty and
    // invalid before the first.
    virtual QString lastVerdict() const = 0;
    virtual QDateTime lastCheckTime() const = 0;

signals:
    void message(const QString &text);
    // The torrent file on disk is the one to follow (replaced when `updated`).
    void success(bool updated);
    void error();

public slots:
    virtual void checkUpdates() = 0;
};
