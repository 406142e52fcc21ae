/*
 * Keeps a record on disk of which files were verified and turns it back into libtorrent resume
 * parameters at the next start. write() stores trimmed resume data, the data directory and five
 * file system facts per file behind a digest; read() compares those facts with the files as they
 * are now and marks the pieces of changed files to be hashed or fetched again. readAcross() does
 * the same for a new release, carrying files over by their v2 root. FileTrust decides, between
 * start() and each write, which facts a file may be recorded with.
 */
#include "sync/verifiedstate.h"

#include "app/logging.h"
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace lt = libtorrent;

namespace {

// A record begins with this line and the SHA-1 of the bencoded rest, so a
// torn or damaged file is told from a valid one before anything is trusted.
constexpr char magic[] = "velto verified state 1\n";
// Without the terminating zero, so 23 bytes. With the 20 digest bytes after it, the bencoded body
// starts at offset 43.
constexpr int magicLength = sizeof(magic) - 1;
constexpr int digestLength = 20;
constexpr int blockSize = 16 * 1024;

using VerifiedState::Facts;
using VerifiedState::FileFacts;

QString cleanDir(const QString &dir)
{
    // Makes the path absolute and removes dots and doubled slashes without resolving links. Save
    // paths are compared as plain strings, so write(), follow() and the readers all have to pass
    // through here.
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

// Not through a link: a link the player put where a game file belongs is no
// game file, whatever it points at.
FileFacts factsOf(const QString &path)
{
    FileFacts facts;
    struct stat st;
    // A missing file, a link and a directory all end here with the default facts, whose size of -1
    // no regular file can have.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return facts;
    facts.size = st.st_size;
    // Widened before the multiplication so that the product is computed in 64 bits: 2 s and 5 ns
    // become 2000000005.
    facts.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    facts.inode = static_cast<std::int64_t>(st.st_ino);
    facts.device = static_cast<std::int64_t>(st.st_dev);
    return facts;
}

// The first and the last piece that hold bytes of a file that is not empty.
std::pair<lt::piece_index_t, lt::piece_index_t> pieceSpan(const lt::file_storage &files,
                                                          lt::file_index_t file)
{
    // Needs a file of at least one byte: for an empty one the last offset would be -1. Callers
    // therefore skip empty files first.
    return {files.map_file(file, 0, 0).piece,
            files.map_file(file, files.file_size(file) - 1, 0).piece};
}

// True when every piece that holds bytes of the file is had.
bool fileComplete(const lt::file_storage &files, lt::file_index_t file,
                  const lt::typed_bitfield<lt::piece_index_t> &have)
{
    if (files.file_size(file) == 0)
        return true;
    const auto [first, last] = pieceSpan(files, file);
    for (lt::piece_index_t p = first; p <= last; ++p) {
        // A bitfield shorter than the torrent, or an empty one, counts its absent pieces as not
        // had instead of being read past its end.
        if (p >= have.end_index() || !have.get_bit(p))
            return false;
    }
    return true;
}

std::string infoHash(const lt::torrent_info &info)
{
    // The v2 hash cut to 20 bytes where the torrent has one, otherwise the v1 hash. The result is
    // therefore 20 bytes long either way, which recorded() checks for.
    const lt::sha1_hash best = info.info_hashes().get_best();
    return std::string(best.data(), std::size_t(best.size()));
}

QByteArray encode(const lt::entry &body)
{
    std::vector<char> bencoded;
    lt::bencode(std::back_inserter(bencoded), body);
    // The digest covers the bencoded body alone, not the leading line. Any change to the body has
    // to go through here again, as follow() does, or load() will call the record damaged.
    const lt::sha1_hash digest = lt::hasher(bencoded).final();
    QByteArray out(magic, magicLength);
    out.append(digest.data(), digestLength);
    out.append(bencoded.data(), int(bencoded.size()));
    return out;
}

bool store(const QString &path, const QByteArray &data)
{
    // The data goes to a temporary file that replaces the record only in commit(). When opening, a
    // short write or the commit fails, the old record stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        qCWarning(lcSync) << "VerifiedState::write() failed" << path << file.errorString();
        return false;
    }
    return true;
}

// The record's bencoded body, or an empty buffer with the reason.
QByteArray load(const QString &path, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("missing");
        return {};
    }
    const QByteArray data = file.readAll();
    // The length is tested first, so that the comparison and the digest behind it stay within the
    // data: anything under 43 bytes is refused.
    if (data.size() < magicLength + digestLength ||
        std::memcmp(data.constData(), magic, magicLength) != 0) {
        *reason = QStringLiteral("not a record");
        return {};
    }
    const QByteArray body = data.mid(magicLength + digestLength);
    const lt::sha1_hash digest = lt::hasher(body.constData(), int(body.size())).final();
    if (std::memcmp(digest.data(), data.constData() + magicLength, digestLength) != 0) {
        *reason = QStringLiteral("damaged");
        return {};
    }
    return body;
}

