/*
 * Runs the game sync on a TorrentClient: calls go down to it with their arguments unchanged, and
 * its signals come back up as the base class's own. The only state added here is the pointer, so
 * return values are the client's.
 */
#include "window/torrentgamesync.h"

#include "sync/torrentclient.h"

TorrentGameSync::TorrentGameSync(const LauncherContext &context, QObject *parent)
    : GameSync(parent)
    , tc(new TorrentClient(context, this))
{
    // Connected before the constructor returns, so nothing the client emits in answer to a later
    // call is missed.
    connect(tc, &TorrentClient::message, this, &GameSync::message);
    connect(tc, &TorrentClient::progress, this, &GameSync::progress);
    connect(tc, &TorrentClient::success, this, &GameSync::success);
    connect(tc, &TorrentClient::error, this, &GameSync::error);
    connect(tc, &TorrentClient::verified, this, &GameSync::verified);
    connect(tc, &TorrentClient::fetching, this, &GameSync::fetching);
}

TorrentGameSync::~TorrentGameSync() = default;

bool TorrentGameSync::openSession()
{
    return tc->openSession();
}

void TorrentGameSync::closeSession()
{
    tc->closeSession();
}

bool TorrentGameSync::openTorrent(const QString &torrent, const QString &destinationDir)
{
    return tc->openTorrent(torrent, destinationDir);
}

void TorrentGameSync::applySettings()
{
    tc->applySettings();
}

void TorrentGameSync::pauseSeeding()
{
    tc->pauseSeeding();
}

void TorrentGameSync::limitUpload(int kibPerSecond)
{
    tc->limitUpload(kibPerSecond);
}

QString TorrentGameSync::debugReport()
{
    return tc->getDebug();
}

QString TorrentGameSync::supportInfo()
{
    return tc->getSupportInfo();
}

bool TorrentGameSync::startedFromRecord() const
{
    return tc->startedFromRecord();
}

// Being a slot, it can also be connected to a signal, but only a direct call gets the bool back.
bool TorrentGameSync::verifyFiles()
{
    return tc->verifyFiles();
}
