#include "update/updateserver.h"

#include "app/paths.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

UpdateServer::UpdateServer(QObject *parent)
    : QObject(parent)
    , gameSettings(getGameSettings())
    , manager(new QNetworkAccessManager(this))
{
    connect(manager, &QNetworkAccessManager::finished, this, &UpdateServer::requestFinished);
}

QString UpdateServer::calculateMD5(const QString &)
{
    return {};
}

void UpdateServer::checkUpdates() {}

void UpdateServer::requestFinished(QNetworkReply *) {}