// A record read back, found to be the one of a torrent's data under a
// directory. The nodes point into body.
struct Loaded
{
    QByteArray body;
    lt::bdecode_node root;
    lt::add_torrent_params resume;
};

// Empty when the record at path is that of `of`'s data under dir (clean);
// otherwise why it is not.
QString loadRecord(const QString &path, const lt::torrent_info &of, const QString &dir, Loaded *out)
{
    QString reason;
    out->body = load(path, &reason);
    if (out->body.isEmpty())
        return reason;
    lt::error_code ec;
    out->root = lt::bdecode({out->body.constData(), out->body.size()}, ec);
    const lt::bdecode_node &root = out->root;
    if (ec || root.type() != lt::bdecode_node::dict_t)
        return QStringLiteral("damaged");
    // The record lies beside the torrent file under a name that does not depend on the content, so
    // after an update it can still be that of the release before. read() then refuses it here,
    // while readAcross() passes the previous torrent and gets through.
    if (root.dict_find_string_value("info-hash") != infoHash(of))
        return QStringLiteral("another torrent");
    if (QString::fromStdString(std::string(root.dict_find_string_value("save-path"))) != dir)
        return QStringLiteral("another data directory");
    const lt::bdecode_node list = root.dict_find_list("files");
    // Callers fetch entry i for file i without a range check of their own, which this equal count
    // allows. The shape of each entry is still theirs to check.
    if (!list || list.list_size() != of.files().num_files())
        return QStringLiteral("damaged");
    const lt::string_view resumeData = root.dict_find_string_value("resume");
    out->resume = lt::read_resume_data(
        {resumeData.data(), static_cast<std::ptrdiff_t>(resumeData.size())}, ec);
    // Stricter than the comparison above, which saw only the 20-byte best hash: here the v1 and v2
    // hashes both have to agree.
    if (ec || out->resume.info_hashes != of.info_hashes())
        return QStringLiteral("damaged");
    return {};
}

} // namespace

