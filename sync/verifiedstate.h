// The record of what the launcher last verified: libtorrent's resume data
// for the game torrent plus what the file system said about each of its
// files at that moment. A start trusts the record only for files whose
// facts are unchanged; every other file's pieces are checked again.
#pragma once

#include <QByteArray>
#include <QString>

#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace libtorrent {
struct add_torrent_params;
class torrent_info;
} // namespace libtorrent

namespace VerifiedState {

// What the file system says about one file. Any change of content moves the
// change time, even a write that put the modification time back; a file
// replaced by another has another inode.
struct FileFacts
{
    std::int64_t size = -1; // -1: missing, or not a regular file
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::int64_t inode = 0;
    std::int64_t device = 0;

    bool operator==(const FileFacts &other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs &&
               inode == other.inode && device == other.device;
    }
    bool operator!=(const FileFacts &other) const { return !(*this == other); }
};

// One entry per file of the torrent, in the torrent's file order.
using Facts = std::vector<FileFacts>;
using Vouched = std::vector<std::optional<FileFacts>>;

// The facts of every file of the torrent under saveDir, links not followed;
// pad files keep empty facts.
Facts factsOfFiles(const libtorrent::torrent_info &info, const QString &saveDir);

// Which files the record may vouch for, and with which facts. A file's facts
// are those it had when its content was last known good: when the record
// trusted it at the start, when the check found it complete and nothing had
// touched it since before the check, or when its last piece arrived. A file
// that changed since is recorded with the facts it was vouched for, so the
// next start sees the change and checks its pieces again.
class FileTrust
{
public:
    // A torrent is opened: before holds every file's facts from before the
    // check, trusted the facts of the files the record vouched for.
    void start(Facts before, Vouched trusted = {});
    // libtorrent's check of the files is over; completions after it were
    // downloaded (or read again) in this session.
    void checked() { afterCheck = true; }
    bool isChecked() const { return afterCheck; }
    void fileCompleted(int file);

    // The facts to record beside resume, whose pieces are on disk; now holds
    // the files' facts at this moment.
    Facts factsToRecord(const libtorrent::torrent_info &info,
                        const libtorrent::add_torrent_params &resume, const Facts &now);

private:
    Facts before;
    Vouched vouched;
    std::vector<bool> completedLive;
    bool afterCheck = false;
};

// The record kept beside a torrent file: "game.torrent" -> "game.verified".
QString recordPath(const QString &torrentFile);

// Writes the record of the torrent whose resume data is given, its files
// living under saveDir with the facts given (factsToRecord), atomically: a
// reader sees the old record or the new one, never a part. Returns false
// (with a log line) when it cannot.
bool write(const QString &torrentFile, const QString &saveDir, const libtorrent::torrent_info &info,
           const libtorrent::add_torrent_params &resume, const Facts &facts);

// Fills params from the record when it belongs to this torrent and data
// directory, with the pieces of every file whose facts changed taken out of
// what is trusted: read again where the file still holds them, fetched where
// it is missing or too short to. Returns false, leaving params alone, when
// there is no usable record (the reason is logged); the caller then checks
// everything. *trusted receives the recorded facts of every file the record
// still vouches for, *seen every file's facts as found.
bool read(const QString &torrentFile, const QString &saveDir, const libtorrent::torrent_info &info,
          libtorrent::add_torrent_params &params, Vouched *trusted = nullptr,
          Facts *seen = nullptr);

// What the update's step before the check did to the data, for the record
// of the release before to speak for the files it left alone.
struct Carried
{
    // The torrent of the release the data was at, which the record was
    // written for; null when there is none.
    std::shared_ptr<const libtorrent::torrent_info> previous;
    // A file of the old release renamed whole into a path of the new one:
    // the facts it had at the old path just before and at the new one just
    // after (a rename moves the change time).
    struct Renamed
    {
        int file = -1;         // in the new torrent
        int previousFile = -1; // in the previous torrent
        FileFacts before;
        FileFacts after;
    };
    std::vector<Renamed> renamed;
    // Paths inside the torrent whose bytes the step wrote (patched, rebuilt,
    // copied): the check reads them, whatever their facts say.
    QStringList written;
};

// After an update: fills params for the new torrent from the record of the
// previous one (carried.previous, same data directory). A file whose v2 root
// and size are those of a file the record still vouches for, at the same
// path or renamed whole into it, has its pieces as had without a read, as
// long as no piece of it holds bytes of another file; every other file is
// read again where it is there and fetched where it is not. Both torrents
// need v2 roots. Returns false, leaving params alone, when the record cannot
// speak for the new torrent (the reason is logged). *trusted and *seen as for
// read().
bool readAcross(const QString &torrentFile, const QString &saveDir,
                const libtorrent::torrent_info &info, const Carried &carried,
                libtorrent::add_torrent_params &params, Vouched *trusted = nullptr,
                Facts *seen = nullptr);

// What a record says of the data it was written for, whichever torrent is
// beside it now: the best info-hash of that torrent, the data directory and
// each file's facts in that torrent's file order. False when there is no
// usable record.
struct Recorded
{
    QByteArray infoHash; // 20 bytes
    QString saveDir;
    Facts facts;
};
bool recorded(const QString &torrentFile, Recorded *out);

// The facts of one file, links not followed.
FileFacts factsOfFile(const QString &path);

// The data moved from one directory to another by a rename, which keeps
// every file's facts: the record now names the new directory.
bool follow(const QString &torrentFile, const QString &fromDir, const QString &toDir);

// Forgets the record, so that the next start checks everything.
void discard(const QString &torrentFile);

} // namespace VerifiedState
