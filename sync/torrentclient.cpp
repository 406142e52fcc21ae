#include "sync/torrentclient.h"

#include <libtorrent/session.hpp>

TorrentClient::TorrentClient(QObject *parent)
    : QObject(parent)
{
}

TorrentClient::~TorrentClient()
{
    closeSession();
}

bool TorrentClient::openSession()
{
    return false;
}

void TorrentClient::closeSession()
{
    session.reset();
}

void TorrentClient::applySettings() {}

bool TorrentClient::openTorrent(const QString &, const QString &)
{
    return false;
}

void TorrentClient::pauseSeeding() {}

void TorrentClient::resumeSeeding() {}

QString TorrentClient::getDebug()
{
    return {};
}

void TorrentClient::timerEvent(QTimerEvent *) {}

void TorrentClient::timerLog() {}

void TorrentClient::timerSync() {}

QString formatSize(qint64 size)
{
    return QString::number(size);
}