namespace VerifiedState {

Facts factsOfFiles(const lt::torrent_info &info, const QString &saveDir)
{
    const lt::file_storage &files = info.files();
    const QString dir = cleanDir(saveDir);
    Facts facts(static_cast<std::size_t>(files.num_files()));
    for (const lt::file_index_t i : files.file_range()) {
        // The slot is left in place with its default facts, so that the indexes of the files after
        // it still match the torrent's.
        if (files.pad_file_at(i))
            continue;
        facts[static_cast<std::size_t>(static_cast<int>(i))] =
            factsOf(dir + QLatin1Char('/') + QString::fromStdString(files.file_path(i)));
    }
    return facts;
}

FileFacts factsOfFile(const QString &path)
{
    return factsOf(path);
}

bool recorded(const QString &torrentFile, Recorded *out)
{
    QString reason;
    const QByteArray body = load(recordPath(torrentFile), &reason);
    if (body.isEmpty())
        return false;
    lt::error_code ec;
    const lt::bdecode_node root = lt::bdecode({body.constData(), body.size()}, ec);
    if (ec || root.type() != lt::bdecode_node::dict_t)
        return false;
    const lt::string_view hash = root.dict_find_string_value("info-hash");
    const lt::string_view dir = root.dict_find_string_value("save-path");
    const lt::bdecode_node list = root.dict_find_list("files");
    // There is no torrent here to compare with, so only the form is checked: a hash of the right
    // length and a file list. Whether the number of files fits a torrent is for the caller to find
    // out.
    if (hash.size() != std::size_t(digestLength) || !list)
        return false;
    Recorded record;
    record.infoHash = QByteArray(hash.data(), qsizetype(hash.size()));
    record.saveDir = QString::fromStdString(std::string(dir));
    for (int i = 0; i < list.list_size(); ++i) {
        const lt::bdecode_node item = list.list_at(i);
        // The five integers are size, modification time, change time, inode and device, in the
        // order write() puts them and FileFacts declares them. A change to one place has to be
        // made in all.
        if (item.type() != lt::bdecode_node::list_t || item.list_size() != 5)
            return false;
        record.facts.push_back({item.list_int_value_at(0), item.list_int_value_at(1),
                                item.list_int_value_at(2), item.list_int_value_at(3),
                                item.list_int_value_at(4)});
    }
    *out = std::move(record);
    return true;
}

void FileTrust::start(Facts beforeCheck, Vouched trusted)
{
    before = std::move(beforeCheck);
    vouched = std::move(trusted);
    // The default argument is an empty list, which grows here to one empty entry per file: nothing
    // is vouched for until factsToRecord() finds grounds for it. From here on the three lists
    // share the torrent's file indexes.
    vouched.resize(before.size());
    completedLive.assign(before.size(), false);
    afterCheck = false;
}

void FileTrust::fileCompleted(int file)
{
    // A completion reported before checked() is dropped, because the file may merely have been
    // found on disk. Such a file has to pass the comparison with its facts from before the check
    // in factsToRecord(). Indexes outside the torrent are ignored.
    if (afterCheck && file >= 0 && file < static_cast<int>(completedLive.size()))
        completedLive[static_cast<std::size_t>(file)] = true;
}

Facts FileTrust::factsToRecord(const lt::torrent_info &info, const lt::add_torrent_params &resume,
                               const Facts &now)
{
    const lt::file_storage &files = info.files();
    Facts facts = now;
    if (now.size() != before.size())
        return facts;
    for (const lt::file_index_t i : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(i));
        // These keep the facts of this moment. They hold no payload to vouch for, and read()
        // passes over them whatever their entries say.
        if (files.pad_file_at(i) || files.file_size(i) == 0)
            continue;
        // A reference into the member, so the decision lasts from one call to the next. Once set,
        // the facts are kept until the file is found incomplete. Say a file was vouched for with
        // change time 100 and now shows 200: 100 is recorded again, and the next read() sees the
        // difference.
        std::optional<FileFacts> &known = vouched[index];
        if (!fileComplete(files, i, resume.have_pieces)) {
            // Still being written by libtorrent: its facts move with every
            // block, and only its had pieces are vouched for.
            known.reset();
            continue;
        }
        if (!known) {
            // Arrived in this session: its facts now, with every write of its
            // pieces on disk, are those of its checked bytes. Found complete
            // by the check: only if nothing touched it since before.
            if (completedLive[index] || now[index] == before[index])
                known = now[index];
        }
        if (known && *known != now[index]) {
            qCDebug(lcSync) << "VerifiedState::factsToRecord() changed since verified"
                            << QString::fromStdString(files.file_path(i));
        }
        // Facts that can match nothing make the next start check the file.
        facts[index] = known ? *known : FileFacts{-1, -1, -1, -1, -1};
    }
    return facts;
}

QString recordPath(const QString &torrentFile)
{
    // Only the last suffix is replaced: "game.v2.torrent" gives "game.v2.verified".
    const QFileInfo torrent(torrentFile);
    return torrent.dir().filePath(torrent.completeBaseName() + QStringLiteral(".verified"));
}

