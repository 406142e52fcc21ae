// Reads the root dictionary of a torrent file without building the torrent:
// the bytes of its "info" dictionary as the file holds them (what the
// info-hashes are taken over) and the members of one other root entry.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

struct TorrentRoot
{
    QByteArray info; // the bencoded "info" dictionary, byte for byte

    // The asked-for root entry: absent, present but not a dictionary, or a
    // dictionary whose string and integer members are listed here.
    enum class Entry { Absent, NotADictionary, Dictionary };
    Entry entry = Entry::Absent;
    QHash<QByteArray, QByteArray> strings;
    QHash<QByteArray, qint64> integers;
    QByteArray entryBytes; // the entry itself, bencoded as the file holds it
};

// Returns an empty string on success, otherwise why the bytes are not the root
// of a torrent file (not bencoded, not a dictionary, no "info" dictionary).
QString readTorrentRoot(const QByteArray &bytes, const char *entryKey, TorrentRoot *root);
