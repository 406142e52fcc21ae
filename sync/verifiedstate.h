// The record of what the launcher last verified: libtorrent's resume data
// for the game torrent plus what the file system said about each of its
// files at that moment. A start trusts the record only for files whose
// facts are unchanged; every other file's pieces are checked again.
#pragma once

#include <QString>

namespace libtorrent {
struct add_torrent_params;
class torrent_info;
} // namespace libtorrent

namespace VerifiedState {

// The record kept beside a torrent file: "game.torrent" -> "game.verified".
QString recordPath(const QString &torrentFile);

// Writes the record of the torrent whose resume data is given, its files
// living under saveDir, atomically: a reader sees the old record or the new
// one, never a part. Returns false (with a log line) when it cannot.
bool write(const QString &torrentFile, const QString &saveDir, const libtorrent::torrent_info &info,
           const libtorrent::add_torrent_params &resume);

// Fills params from the record when it belongs to this torrent and data
// directory, with the pieces of every file whose facts changed taken out of
// what is trusted. Returns false, leaving params alone, when there is no
// usable record (the reason is logged); the caller then checks everything.
bool read(const QString &torrentFile, const QString &saveDir, const libtorrent::torrent_info &info,
          libtorrent::add_torrent_params &params);

// The data moved from one directory to another by a rename, which keeps
// every file's facts: the record now names the new directory.
bool follow(const QString &torrentFile, const QString &fromDir, const QString &toDir);

// Forgets the record, so that the next start checks everything.
void discard(const QString &torrentFile);

} // namespace VerifiedState
