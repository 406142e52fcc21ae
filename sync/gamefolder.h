// The game's folder holds the release's tree and nothing in its place.
// libtorrent writes through any symbolic link it finds where the torrent has a
// file or a folder, and it cannot make a link the release declares while a
// file of an older release still stands there ("File exists", for ever).
#pragma once

#include <string>

namespace libtorrent {
class file_storage;
} // namespace libtorrent

class GameFolder
{
public:
    // Clears, below savePath, what stands where the torrent puts its files:
    // a link where the release has a file or a folder; a file, or a link with
    // another target, where it has a link; a file where it has a folder; an
    // empty folder where it has a file or a link. A folder with anything in it
    // stays: it may hold the player's own files, and libtorrent's failure
    // names it. Nothing is followed, nothing the torrent does not name is
    // touched, and savePath and its parents are not looked at (players move
    // their data directory by a link). Returns how many entries it removed.
    static int prepare(const libtorrent::file_storage &files, const std::string &savePath);
};
