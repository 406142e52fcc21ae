// The limits under which the launcher loads a game torrent, shared by the
// check of a new torrent file and by opening it, so that nothing passes the
// one and fails the other.
#pragma once

#include "sync/torrentcheck.h"

#include <libtorrent/torrent_info.hpp>

inline libtorrent::load_torrent_limits gameTorrentLimits()
{
    libtorrent::load_torrent_limits limits;
    limits.max_buffer_size = int(maxGameTorrentSize);
    return limits;
}
