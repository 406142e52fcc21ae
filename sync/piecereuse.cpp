/*
 * Finds data of a new torrent release in files already on the disk and puts it where that release
 * wants it, so that less has to be fetched. Reuse::run() maps pieces to files, moves whole files,
 * drops what has not changed, searches the remaining old data with a rolling sum, and then writes.
 * The steps hand their results on through tables indexed by piece or by file, so their order is
 * fixed. The sum only suggests a match; the piece hash decides before anything is written.
 * PieceReuseTask runs all this on a worker thread, after patches are applied, and queues the
 * result to the receiver.
 */
#include "sync/piecereuse.h"

#include "app/launchercontext.h"
#include "app/logging.h"
#include "sync/filedescriptor.h"
#include "sync/format/piecesums.h"
#include "sync/format/torrentlimits.h"
#include "sync/patchapply.h"
#include "update/releasegate.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace PieceReuse {

namespace {

// Ends the name of a file being built beside its target, in the same folder, so that the last step
// is a plain rename. scan() passes over such names, or the remains of an interrupted run would be
// searched as old data.
constexpr char rebuildSuffix[] = ".velto-reuse";
constexpr std::int64_t copyChunk = 4 * 1024 * 1024;
// Reading more than this many bytes of old data for each byte that could be
// found does not pay: the swarm is faster.
constexpr std::int64_t scanRatioLimit = 1024;
// Room left on the disk beside a file rebuilt there.
constexpr std::int64_t spaceMargin = 64 * 1024 * 1024;
// The top 20 bits of a 32-bit sum choose the bit, so the map has 2^20 bits: 16384 words of 64
// bits, or 128 KiB.
constexpr int bitmapBits = 20;

// Where the data of one piece lies in the new release. The length leaves out padding: the last
// piece of a 10 MiB file with 4 MiB pieces has offset 8 MiB and length 2 MiB, even if padding
// fills the piece up.
struct Spot
{
    int file = -1; // -1: the piece spans files, it is not looked for
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// Where the bytes of a piece were found on the disk. A source of -1 means not found, or not looked
// for.
struct Found
{
    int source = -1; // into the source list
    std::int64_t offset = 0;
    // The bytes lie in the right file at the right offset already, so write() has nothing to do
    // for this piece.
    bool atPlace = false;
};

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Uses lstat, so a symbolic link gives -1, just as a folder or a missing file does. An empty file
// gives 0, which is why a test for existence has to be ">= 0".
std::int64_t regularSize(const QString &path)
{
    struct stat status
    {
    };
    if (::lstat(native(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

// Reads exactly the size asked for, going on after short reads and interrupts. The end of the file
// counts as failure, so callers must ask only for bytes that are there or be ready for false.
bool readAt(int fd, char *data, std::int64_t size, std::int64_t offset)
{
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The counterpart of readAt(): a short write is continued from where it ended, and true means that
// all bytes were taken. They are on the disk only after an fsync.
bool writeAt(int fd, const char *data, std::int64_t size, std::int64_t offset)
{
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// A copy is renamed into place only once its bytes are on the disk: after a
// power cut the game file must be the old one or the whole new one.
bool syncToDisk(const QString &path)
{
    // fsync flushes the file, not just what this descriptor wrote, so one opened for reading after
    // the copy is finished will do.
    const FileDescriptor fd(::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The v1 hash of a piece: its bytes and the padding that follows them.
lt::sha1_hash pieceHash(const char *data, std::int64_t length, int pieceSize)
{
    lt::hasher hash(data, int(length));
    if (pieceSize > length) {
        // Made once and shared by all calls. A 4 MiB piece with 1 MiB of data takes 3 MiB of these
        // zeros in one update; only padding above 16 MiB needs another round.
        static const std::vector<char> zeros(std::size_t(16 * 1024 * 1024), '\0');
        std::int64_t left = pieceSize - length;
        while (left > 0) {
            const std::int64_t n = std::min<std::int64_t>(left, std::int64_t(zeros.size()));
            hash.update(zeros.data(), int(n));
            left -= n;
        }
    }
    return hash.final();
}

// One pass over one data directory. The object keeps references to most of its arguments, so they
// must outlive it, and its tables and totals are filled as it goes, so run() is meant to be called
// once.
class Reuse
{
public:
    Reuse(const lt::torrent_info &nextTorrent, const std::vector<std::uint32_t> &pieceSums,
          const lt::torrent_info *previousTorrent, const QString &dir,
          const std::atomic<bool> &stopFlag, std::int64_t limitMs, const QStringList &patchedFiles)
        : next(nextTorrent)
        , files(nextTorrent.files())
        , sums(pieceSums)
        , previous(previousTorrent)
        , saveDir(dir)
        , stop(stopFlag)
        , scanLimitMs(limitMs)
        , patched(patchedFiles)
    {
    }

    Outcome run();

private:
    // The result is also the key of fileOfPath, which scan() looks up with paths from a directory
    // walk. Both have to begin with the same saveDir text, or a file of the release would pass for
    // an unknown one.
    QString pathOf(int file) const
    {
        return saveDir + QLatin1Char('/') +
               QString::fromStdString(files.file_path(lt::file_index_t(file)));
    }
    // Padding, empty files and symbolic links have no bytes of their own to look for.
    bool usable(int file) const
    {
        const lt::file_index_t index(file);
        return !files.pad_file_at(index) && files.file_size(index) > 0 &&
               !(files.file_flags(index) & lt::file_storage::flag_symlink);
    }
    bool inside(const QString &path) const;
    void layOut();
    void renameWhole();
    void markUnchanged();
    void scan();
    void scanSource(int source);
    void matchTails();
    bool confirm(int piece, int source, std::int64_t offset, std::vector<char> *bytes);
    void write();
    bool rebuild(int file, const std::vector<int> &pieces);
    bool writeInto(int file, const std::vector<int> &pieces);

    const lt::torrent_info &next;
    const lt::file_storage &files;
    const std::vector<std::uint32_t> &sums;
    // May be null. Then nothing is renamed whole and no piece counts as unchanged.
    const lt::torrent_info *previous;
    const QString saveDir;
    const std::atomic<bool> &stop;
    const std::int64_t scanLimitMs;
    const QStringList &patched;
    // Set first in run(), since inside() compares against it.
    QString canonicalSaveDir;

    std::vector<Spot> spots;
    std::vector<char> needed;     // by piece: looked for
    std::vector<char> settled;    // by file: renamed whole, or the same file as before
    std::vector<Found> found;     // by piece
    std::vector<QString> sources; // files read from
    // Paths of the new release to its file indexes, without the padding. A path on the disk that
    // is not in here belongs to no file of the new release.
    std::map<QString, int> fileOfPath;

    // Needed whole pieces by sum, and a bitmap of the sums' high bits that
    // answers most offsets without a search.
    std::vector<std::pair<std::uint32_t, int>> bySum;
    std::vector<std::uint64_t> bitmap;
    // Counted over all sources together, not for each file anew.
    std::int64_t falseHits = 0;
    std::int64_t falseHitLimit = 0;
    // Started once before the first source, so the time limit holds for the whole search.
    QElapsedTimer clock;

    Outcome outcome;
};

bool Reuse::inside(const QString &path) const
{
    // A link planted where the release has a folder would take the writes
    // out of the data directory; the check clears such links only later.
    // Folders still to be made are made below the nearest one there is.
    QString parent = QFileInfo(path).absolutePath();
    while (!QFileInfo::exists(parent) && parent.size() > canonicalSaveDir.size() &&
           parent.contains(QLatin1Char('/')))
        parent = QFileInfo(parent).absolutePath();
    // Links are resolved here, so a folder that leads elsewhere shows its real place. Nothing
    // resolvable gives an empty string, which is refused.
    const QString real = QFileInfo(parent).canonicalFilePath();
    // The slash matters: with a data directory of /data/game, the folder /data/game2 begins with
    // the same text but is not inside it.
    return !real.isEmpty() &&
           (real == canonicalSaveDir || real.startsWith(canonicalSaveDir + QLatin1Char('/')));
}

// Fills spots and fileOfPath, which the later steps index into. With 4 MiB pieces, a 10 MiB file
// that begins on a piece boundary and is padded to the next one gets three spots, at offsets 0, 4
// and 8 MiB with lengths 4, 4 and 2 MiB.
void Reuse::layOut()
{
    const int pieces = next.num_pieces();
    spots.assign(std::size_t(pieces), Spot());
    for (int p = 0; p < pieces; ++p) {
        const lt::piece_index_t index(p);
        int file = -1;
        Spot spot;
        bool single = true;
        for (const lt::file_slice &slice : files.map_block(index, 0, next.piece_size(index))) {
            if (files.pad_file_at(slice.file_index) || slice.size == 0)
                continue;
            // A second slice with real data means that the piece spans files. The spot then holds
            // the last slice only and is thrown away below.
            if (file >= 0)
                single = false;
            file = static_cast<int>(slice.file_index);
            spot.offset = slice.offset;
            spot.length = slice.size;
        }
        if (single && file >= 0 && usable(file)) {
            spot.file = file;
            spots[std::size_t(p)] = spot;
        }
    }
    for (const lt::file_index_t index : files.file_range()) {
        if (!files.pad_file_at(index))
            fileOfPath[pathOf(static_cast<int>(index))] = static_cast<int>(index);
    }
}

// A file of the new release missing from the disk whose root hash an old
// file of the same size had: the old file is the new one under another name.
void Reuse::renameWhole()
{
    // Sized before any early return, because markUnchanged() and scan() index it even when nothing
    // can be renamed.
    settled.assign(std::size_t(files.num_files()), 0);
    // A patched file is the new release's already, checked against its
    // listed digest: searching it finds it in place and costs a read of it.
    for (const lt::file_index_t index : files.file_range()) {
        if (patched.contains(QString::fromStdString(files.file_path(index))))
            settled[std::size_t(static_cast<int>(index))] = 1;
    }
    // Only v2 torrents have a root hash for each file, and without one on both sides there is
    // nothing to compare.
    if (!previous || !next.info_hashes().has_v2() || !previous->info_hashes().has_v2())
        return;
    const lt::file_storage &old = previous->files();
    // A multimap, since several old files can have the same content. If one of them is gone from
    // the disk, the next is tried.
    std::multimap<lt::sha256_hash, int> oldByRoot;
    for (const lt::file_index_t index : old.file_range()) {
        if (!old.pad_file_at(index) && old.file_size(index) > 0 && !old.root(index).is_all_zeros())
            oldByRoot.emplace(old.root(index), static_cast<int>(index));
    }
    for (const lt::file_index_t index : files.file_range()) {
        const int file = static_cast<int>(index);
        if (!usable(file) || files.root(index).is_all_zeros())
            continue;
        const QString target = pathOf(file);
        // Only a target that is not there yet is filled. A file that exists is left to the piece
        // search, whatever it holds.
        if (regularSize(target) >= 0 || QFileInfo(target).isSymLink() || !inside(target))
            continue;
        const auto [from, to] = oldByRoot.equal_range(files.root(index));
        for (auto it = from; it != to; ++it) {
            const QString source =
                saveDir + QLatin1Char('/') +
                QString::fromStdString(old.file_path(lt::file_index_t(it->second)));
            // The content is not read here; the size is all that is tested. A source already
            // renamed for an earlier file gives -1 and is passed over too.
            if (regularSize(source) != files.file_size(index))
                continue;
            // A file the release still has under its old name stays there.
            const bool keep = fileOfPath.count(source) != 0;
            // Taken before the move, since the old path may name nothing afterwards.
            const VerifiedState::FileFacts before = VerifiedState::factsOfFile(source);
            bool moved = QDir().mkpath(QFileInfo(target).absolutePath());
            if (moved && keep) {
                // QFile::copy does not overwrite, so a copy left by an earlier run would make this
                // one fail.
                QFile::remove(target + QLatin1String(rebuildSuffix));
                moved = QFile::copy(source, target + QLatin1String(rebuildSuffix)) &&
                        syncToDisk(target + QLatin1String(rebuildSuffix)) &&
                        QFile::rename(target + QLatin1String(rebuildSuffix), target);
            } else if (moved) {
                moved = ::rename(native(source).constData(), native(target).constData()) == 0;
            }
            if (!moved) {
                qCWarning(lcSync) << "PieceReuse::renameWhole(): unable to move" << source << "to"
                                  << target << errnoText();
                continue;
            }
            if (keep) {
                // A copy is a new file with an inode of its own, so the record of the old one
                // cannot stand for it.
                outcome.written.push_back(file);
            } else {
                // Its bytes did not move: the record of the old file still
                // speaks for them, if nothing else touched it.
                const VerifiedState::FileFacts after = VerifiedState::factsOfFile(target);
                // The same inode, device, size and modification time before and after mean that
                // the rename was all that happened. Any difference puts the file among the written
                // ones.
                if (after.inode == before.inode && after.device == before.device &&
                    after.size == before.size && after.mtimeNs == before.mtimeNs)
                    outcome.renamed.push_back({file, it->second, before, after});
                else
                    outcome.written.push_back(file);
            }
            // From here on the pieces of this file are not looked for, and scan() does not read it
            // as a source.
            settled[std::size_t(file)] = 1;
            ++outcome.wholeFiles;
            outcome.reusedBytes += files.file_size(index);
            break;
        }
    }
}

// What the old release had at the same place need not be looked for: a file
// of the same path and root, a piece of the same hash at the same index of
// the same file. The check confirms it like everything else.
void Reuse::markUnchanged()
{
    // Runs after renameWhole(), whose settled flags it reads. Each piece with a spot in an
    // unsettled file starts as needed and is cleared only when the old release proves to have had
    // the same data there.
    needed.assign(spots.size(), 0);
    std::map<std::string, int> oldFiles;
    if (previous) {
        for (const lt::file_index_t index : previous->files().file_range())
            oldFiles[previous->files().file_path(index)] = static_cast<int>(index);
    }
    for (std::size_t p = 0; p < spots.size(); ++p) {
        const Spot &spot = spots[p];
        if (spot.file < 0 || settled[std::size_t(spot.file)])
            continue;
        needed[p] = 1;
        const lt::file_index_t file(spot.file);
        const auto old = oldFiles.find(files.file_path(file));
        if (!previous || old == oldFiles.end())
            continue;
        const lt::file_storage &oldStorage = previous->files();
        const lt::file_index_t oldFile(old->second);
        // Equal roots and sizes mean equal content, so all pieces of the file drop out, even if
        // the piece lengths of the two torrents differ.
        if (next.info_hashes().has_v2() && previous->info_hashes().has_v2() &&
            !files.root(file).is_all_zeros() && files.root(file) == oldStorage.root(oldFile) &&
            files.file_size(file) == oldStorage.file_size(oldFile)) {
            needed[p] = 0;
            continue;
        }
        // Piece hashes can be compared only if both torrents cut their data the same way, and only
        // where the old file was long enough to cover the whole spot.
        if (previous->piece_length() != next.piece_length() ||
            spot.offset + spot.length > oldStorage.file_size(oldFile))
            continue;
        // A start of 0 means that a piece begins exactly at this offset of the file. With 4 MiB
        // pieces and a spot at 8 MiB, an old file that begins 20 MiB into its torrent gives piece
        // 7, start 0. One that begins at 21 MiB gives start 1 MiB, and the hashes cover different
        // bytes.
        const lt::peer_request at = oldStorage.map_file(oldFile, spot.offset, 0);
        const lt::peer_request mine = files.map_file(file, spot.offset, 0);
        if (at.start == 0 && mine.start == 0 && at.piece < previous->end_piece() &&
            previous->piece_size(at.piece) == next.piece_size(lt::piece_index_t(int(p))) &&
            previous->hash_for_piece(at.piece) == next.hash_for_piece(lt::piece_index_t(int(p))))
            needed[p] = 0;
    }
}

// Opens and reads the source afresh on each call, so it judges what is on the disk now and not
// what the scan saw. On true, bytes holds exactly the data of the piece without padding, ready to
// be written; on false its content means nothing.
bool Reuse::confirm(int piece, int source, std::int64_t offset, std::vector<char> *bytes)
{
    const Spot &spot = spots[std::size_t(piece)];
    const QByteArray path = native(sources[std::size_t(source)]);
    const FileDescriptor fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    bytes->resize(std::size_t(spot.length));
    const lt::piece_index_t index(piece);
    return fd.get() >= 0 && readAt(fd.get(), bytes->data(), spot.length, offset) &&
           pieceHash(bytes->data(), spot.length, next.piece_size(index)) ==
               next.hash_for_piece(index);
}

// Slides a window of one piece length over the file, byte by byte. Each offset goes through tests
// of rising cost: the bitmap, a binary search for the sum, then the piece hash. x is the window's
// offset in the file, base that of the first buffered byte, and have the number of bytes buffered.
void Reuse::scanSource(int source)
{
    const std::int64_t window = next.piece_length();
    const QString path = sources[std::size_t(source)];
    const FileDescriptor fd(::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || status.st_size < window)
        return;
    const std::int64_t size = status.st_size;
    const auto sourceFile = fileOfPath.find(path);
    const int asFile = sourceFile == fileOfPath.end() ? -1 : sourceFile->second;
    // At least one window is read each time, however long the pieces are. With 1 MiB pieces the
    // chunk is 4 MiB and the buffer 5 MiB.
    const std::int64_t chunk = std::max<std::int64_t>(window, copyChunk);
    std::vector<char> buffer(std::size_t(window + chunk));
    std::int64_t base = 0;
    std::int64_t have = std::min<std::int64_t>(size, window + chunk);
    if (!readAt(fd.get(), buffer.data(), have, 0))
        return;
    outcome.scannedBytes += have;
    const std::uint64_t factor = piecesums::outFactor(window);
    std::uint64_t hash = piecesums::hashOf(buffer.data(), window);
    // Read as unsigned, so that a byte of 0x80 or more enters the sum as 128 to 255 and not as a
    // negative number.
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.data());
    std::int64_t x = 0;
    for (;;) {
        const std::uint32_t sum = piecesums::sumOf(hash);
        // A sum of 0xABCDE123 gives bit 0xABCDE, or 703710, which is bit 30 of word 10995. A clear
        // bit proves that no wanted piece has this sum; a set one only says that it may.
        const std::uint32_t bit = sum >> (32 - bitmapBits);
        if (bitmap[bit / 64] & (std::uint64_t(1) << (bit % 64))) {
            // Piece numbers start at 0, so a pair with -1 sorts before every entry of the same sum
            // and the search lands on the first of them.
            auto it = std::lower_bound(bySum.begin(), bySum.end(), std::make_pair(sum, -1));
            bool hashed = false;
            lt::sha1_hash digest;
            bool matched = false;
            for (; it != bySum.end() && it->first == sum; ++it) {
                const int piece = it->second;
                // The first place found for a piece is kept.
                if (found[std::size_t(piece)].source >= 0)
                    continue;
                // One digest serves all candidates at this offset: bySum holds only pieces that
                // fill the whole window, so they are hashed over the same bytes and without
                // padding.
                if (!hashed) {
                    digest = pieceHash(buffer.data() + (x - base), window,
                                       next.piece_size(lt::piece_index_t(piece)));
                    hashed = true;
                }
                if (digest != next.hash_for_piece(lt::piece_index_t(piece)))
                    continue;
                const Spot &spot = spots[std::size_t(piece)];
                found[std::size_t(piece)] = {source, x, asFile == spot.file && x == spot.offset};
                matched = true;
            }
            // A hit is false if the hash was worked out and fitted no piece. Each costs a hash
            // over a whole window, so data that keeps producing them would make the search crawl.
            if (hashed && !matched && ++falseHits > falseHitLimit) {
                outcome.scanCut = true;
                qCWarning(lcSync) << "PieceReuse::scanSource(): too many false hits, stopped at"
                                  << path << x;
                return;
            }
        }
        if (x + window >= size)
            break;
        // The window has reached the end of the buffer, and the byte to roll in next is not there
        // yet. With 1 MiB pieces this first happens at x = 4 MiB: the last 1 MiB moves to the
        // front, base becomes 4 MiB, and reading goes on at 5 MiB.
        if (x + window - base >= have) {
            // Keep the window, read on behind it.
            const std::int64_t keep = have - (x - base);
            std::memmove(buffer.data(), buffer.data() + (x - base), std::size_t(keep));
            base = x;
            const std::int64_t more = std::min<std::int64_t>(chunk, size - (base + keep));
            if (more <= 0 || !readAt(fd.get(), buffer.data() + keep, more, base + keep))
                break;
            have = keep + more;
            outcome.scannedBytes += more;
            // Looked at once for each chunk read, which keeps the clock out of the loop over the
            // bytes.
            if (stop || clock.elapsed() > scanLimitMs) {
                outcome.scanCut = true;
                qCWarning(lcSync) << "PieceReuse::scanSource(): out of time, stopped at" << path
                                  << x;
                return;
            }
        }
        const unsigned char out = bytes[x - base];
        const unsigned char in = bytes[x + window - base];
        // Takes out the oldest byte, shifts the rest up and adds the new one. In decimal, with a
        // window of three digits, 123 becomes 234 as (123 - 1 * 100) * 10 + 4. The arithmetic is
        // unsigned and wraps, which leaves the result consistent.
        hash = (hash - out * factor) * piecesums::rollBase + in;
        ++x;
    }
}

// The last piece of a file is shorter than the window: it is looked for
// right after where the piece before it was found.
void Reuse::matchTails()
{
    std::vector<char> bytes;
    for (std::size_t p = 1; p < spots.size(); ++p) {
        const Spot &spot = spots[p];
        const Found &before = found[p - 1];
        // The piece before must have been found by the scan and belong to the same file. One that
        // markUnchanged() ruled out has no source, so it gives no place to look.
        if (!needed[p] || found[p].source >= 0 || spot.length == next.piece_length() ||
            before.source < 0 || spots[p - 1].file != spot.file)
            continue;
        // If the piece before was found at 104 MiB of some source and pieces are 4 MiB long, the
        // tail is tried at 108 MiB. Should the source end too early, the read in confirm() fails
        // and the piece stays unfound.
        const std::int64_t offset = before.offset + next.piece_length();
        if (confirm(int(p), before.source, offset, &bytes)) {
            const auto sourceFile = fileOfPath.find(sources[std::size_t(before.source)]);
            found[p] = {before.source, offset,
                        sourceFile != fileOfPath.end() && sourceFile->second == spot.file &&
                            offset == spot.offset};
        }
    }
}

void Reuse::scan()
{
    // Filled before any early return, as write() goes through it even when the search is skipped.
    found.assign(spots.size(), Found());
    // Without usable update hints sums is empty, and the search ends here. Files renamed whole
    // before this still count.
    if (sums.size() != spots.size()) {
        outcome.skipped = QStringLiteral("no piece sums");
        return;
    }
    std::int64_t neededBytes = 0;
    for (std::size_t p = 0; p < spots.size(); ++p) {
        // Only pieces as long as the window can be met by it. Shorter ones are left to
        // matchTails().
        if (needed[p] && spots[p].length == next.piece_length()) {
            bySum.emplace_back(sums[p], int(p));
            neededBytes += spots[p].length;
        }
    }
    if (bySum.empty()) {
        outcome.skipped = QStringLiteral("nothing to look for");
        return;
    }
    std::sort(bySum.begin(), bySum.end());
    bitmap.assign(std::size_t(1) << (bitmapBits - 6), 0);
    for (const auto &[sum, piece] : bySum) {
        const std::uint32_t bit = sum >> (32 - bitmapBits);
        bitmap[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
    // The allowance grows with the number of pieces looked for: 1000 of them allow 1024 + 16000 =
    // 17024 false hits.
    falseHitLimit = 1024 + 16 * std::int64_t(bySum.size());

    // Every file under the release's folder but those known to be as they
    // were: files of the release and files it no longer has.
    std::vector<char> wanted(std::size_t(files.num_files()), 0);
    for (std::size_t p = 0; p < spots.size(); ++p) {
        if (needed[p])
            wanted[std::size_t(spots[p].file)] = 1;
    }
    std::int64_t scanBytes = 0;
    const QString root = saveDir + QLatin1Char('/') + QString::fromStdString(files.name());
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(rebuildSuffix)))
            continue;
        const auto file = fileOfPath.find(path);
        // A file of the release is read only if some piece of it is needed; one without such
        // pieces is taken to be as it was. Files unknown to the release are read if they are long
        // enough.
        if (file != fileOfPath.end() &&
            (settled[std::size_t(file->second)] || !wanted[std::size_t(file->second)]))
            continue;
        const std::int64_t size = regularSize(path);
        if (size < next.piece_length())
            continue;
        sources.push_back(path);
        scanBytes += size;
    }
    if (sources.empty()) {
        outcome.skipped = QStringLiteral("no old data to look in");
        return;
    }
    // With 10 MiB needed, just over 10 GiB of old data is already too much. The division rounds
    // down, so the limit itself still passes.
    if (scanBytes / scanRatioLimit > neededBytes) {
        outcome.skipped =
            QStringLiteral("%1 bytes to read for %2 bytes at most").arg(scanBytes).arg(neededBytes);
        sources.clear();
        return;
    }
    clock.start();
    // A search cut short keeps what it has found, and matchTails() still works from that.
    for (std::size_t s = 0; s < sources.size() && !outcome.scanCut && !stop; ++s)
        scanSource(int(s));
    matchTails();
}

// Builds the new content in a second file and leaves the target untouched, since other files may
// still take pieces from it. On true the copy is complete and flushed, and write() has to rename
// or remove it; on false it is already gone.
bool Reuse::rebuild(int file, const std::vector<int> &pieces)
{
    const QString target = pathOf(file);
    const QString beside = target + QLatin1String(rebuildSuffix);
    const std::int64_t size = files.file_size(lt::file_index_t(file));
    struct statvfs disk
    {
    };
    // f_bavail counts the blocks an ordinary user may fill, in units of f_frsize. The whole file
    // size is required, because the old and the new file exist side by side for a while.
    if (::statvfs(native(QFileInfo(target).absolutePath()).constData(), &disk) != 0 ||
        std::int64_t(disk.f_bavail) * std::int64_t(disk.f_frsize) < size + spaceMargin) {
        qCWarning(lcSync) << "PieceReuse::rebuild(): no room beside" << target;
        return false;
    }
    const FileDescriptor in(::open(native(target).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    FileDescriptor out(::open(native(beside).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Setting the final size first lets pieces be written in any order. What neither the old
    // content nor a piece covers reads as zeros.
    bool ok = in.get() >= 0 && out.get() >= 0 && ::ftruncate(out.get(), size) == 0;
    struct stat status
    {
    };
    ok = ok && ::fstat(in.get(), &status) == 0 && ::fchmod(out.get(), status.st_mode & 07777) == 0;
    // What the file holds now stays where it is, right or not; the check
    // tells which is which.
    std::vector<char> buffer(static_cast<std::size_t>(copyChunk));
    // The new file may be shorter or longer than the old one, so only the part they share is
    // copied.
    const std::int64_t keep = std::min<std::int64_t>(size, status.st_size);
    for (std::int64_t at = 0; ok && at < keep && !stop; at += copyChunk) {
        const std::int64_t n = std::min(copyChunk, keep - at);
        ok = readAt(in.get(), buffer.data(), n, at) && writeAt(out.get(), buffer.data(), n, at);
    }
    for (const int piece : pieces) {
        if (!ok || stop)
            break;
        const Found &from = found[std::size_t(piece)];
        const Spot &spot = spots[std::size_t(piece)];
        // Read and judged again: only bytes that match the hash are written.
        if (confirm(piece, from.source, from.offset, &buffer))
            ok = writeAt(out.get(), buffer.data(), spot.length, spot.offset);
    }
    // A stop may have left pieces out, so the copy must not count as finished.
    ok = ok && !stop && ::fsync(out.get()) == 0;
    // close() stands first so that it runs even after a failure. It can also report a write error
    // that showed up late.
    ok = out.close() && ok;
    if (!ok) {
        if (!stop)
            qCWarning(lcSync) << "PieceReuse::rebuild(): unable to rebuild" << target
                              << errnoText();
        ::unlink(native(beside).constData());
    }
    return ok;
}

// Writes straight into the target, which write() allows only for files that no moved piece is read
// from. The file is opened without truncation, so what it already holds between the pieces stays.
bool Reuse::writeInto(int file, const std::vector<int> &pieces)
{
    const QString target = pathOf(file);
    if (!inside(target) || !QDir().mkpath(QFileInfo(target).absolutePath()))
        return false;
    FileDescriptor out(
        ::open(native(target).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat status
    {
    };
    const std::int64_t size = files.file_size(lt::file_index_t(file));
    // The file is only made longer here, never shorter.
    bool ok = out.get() >= 0 && ::fstat(out.get(), &status) == 0 && S_ISREG(status.st_mode) &&
              (status.st_size >= size || ::ftruncate(out.get(), size) == 0);
    std::vector<char> buffer;
    for (const int piece : pieces) {
        if (!ok || stop)
            break;
        const Found &from = found[std::size_t(piece)];
        const Spot &spot = spots[std::size_t(piece)];
        if (confirm(piece, from.source, from.offset, &buffer))
            ok = writeAt(out.get(), buffer.data(), spot.length, spot.offset);
    }
    ok = ok && ::fsync(out.get()) == 0;
    ok = out.close() && ok;
    if (!ok)
        qCWarning(lcSync) << "PieceReuse::writeInto(): unable to write" << target << errnoText();
    return ok;
}

void Reuse::write()
{
    // A file read from is rebuilt beside, and every rebuilt file replaces its
    // old self only once every file has been read from.
    std::map<int, std::vector<int>> byFile;
    // Files of the new release that some moved piece is taken from. They must keep their old
    // content until all reading is done.
    std::set<int> read;
    for (std::size_t p = 0; p < found.size(); ++p) {
        const Found &from = found[p];
        if (from.source < 0)
            continue;
        // A piece already in its place is read from nowhere else.
        if (from.atPlace)
            continue;
        // A source that the new release does not list is never written to, so it needs no such
        // care.
        const auto file = fileOfPath.find(sources[std::size_t(from.source)]);
        if (file != fileOfPath.end())
            read.insert(file->second);
        byFile[spots[p].file].push_back(int(p));
    }
    // Whether or not every write goes through, none of these files is what
    // the old record saw.
    for (const auto &[file, pieces] : byFile)
        outcome.written.push_back(file);
    // Three passes follow. If two files trade a piece, both are read from: each is built beside
    // from the other's old content, and only the last pass swaps them in. Renaming the first at
    // once would take away the bytes that the second needs.
    std::vector<int> rebuilt;
    for (const auto &[file, pieces] : byFile) {
        if (stop)
            return;
        if (read.count(file) == 0 || !inside(pathOf(file)))
            continue;
        if (rebuild(file, pieces))
            rebuilt.push_back(file);
    }
    // Files nobody reads from are written in place. Their sources are still the old ones, since no
    // rebuilt file has been renamed yet.
    for (const auto &[file, pieces] : byFile) {
        if (stop)
            break;
        if (read.count(file) != 0)
            continue;
        if (writeInto(file, pieces)) {
            outcome.pieces += int(pieces.size());
            for (const int piece : pieces)
                outcome.reusedBytes += spots[std::size_t(piece)].length;
        }
    }
    for (const int file : rebuilt) {
        const QString target = pathOf(file);
        // After a stop no further file is replaced, and the copies that are left are removed.
        if (stop || ::rename(native(target + QLatin1String(rebuildSuffix)).constData(),
                             native(target).constData()) != 0) {
            ::unlink(native(target + QLatin1String(rebuildSuffix)).constData());
            continue;
        }
        const std::vector<int> &pieces = byFile[file];
        outcome.pieces += int(pieces.size());
        for (const int piece : pieces)
            outcome.reusedBytes += spots[std::size_t(piece)].length;
        // The rename is an entry in the folder, so the folder has to be flushed as well for it to
        // outlast a power cut.
        const FileDescriptor dir(::open(native(QFileInfo(target).absolutePath()).constData(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            ::fsync(dir.get());
    }
}

Outcome Reuse::run()
{
    canonicalSaveDir = QFileInfo(saveDir).canonicalFilePath();
    if (canonicalSaveDir.isEmpty()) {
        outcome.skipped = QStringLiteral("no data directory");
        return outcome;
    }
    // Every found piece is judged by its v1 hash, so a torrent with v2 hashes alone cannot be
    // served.
    if (!next.info_hashes().has_v1()) {
        outcome.skipped = QStringLiteral("no piece hashes to judge by");
        return outcome;
    }
    // Each step needs the one before: renameWhole() uses the paths from layOut(), markUnchanged()
    // the settled files, scan() the needed pieces and write() the found ones.
    layOut();
    renameWhole();
    markUnchanged();
    scan();
    if (!stop)
        write();
    return outcome;
}

} // namespace

QString previousTorrentFile(const QString &torrentFile)
{
    return torrentFile + QStringLiteral(".previous");
}

// Sets the current torrent aside for a later runReuse(). A copy already kept is not replaced, so
// it stays until a finished run removes it. True also means that there was nothing to keep.
bool keepPrevious(const QString &torrentFile)
{
    const QString kept = previousTorrentFile(torrentFile);
    if (!QFileInfo::exists(torrentFile) || QFileInfo::exists(kept))
        return true;
    QFile source(torrentFile);
    // QSaveFile puts the copy in place only on commit, so a failure halfway leaves no partial
    // torrent under the kept name.
    QSaveFile copy(kept);
    // An unreadable file and an empty one both give no bytes, and both count as failure below.
    const QByteArray bytes = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
    if (!bytes.isEmpty() && copy.open(QIODevice::WriteOnly) && copy.write(bytes) == bytes.size() &&
        copy.commit())
        return true;
    qCWarning(lcSync) << "PieceReuse::keepPrevious(): unable to keep" << torrentFile << "as" << kept
                      << copy.errorString();
    return false;
}

// Does all its work on the calling thread and returns when it is done or stopped.
Outcome reuse(const lt::torrent_info &next, const std::vector<std::uint32_t> &sums,
              const lt::torrent_info *previous, const QString &saveDir,
              const std::atomic<bool> &stop, std::int64_t scanLimitMs, const QStringList &patched)
{
    return Reuse(next, sums, previous, saveDir, stop, scanLimitMs, patched).run();
}

} // namespace PieceReuse

namespace {

// Long enough for a game's largest pack files at the disk's pace, short
// enough that a slow disk falls back to the swarm soon.
constexpr std::int64_t scanLimitMs = 60000;

// Runs on the worker thread. carried is filled only if the work got through without a stop or an
// exception; otherwise it stays as the caller made it.
UpdateBytes runReuse(const LauncherContext &context, const QString &torrentFile,
                     const QString &saveDir, const PatchApply::Status &status,
                     const std::atomic<bool> &stop, VerifiedState::Carried *carried)
{
    const QString kept = PieceReuse::previousTorrentFile(torrentFile);
    UpdateBytes bytesFrom;
    try {
        QFile file(torrentFile);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Parsed from the same bytes that the delta and the patches are judged against, so all of
        // them speak of one torrent even if the file is replaced meanwhile.
        const lt::torrent_info next(
            lt::span<char const>(bytes.constData(), static_cast<std::ptrdiff_t>(bytes.size())),
            gameTorrentLimits(), lt::from_span);
        // Kept by an update; without it every old file is searched.
        std::shared_ptr<const lt::torrent_info> previous;
        // Caught on its own: losing the old torrent costs the renames and the shortcut for
        // unchanged pieces, but the search can still run.
        try {
            previous = std::make_shared<lt::torrent_info>(kept.toStdString(), gameTorrentLimits());
        } catch (const std::exception &e) {
            qCWarning(lcSync) << "PieceReuse::runReuse(): the previous torrent is unusable" << kept
                              << e.what();
        }
        QByteArray delta;
        std::vector<std::uint32_t> sums;
        QStringList patched;
        // An empty string means that the delta was admitted. Otherwise it gives the reason, and
        // sums stays empty, which makes scan() skip the search.
        QString why = release::admitDelta(context, bytes, &delta);
        if (why.isEmpty()) {
            // The patches first: they bring whole files for a few bytes, and
            // the search below leaves those files to the check.
            const PatchApply::Outcome patches =
                PatchApply::apply(torrentFile, bytes, next, saveDir, status, stop);
            // Leaving here, or at the stop below, keeps the previous torrent on the disk, so
            // start() will take the work up again next time.
            if (stop)
                return bytesFrom;
            bytesFrom.patchFetched = patches.fetched;
            const lt::file_storage &files = next.files();
            for (const lt::file_index_t index : files.file_range()) {
                // Counts the full size of each patched file, while patchFetched holds what was
                // fetched for the patches.
                if (patches.patched.contains(QString::fromStdString(files.file_path(index))))
                    bytesFrom.patched += files.file_size(index);
            }
            why = piecesums::read(delta, next.num_pieces(), &sums);
            patched = patches.patched;
        }
        if (!why.isEmpty())
            qCWarning(lcSync) << "PieceReuse::runReuse(): update hints not used:" << why;
        QElapsedTimer clock;
        clock.start();
        const PieceReuse::Outcome done =
            PieceReuse::reuse(next, sums, previous.get(), saveDir, stop, scanLimitMs, patched);
        if (stop)
            return bytesFrom;
        bytesFrom.reused = done.reusedBytes;
        carried->previous = previous;
        carried->renamed = done.renamed;
        // Patched files and files that pieces were written to are listed together by path, as
        // neither are what the old record saw.
        carried->written = patched;
        for (const int index : done.written)
            carried->written.append(
                QString::fromStdString(next.files().file_path(lt::file_index_t(index))));
        qCDebug(lcSync).noquote()
            << QStringLiteral("PieceReuse::runReuse(): reused %1 bytes: %2 pieces moved, %3 files "
                              "renamed whole, %4 bytes searched in %5 ms%6")
                   .arg(done.reusedBytes)
                   .arg(done.pieces)
                   .arg(done.wholeFiles)
                   .arg(done.scannedBytes)
                   .arg(clock.elapsed())
                   .arg(done.skipped.isEmpty()
                            ? (done.scanCut ? QStringLiteral(", search cut short") : QString())
                            : QStringLiteral(", no search: ") + done.skipped);
    } catch (const std::exception &e) {
        qCWarning(lcSync) << "PieceReuse::runReuse():" << e.what();
    }
    // Used once: the data on disk now follows the new release. The record
    // still names the old one, which the client gets in memory; it writes a
    // record of the new one only after the check, so that after a crash in
    // between no torrent on disk matches the record and everything is checked.
    QFile::remove(kept);
    return bytesFrom;
}

} // namespace

// Returns null if no previous torrent is kept, as there is then no update to help with. The worker
// holds context by reference and receiver as a bare pointer, so both must outlive the task. done
// must be callable; status may be empty.
std::unique_ptr<PieceReuseTask>
PieceReuseTask::start(const LauncherContext &context, const QString &torrentFile,
                      const QString &saveDir, QObject *receiver,
                      std::function<void(const QString &)> status,
                      std::function<void(const UpdateBytes &, const VerifiedState::Carried &)> done)
{
    if (!QFileInfo::exists(PieceReuse::previousTorrentFile(torrentFile)))
        return nullptr;
    std::unique_ptr<PieceReuseTask> task(new PieceReuseTask);
    // Shared with the queued calls below, which can still be waiting for the receiver when the
    // task is already gone.
    const std::shared_ptr<std::atomic<bool>> stop = task->stop;
    task->worker = std::thread([&context, torrentFile, saveDir, receiver, status, done, stop] {
        const auto shown = [receiver, status, stop](const QString &text) {
            QMetaObject::invokeMethod(
                receiver,
                [status, stop, text] {
                    // Tested when the call is delivered, not when it is queued, so that no text
                    // arrives after the task has been stopped.
                    if (!*stop && status)
                        status(text);
                },
                Qt::QueuedConnection);
        };
        VerifiedState::Carried carried;
        const UpdateBytes bytes = runReuse(context, torrentFile, saveDir, shown, *stop, &carried);
        QMetaObject::invokeMethod(
            receiver,
            [done, stop, bytes, carried] {
                // After a stop done is not called at all, so the owner must not wait for it.
                if (!*stop)
                    done(bytes, carried);
            },
            Qt::QueuedConnection);
    });
    return task;
}

PieceReuseTask::~PieceReuseTask()
{
    *stop = true;
    // Blocks until the worker reaches its next look at the stop flag and returns. The flag has to
    // be set first, or this would wait for the whole search.
    if (worker.joinable())
        worker.join();
}
