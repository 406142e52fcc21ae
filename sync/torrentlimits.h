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
    // 8 bytes each, held beside the file while it is parsed. A torrent needs
    // about ten per file (twenty when hybrid), so this still takes 50,000
    // files where libtorrent's default of three million would add 24 MiB.
    limits.max_decode_tokens = 1000000;
    return limits;
}
