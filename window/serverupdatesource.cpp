/*
 * Answers the launch's update question by handing calls to an UpdateServer, whose signals come
 * back out as this object's own.
 */
#include "window/serverupdatesource.h"

#include "update/updateserver.h"

ServerUpdateSource::ServerUpdateSource(const LauncherContext &context, QObject *parent)
    : UpdateSource(parent)
    , updater(new UpdateServer(context, this))
{
    // Signal to signal, so a listener that knows only UpdateSource still hears the server's
    // outcome.
    connect(updater, &UpdateServer::message, this, &UpdateSource::message);
    connect(updater, &UpdateServer::success, this, &UpdateSource::success);
    connect(updater, &UpdateServer::error, this, &UpdateSource::error);
}

ServerUpdateSource::~ServerUpdateSource() = default;

QString ServerUpdateSource::lastVerdict() const
{
    return updater->lastVerdict();
}

QDateTime ServerUpdateSource::lastCheckTime() const
{
    return updater->lastCheckTime();
}

void ServerUpdateSource::checkUpdates()
{
    updater->checkUpdates();
}