bool write(const QString &torrentFile, const QString &saveDir, const lt::torrent_info &info,
           const lt::add_torrent_params &resume, const Facts &facts)
{
    if (resume.info_hashes != info.info_hashes())
        return false;
    lt::add_torrent_params trimmed = resume;
    // The torrent file beside the record holds the metadata already.
    trimmed.ti.reset();
    const std::vector<char> resumeData = lt::write_resume_data_buf(trimmed);

    // Entries are matched to files by position alone, so a list of another length could not be
    // assigned to them, and loadRecord() would refuse it as damaged.
    if (facts.size() != static_cast<std::size_t>(info.files().num_files()))
        return false;
    const QString dir = cleanDir(saveDir);
    lt::entry body(lt::entry::dictionary_t);
    body["info-hash"] = infoHash(info);
    body["save-path"] = dir.toStdString();
    body["resume"] = std::string(resumeData.begin(), resumeData.end());
    lt::entry::list_type &list = body["files"].list();
    for (const FileFacts &f : facts)
        list.emplace_back(lt::entry::list_type{lt::entry(f.size), lt::entry(f.mtimeNs),
                                               lt::entry(f.ctimeNs), lt::entry(f.inode),
                                               lt::entry(f.device)});
    return store(recordPath(torrentFile), encode(body));
}

// Works on the loaded copy of the resume data and hands over params, *trusted and *seen only after
// the last check that can fail, so a false return leaves all three untouched.
bool read(const QString &torrentFile, const QString &saveDir, const lt::torrent_info &info,
          lt::add_torrent_params &params, Vouched *trusted, Facts *seen)
{
    const QString path = recordPath(torrentFile);
    const QString dir = cleanDir(saveDir);
    Loaded loaded;
    if (const QString reason = loadRecord(path, info, dir, &loaded); !reason.isEmpty()) {
        qCDebug(lcSync) << "VerifiedState::read() record ignored" << path << reason;
        return false;
    }
    const auto ignored = [&path](const QString &why) {
        qCDebug(lcSync) << "VerifiedState::read() record ignored" << path << why;
        return false;
    };
    const lt::file_storage &files = info.files();
    const lt::bdecode_node list = loaded.root.dict_find_list("files");
    lt::add_torrent_params &resume = loaded.resume;

    // Pieces of a changed file are trusted no longer. Those the file still
    // holds in full are read again (a piece libtorrent holds unfinished with
    // every block present is hashed from disk at once); those it lacks, being
    // missing or cut short, have nothing worth reading. A piece shared with a
    // neighbouring file follows the stricter of the two.
    const int pieces = info.num_pieces();
    const std::int64_t pieceLength = info.piece_length();
    lt::typed_bitfield<lt::piece_index_t> reread(pieces, false);
    lt::typed_bitfield<lt::piece_index_t> refetch(pieces, false);
    // Taken once for all files: the comparison below and *seen then speak of the same look at the
    // disk.
    const Facts now = factsOfFiles(info, dir);
    Vouched vouched(now.size());
    int changed = 0;
    for (const lt::file_index_t i : files.file_range()) {
        const lt::bdecode_node item = list.list_at(static_cast<int>(i));
        if (item.type() != lt::bdecode_node::list_t || item.list_size() != 5)
            return ignored(QStringLiteral("damaged"));
        const FileFacts recorded{item.list_int_value_at(0), item.list_int_value_at(1),
                                 item.list_int_value_at(2), item.list_int_value_at(3),
                                 item.list_int_value_at(4)};
        const FileFacts &current = now[static_cast<std::size_t>(static_cast<int>(i))];
        const std::int64_t size = files.file_size(i);
        if (files.pad_file_at(i) || size == 0)
            continue;
        // All five facts have to agree. A file with the right size and modification time but
        // another inode or change time goes on to have its pieces withdrawn.
        if (current == recorded) {
            vouched[static_cast<std::size_t>(static_cast<int>(i))] = recorded;
            continue;
        }
        ++changed;
        qCDebug(lcSync) << "VerifiedState::read() changed"
                        << QString::fromStdString(files.file_path(i));
        const std::int64_t offset = files.file_offset(i);
        const std::int64_t held = std::max<std::int64_t>(0, std::min(current.size, size));
        const auto [first, last] = pieceSpan(files, i);
        // With pieces of 100 bytes, a file of 300 at offset 250 lies in pieces 2 to 5, and its
        // shares end at file offsets 50, 150, 250 and 300. If 200 bytes are on disk, pieces 2 and
        // 3 are read again and 4 and 5 fetched. A missing file holds 0 bytes, so all four are
        // fetched; one that has grown is read in full.
        for (lt::piece_index_t p = first; p <= last; ++p) {
            // The end of this piece's share of the file, in file offsets.
            const std::int64_t end =
                std::min(size, (static_cast<int>(p) + 1) * pieceLength - offset);
            (end <= held ? reread : refetch).set_bit(p);
        }
    }

    // A file that shares a piece with a changed neighbour gets that piece's
    // bytes written again: its facts will move, and it is vouched for anew
    // once the piece is back.
    for (const lt::file_index_t i : files.file_range()) {
        std::optional<FileFacts> &known = vouched[static_cast<std::size_t>(static_cast<int>(i))];
        if (!known)
            continue;
        const auto [first, last] = pieceSpan(files, i);
        for (lt::piece_index_t p = first; p <= last && known; ++p) {
            if (reread.get_bit(p) || refetch.get_bit(p))
                known.reset();
        }
    }

    // The stored bitfield may be shorter than the torrent, and the loop below reads and clears
    // bits up to the last piece.
    resume.have_pieces.resize(pieces, false);
    for (lt::piece_index_t p(0); p < lt::piece_index_t(pieces); ++p) {
        // Tested first, so a piece marked in both sets is fetched. Its unfinished entry has to go
        // as well, or blocks the file has lost would still count as present.
        if (refetch.get_bit(p)) {
            resume.have_pieces.clear_bit(p);
            resume.unfinished_pieces.erase(p);
        } else if (reread.get_bit(p) &&
                   (resume.have_pieces.get_bit(p) || resume.unfinished_pieces.count(p))) {
            resume.have_pieces.clear_bit(p);
            // Rounded up, as the last block may be short: a piece of 40000 bytes has (40000 +
            // 16383) / 16384 = 3 blocks. Setting every bit declares them all present, which leads
            // to the hash being checked. Pieces the record knew neither as had nor as begun do not
            // get here and are simply fetched.
            const int blocks = (info.piece_size(p) + blockSize - 1) / blockSize;
            resume.unfinished_pieces[p] = lt::bitfield(blocks, true);
        }
    }
    // These three stay the caller's: write() left the metadata out of the record, and the path and
    // flags are those of this start. The rest of params is replaced by what the record held.
    resume.ti = params.ti;
    resume.save_path = params.save_path;
    resume.flags = params.flags;
    params = std::move(resume);
    if (trusted)
        *trusted = std::move(vouched);
    if (seen)
        *seen = now;
    qCDebug(lcSync) << "VerifiedState::read() record used" << path << changed;
    return true;
}

