// The bounds under which torrent files are decoded, all of them here. A game
// torrent is loaded under one set, shared by the check of a new torrent file
// and by opening it, so that nothing passes the one and fails the other. The
// root dictionary alone is read under another, wider one: the signature's
// reader, which the launcher and the publisher's tool both run.
#pragma once

#include <QtGlobal>

// Declared, not included, so that a caller that only needs the figures sees
// no libtorrent header; the library's own declaration is in torrent_info.hpp.
namespace libtorrent {
struct load_torrent_limits;
}

// The largest game torrent file the launcher loads. A hybrid torrent of a
// 200 GiB game with 1 MiB pieces is about 11 MB (20 bytes of v1 and 32 bytes
// of v2 hash per piece), so this leaves half as much again for the file list.
// Loading holds the file and libtorrent's copy of it at once: twice this on
// top of the running launcher's 45 MiB stays under 100 MiB.
inline constexpr qint64 maxGameTorrentSize = 16 * 1024 * 1024;

// Nesting, as deep as libtorrent itself allows in a torrent file: deep enough
// for any real torrent, bounded for hostile input.
inline constexpr int torrentDecodeDepth = 100;

// 8 bytes each, held beside the file while it is parsed. A torrent needs
// about ten per file (twenty when hybrid), so this still takes 50,000 files
// where libtorrent's default of three million would add 24 MiB.
inline constexpr int gameTorrentDecodeTokens = 1000000;

// libtorrent's own default, for reading the root dictionary alone: no torrent
// is built from it, and the publisher's tool reads it from whatever torrent it
// is given to sign or check.
inline constexpr int torrentRootDecodeTokens = 3000000;

// The figures above as libtorrent takes them for loading a game torrent.
libtorrent::load_torrent_limits gameTorrentLimits();
