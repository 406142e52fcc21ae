/*
 * Packs the game torrent's bounds into libtorrent's own struct, so that callers need not set each
 * one.
 */
#include "sync/format/torrentlimits.h"

#include <libtorrent/torrent_info.hpp>

libtorrent::load_torrent_limits gameTorrentLimits()
{
    libtorrent::load_torrent_limits limits;
    limits.max_buffer_size = int(maxGameTorrentSize);
    limits.max_decode_depth = torrentDecodeDepth;
    limits.max_decode_tokens = gameTorrentDecodeTokens;
    return limits;
}