// Loads the record against the previous torrent, collects the old files it vouches for, then
// judges each new file with distrust(). Trusted files have their pieces set as had; of the others,
// what is on disk is marked for reading. As in read(), the outputs are assigned only once nothing
// can fail any more.
bool readAcross(const QString &torrentFile, const QString &saveDir, const lt::torrent_info &info,
                const Carried &carried, lt::add_torrent_params &params, Vouched *trusted,
                Facts *seen)
{
    const QString path = recordPath(torrentFile);
    const auto ignored = [&path](const QString &why) {
        qCDebug(lcSync) << "VerifiedState::readAcross() record ignored" << path << why;
        return false;
    };
    if (!carried.previous)
        return ignored(QStringLiteral("no previous torrent"));
    const lt::torrent_info &previous = *carried.previous;
    // Only a v2 root names a file's content whatever piece it starts in; a
    // v1 piece hash says nothing of a file that moved to another offset.
    if (!info.info_hashes().has_v2() || !previous.info_hashes().has_v2())
        return ignored(QStringLiteral("no file roots"));
    const QString dir = cleanDir(saveDir);
    Loaded loaded;
    if (const QString reason = loadRecord(path, previous, dir, &loaded); !reason.isEmpty())
        return ignored(reason);
    const lt::file_storage &old = previous.files();
    const lt::bdecode_node list = loaded.root.dict_find_list("files");
    lt::add_torrent_params &resume = loaded.resume;
    resume.have_pieces.resize(previous.num_pieces(), false);

    // The old files the record vouches for: whole in its pieces and with
    // their recorded facts, by path.
    std::vector<std::optional<FileFacts>> oldVouched(static_cast<std::size_t>(old.num_files()));
    std::map<std::string, lt::file_index_t> oldByPath;
    for (const lt::file_index_t i : old.file_range()) {
        const lt::bdecode_node item = list.list_at(static_cast<int>(i));
        if (item.type() != lt::bdecode_node::list_t || item.list_size() != 5)
            return ignored(QStringLiteral("damaged"));
        if (old.pad_file_at(i) || old.file_size(i) == 0)
            continue;
        // Files that are not vouched for are entered too, so that distrust() can tell a file the
        // old release lacked from one the record does not speak for.
        oldByPath.emplace(old.file_path(i), i);
        const FileFacts recorded{item.list_int_value_at(0), item.list_int_value_at(1),
                                 item.list_int_value_at(2), item.list_int_value_at(3),
                                 item.list_int_value_at(4)};
        // The size test also drops the entries of -1 that factsToRecord() writes for files it
        // could not vouch for. The piece test drops files that were still incomplete, whose
        // recorded facts say nothing about their content.
        if (recorded.size == old.file_size(i) && fileComplete(old, i, resume.have_pieces))
            oldVouched[static_cast<std::size_t>(static_cast<int>(i))] = recorded;
    }
    // The pointers lead into carried.renamed, which outlives this call. If a new file is listed
    // twice, the later entry counts.
    std::map<int, const Carried::Renamed *> renamedInto;
    for (const Carried::Renamed &r : carried.renamed)
        renamedInto[r.file] = &r;

    const lt::file_storage &files = info.files();
    const int pieces = info.num_pieces();
    const std::int64_t pieceLength = info.piece_length();
    // A piece holding bytes of another file is judged with that file.
    const auto ownPieces = [&info, &files](lt::file_index_t file) {
        const auto [first, last] = pieceSpan(files, file);
        for (lt::piece_index_t p = first; p <= last; ++p) {
            // Padding and empty slices do not count as another file, so a file followed only by
            // padding up to the piece border still has its pieces to itself.
            for (const lt::file_slice &slice : files.map_block(p, 0, info.piece_size(p))) {
                if (slice.file_index != file && slice.size > 0 &&
                    !files.pad_file_at(slice.file_index))
                    return false;
            }
        }
        return true;
    };
    // Why a file is not trusted across releases, empty when it is.
    const Facts now = factsOfFiles(info, dir);
    // Returns the first reason that applies. Files the update wrote are refused before any facts
    // are compared, since their present facts describe bytes nobody has hashed since.
    const auto distrust = [&](lt::file_index_t i) -> QString {
        const std::string name = files.file_path(i);
        const FileFacts &current = now[static_cast<std::size_t>(static_cast<int>(i))];
        if (carried.written.contains(QString::fromStdString(name)))
            return QStringLiteral("written by the update");
        const auto renamed = renamedInto.find(static_cast<int>(i));
        int from = -1;
        // A rename goes before an equal path: the old release may have had a file of this name
        // too, but the bytes there now came from the renamed one.
        if (renamed != renamedInto.end()) {
            from = renamed->second->previousFile;
        } else {
            const auto same = oldByPath.find(name);
            if (same != oldByPath.end())
                from = static_cast<int>(same->second);
        }
        // Covers a file with no counterpart, and also a Renamed entry left at its default of -1 or
        // pointing past the old list, before the number is used as an index.
        if (from < 0 || from >= old.num_files())
            return QStringLiteral("not in the previous release");
        const lt::file_index_t was(from);
        // An all-zero root means that the torrent gives none for the file; two of those would
        // compare equal without saying anything about the content.
        if (old.root(was).is_all_zeros() || old.root(was) != files.root(i) ||
            old.file_size(was) != files.file_size(i))
            return QStringLiteral("changed in the release");
        const std::optional<FileFacts> &vouched = oldVouched[static_cast<std::size_t>(from)];
        if (!vouched)
            return QStringLiteral("not vouched for");
        // A renamed file needs an unbroken chain: recorded facts equal to those just before the
        // rename, and those just after equal to the present ones. With change time 100 recorded
        // and before, and 170 after and now, it is trusted; 180 now means it was touched later. A
        // file that stayed in place is compared directly.
        const bool unchanged = renamed != renamedInto.end() ? *vouched == renamed->second->before &&
                                                                  current == renamed->second->after
                                                            : *vouched == current;
        if (!unchanged)
            return QStringLiteral("changed since verified");
        // The root proves this file's bytes only. A piece that also holds a neighbour's bytes
        // cannot be set as had on the strength of it.
        if (!ownPieces(i))
            return QStringLiteral("shares a piece");
        return {};
    };

    lt::typed_bitfield<lt::piece_index_t> have(pieces, false);
    lt::typed_bitfield<lt::piece_index_t> reread(pieces, false);
    Vouched vouched(now.size());
    int kept = 0;
    int checked = 0;
    for (const lt::file_index_t i : files.file_range()) {
        const std::int64_t size = files.file_size(i);
        if (files.pad_file_at(i) || size == 0)
            continue;
        const auto [first, last] = pieceSpan(files, i);
        const QString why = distrust(i);
        if (why.isEmpty()) {
            ++kept;
            // The facts of now, not the recorded ones: for a renamed file the two differ in change
            // time, and the recorded ones would make it look changed in factsToRecord().
            vouched[static_cast<std::size_t>(static_cast<int>(i))] =
                now[static_cast<std::size_t>(static_cast<int>(i))];
            for (lt::piece_index_t p = first; p <= last; ++p)
                have.set_bit(p);
            continue;
        }
        ++checked;
        qCDebug(lcSync) << "VerifiedState::readAcross() checked"
                        << QString::fromStdString(files.file_path(i)) << why;
        // What the file holds in full is read again; the rest is fetched.
        const std::int64_t held = std::max<std::int64_t>(
            0, std::min(now[static_cast<std::size_t>(static_cast<int>(i))].size, size));
        const std::int64_t offset = files.file_offset(i);
        // The same arithmetic as in read(), but a share that is not fully on disk needs no mark:
        // the new bitfield starts empty, so an unmarked piece is fetched anyway.
        for (lt::piece_index_t p = first; p <= last; ++p) {
            const std::int64_t end =
                std::min(size, (static_cast<int>(p) + 1) * pieceLength - offset);
            if (end <= held)
                reread.set_bit(p);
        }
    }

    // Started afresh instead of from the loaded resume data, whose piece numbers belong to the
    // previous torrent and would point at other bytes in this one.
    lt::add_torrent_params fresh;
    fresh.info_hashes = info.info_hashes();
    fresh.have_pieces = have;
    for (lt::piece_index_t p(0); p < lt::piece_index_t(pieces); ++p) {
        if (reread.get_bit(p) && !have.get_bit(p)) {
            const int blocks = (info.piece_size(p) + blockSize - 1) / blockSize;
            fresh.unfinished_pieces[p] = lt::bitfield(blocks, true);
        }
    }
    fresh.ti = params.ti;
    fresh.save_path = params.save_path;
    fresh.flags = params.flags;
    params = std::move(fresh);
    if (trusted)
        *trusted = std::move(vouched);
    if (seen)
        *seen = now;
    qCDebug(lcSync).noquote()
        << QStringLiteral("VerifiedState::readAcross() record of the previous release used: %1 "
                          "files trusted across releases, %2 checked")
               .arg(kept)
               .arg(checked);
    return true;
}

bool follow(const QString &torrentFile, const QString &fromDir, const QString &toDir)
{
    const QString path = recordPath(torrentFile);
    QString reason;
    const QByteArray body = load(path, &reason);
    if (body.isEmpty())
        return false;
    lt::error_code ec;
    const lt::bdecode_node root = lt::bdecode({body.constData(), body.size()}, ec);
    // A record that names some other directory than fromDir is left as it is, since the move says
    // nothing about the data it describes.
    if (ec || root.type() != lt::bdecode_node::dict_t ||
        QString::fromStdString(std::string(root.dict_find_string_value("save-path"))) !=
            cleanDir(fromDir))
        return false;
    // A full copy of the decoded record in which only the directory is replaced, so the facts,
    // hash and resume data carry over. The file facts are not looked at again; they hold only
    // because a rename of the directory leaves the files within untouched.
    lt::entry moved(root);
    moved["save-path"] = cleanDir(toDir).toStdString();
    return store(path, encode(moved));
}

void discard(const QString &torrentFile)
{
    // The result is not looked at: if there was no record, the outcome is the same, and the next
    // load() reports it as missing.
    QFile::remove(recordPath(torrentFile));
}

} // namespace VerifiedState
