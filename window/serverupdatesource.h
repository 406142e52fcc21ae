// The update source of a real launch: the studio's update server.
#pragma once

#include "window/updatesource.h"

class LauncherContext;
class UpdateServer;

class ServerUpdateSource : public UpdateSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerUpdateSource)

public:
    explicit ServerUpdateSource(const LauncherContext &context, QObject *parent = nullptr);
    ~ServerUpdateSource() override;

    // Still owned by this source: callers must not delete it, nor use the pointer once the source
    // is gone.
    UpdateServer *server() const { return updater; }

    QString lastVerdict() const override;
    QDateTime lastCheckTime() const override;

public slots:
    void checkUpdates() override;

private:
    // Created in the constructor as a child of this object, so Qt deletes it.
    UpdateServer *updater = nullptr;
};
