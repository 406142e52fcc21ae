#include "torrentmaker.h"

#include "signing.h"

#include "sync/format/piecesums.h"
#include "sync/format/releasesignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <sys/stat.h>

namespace publish {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

void summarise(const lt::torrent_info &info, const QByteArray &bytes, TorrentSummary *summary)
{
    const lt::file_storage &files = info.files();
    summary->files = 0;
    for (const lt::file_index_t index : files.file_range()) {
        if (!files.pad_file_at(index))
            ++summary->files;
    }
    summary->bytes = 0;
    for (const lt::file_index_t index : files.file_range()) {
        if (!files.pad_file_at(index))
            summary->bytes += files.file_size(index);
    }
    summary->pieces = info.num_pieces();
    summary->pieceSize = info.piece_length();
    summary->announcedHashes.clear();
    info.info_hashes().for_each([summary](const lt::sha1_hash &hash, lt::protocol_version) {
        summary->announcedHashes.append(QString::fromStdString(lt::aux::to_hex(hash)));
    });
    summary->md5 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    summary->webSeeds.clear();
    for (const lt::web_seed_entry &seed : info.web_seeds())
        summary->webSeeds.append(QString::fromStdString(seed.url));
}

QByteArray bencoded(const lt::entry &entry)
{
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), entry);
    return QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
}

} // namespace

namespace {

// The weak sum of every piece, read from the files once more after hashing,
// one piece in memory at a time.
QString pieceSums(const lt::torrent_info &info, const QString &baseDir,
                  std::vector<std::uint32_t> *sums)
{
    const lt::file_storage &files = info.files();
    sums->assign(std::size_t(info.num_pieces()), 0);
    QByteArray piece;
    QFile file;
    lt::file_index_t open(-1);
    for (const lt::piece_index_t index : info.piece_range()) {
        piece.resize(0);
        for (const lt::file_slice &slice : files.map_block(index, 0, info.piece_size(index))) {
            if (files.pad_file_at(slice.file_index) || slice.size == 0 ||
                (files.file_flags(slice.file_index) & lt::file_storage::flag_symlink))
                continue;
            if (slice.file_index != open) {
                file.close();
                file.setFileName(baseDir + QLatin1Char('/') +
                                 QString::fromStdString(files.file_path(slice.file_index)));
                if (!file.open(QIODevice::ReadOnly))
                    return QStringLiteral("unable to read %1: %2")
                        .arg(quoted(file.fileName()), file.errorString());
                open = slice.file_index;
            }
            const qsizetype at = piece.size();
            piece.resize(at + qsizetype(slice.size));
            if (!file.seek(slice.offset) ||
                file.read(piece.data() + at, slice.size) != qint64(slice.size))
                return QStringLiteral("unable to read %1: it changed while it was published")
                    .arg(quoted(file.fileName()));
        }
        (*sums)[std::size_t(static_cast<int>(index))] =
            piecesums::sumOf(piecesums::hashOf(piece.constData(), piece.size()));
    }
    return {};
}

// Adds the folder's entries below `relative` (the torrent's paths, under the
// root folder's name) without following a single link: a link is published as
// a link, to the file it resolves to, given relative to the root folder, which
// is how a torrent names a link's target. Empty or why the folder cannot be
// published as it is.
QString addEntries(const QString &root, const QString &canonicalRoot, const QString &relative,
                   const QString &name, lt::file_storage *storage)
{
    const QDir dir(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    // System: a link that points nowhere is listed only with it.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString inside =
            relative.isEmpty() ? entry.fileName() : relative + QLatin1Char('/') + entry.fileName();
        const QString torrentPath = name + QLatin1Char('/') + inside;
        const QByteArray native = QFile::encodeName(entry.absoluteFilePath());
        struct stat status
        {
        };
        if (::lstat(native.constData(), &status) != 0)
            return QStringLiteral("unable to read %1: %2")
                .arg(quoted(entry.absoluteFilePath()),
                     QString::fromLocal8Bit(std::strerror(errno)));
        if (S_ISDIR(status.st_mode)) {
            if (const QString reason = addEntries(root, canonicalRoot, inside, name, storage);
                !reason.isEmpty())
                return reason;
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            const lt::file_flags_t flags =
                (status.st_mode & S_IXUSR) ? lt::file_storage::flag_executable : lt::file_flags_t{};
            storage->add_file(QFile::encodeName(torrentPath).toStdString(), status.st_size, flags);
            continue;
        }
        if (!S_ISLNK(status.st_mode))
            return QStringLiteral("%1 is neither a file, a folder nor a symbolic link")
                .arg(quoted(entry.absoluteFilePath()));

        // What the link points to, with every link on the way resolved: a
        // target inside the folder by its name can still leave it through
        // another link.
        const QString target = entry.canonicalFilePath();
        const QString link = quoted(QStringLiteral("%1/%2").arg(name, inside));
        const QString written = entry.symLinkTarget();
        if (target.isEmpty())
            return QStringLiteral("the symbolic link %1 points to %2, which does not exist: "
                                  "players would get a broken link")
                .arg(link, quoted(written));
        if (!target.startsWith(canonicalRoot + QLatin1Char('/')))
            return QStringLiteral("the symbolic link %1 points to %2, outside the \"%3\" folder: "
                                  "players have only the folder, copy the file into it instead")
                .arg(link, quoted(target), name);
        if (QFileInfo(target).isDir())
            return QStringLiteral("the symbolic link %1 points to the folder %2: links to folders "
                                  "are not published, link the files or copy the folder")
                .arg(link, quoted(target));
        const QString within = target.mid(canonicalRoot.size() + 1);
        storage->add_file(QFile::encodeName(torrentPath).toStdString(), 0,
                          lt::file_storage::flag_symlink, 0,
                          QFile::encodeName(within).toStdString());
    }
    return {};
}

// The checks of the game directory; fills the files to publish.
QString gatherFiles(const TorrentOptions &options, lt::file_storage *storage, QString *rootPath)
{
    const QFileInfo game(options.gameDir);
    if (!game.exists())
        return QStringLiteral("game directory %1 does not exist").arg(quoted(options.gameDir));
    if (!game.isDir())
        return QStringLiteral("game directory %1 is not a directory").arg(quoted(options.gameDir));
    const QFileInfo root(QDir(game.absoluteFilePath()).filePath(options.platform));
    if (!root.isDir())
        return QStringLiteral("game directory %1 has no \"%2\" folder: the launcher runs the game "
                              "from <data dir>/%2, so the game's files go there")
            .arg(quoted(options.gameDir), options.platform);
    *rootPath = root.canonicalFilePath() + QLatin1Char('/');

    // The folder's own name becomes the torrent's root: the platform id, even
    // when the folder is a symbolic link to a build output of another name.
    if (const QString reason = addEntries(root.absoluteFilePath(), root.canonicalFilePath(),
                                          QString(), options.platform, storage);
        !reason.isEmpty())
        return reason;
    if (storage->num_files() == 0)
        return QStringLiteral("the \"%1\" folder of %2 holds no files")
            .arg(options.platform, quoted(options.gameDir));
    if (storage->total_size() == 0)
        return QStringLiteral("the \"%1\" folder of %2 holds only empty files")
            .arg(options.platform, quoted(options.gameDir));
    return {};
}

QString hashFiles(const TorrentOptions &options, lt::file_storage &storage,
                  const HashProgress &progress, QByteArray *bytes, TorrentSummary *summary)
{
    try {
        // Links go into the torrent as links ("attr" "l" and their target)
        // rather than as empty files.
        lt::create_torrent torrent(storage, options.pieceSizeKiB * 1024,
                                   lt::create_torrent::symlinks);
        for (int tier = 0; tier < options.trackers.size(); ++tier)
            torrent.add_tracker(options.trackers.at(tier).toStdString(), tier);
        if (!options.webSeedPerRelease) {
            for (const QString &seed : options.webSeeds)
                torrent.add_url_seed(seed.toStdString());
        }
        // A creation date would make every run a new release for the players.
        torrent.set_creation_date(0);
        torrent.set_creator("velto-publish " VELTO_PUBLISH_VERSION);
        if (!options.comment.isEmpty())
            torrent.set_comment(options.comment.toUtf8().constData());
        torrent.set_priv(options.isPrivate);

        lt::settings_pack settings;
        settings.set_int(lt::settings_pack::hashing_threads, qMax(1, QThread::idealThreadCount()));
        const int total = torrent.num_pieces();
        int done = 0;
        lt::error_code ec;
        // Reading through pread rather than a memory map: a game file that
        // shrinks while it is hashed is then an error, not a crash.
        lt::set_piece_hashes(
            torrent, QFile::encodeName(QFileInfo(options.gameDir).absoluteFilePath()).toStdString(),
            settings, lt::posix_disk_io_constructor,
            [&](lt::piece_index_t) {
                if (progress)
                    progress(++done, total);
            },
            ec);
        if (ec)
            return QStringLiteral("unable to read the game's files: %1")
                .arg(QString::fromStdString(ec.message()));
        lt::entry generated = torrent.generate();
        *bytes = bencoded(generated);
        if (options.webSeedPerRelease && !options.webSeeds.isEmpty()) {
            // The web seeds lie outside the info dictionary, so naming the
            // info-hash in them leaves the info-hash as it is.
            const lt::torrent_info plain(bytes->constData(), static_cast<int>(bytes->size()));
            const std::string hash = lt::aux::to_hex(plain.info_hashes().v1);
            lt::entry::list_type seeds;
            for (const QString &seed : options.webSeeds)
                seeds.emplace_back(seed.toStdString() + hash + '/');
            generated["url-list"] = seeds;
            *bytes = bencoded(generated);
        }
        {
            // Outside "info", so the swarm's identity is the same with them;
            // signed with the release below.
            const lt::torrent_info made(bytes->constData(), static_cast<int>(bytes->size()));
            std::vector<std::uint32_t> sums;
            if (const QString reason =
                    pieceSums(made, QFileInfo(options.gameDir).absoluteFilePath(), &sums);
                !reason.isEmpty())
                return reason;
            const QByteArray reuse = piecesums::encode(sums);
            lt::entry delta(lt::entry::dictionary_t);
            delta[piecesums::reuseKey] = lt::entry::preformatted_type(reuse.begin(), reuse.end());
            generated[release::deltaKey] = delta;
            *bytes = bencoded(generated);
        }
        // Signed last: the signature sits beside "url-list" in the root
        // dictionary, and signing leaves the rest of the torrent as it is.
        if (options.signer) {
            if (const QString reason = options.signer->sign(bytes); !reason.isEmpty())
                return reason;
        }
        summarise(lt::torrent_info(bytes->constData(), static_cast<int>(bytes->size())), *bytes,
                  summary);
    } catch (const std::exception &e) {
        return QStringLiteral("unable to make the torrent: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    }
    return {};
}

} // namespace

QString buildTorrent(const TorrentOptions &options, const HashProgress &progress, QByteArray *bytes,
                     TorrentSummary *summary)
{
    lt::file_storage storage;
    QString rootPath;
    if (const QString reason = gatherFiles(options, &storage, &rootPath); !reason.isEmpty())
        return reason;
    return hashFiles(options, storage, progress, bytes, summary);
}

QString makeTorrent(const TorrentOptions &options, const HashProgress &progress,
                    TorrentSummary *summary)
{
    lt::file_storage storage;
    QString rootPath;
    if (const QString reason = gatherFiles(options, &storage, &rootPath); !reason.isEmpty())
        return reason;
    const QFileInfo out(options.output);
    if (QFileInfo(out.absolutePath())
            .canonicalFilePath()
            .append(QLatin1Char('/'))
            .startsWith(rootPath))
        return QStringLiteral("the output %1 lies inside the game's \"%2\" folder and would be "
                              "published with it")
            .arg(quoted(options.output), options.platform);

    // Opened before hashing so that an unwritable destination is known before
    // a large game has been read; nothing replaces the old file until commit.
    QSaveFile file(options.output);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("unable to write %1: %2")
            .arg(quoted(options.output), file.errorString());
    QByteArray bytes;
    if (const QString reason = hashFiles(options, storage, progress, &bytes, summary);
        !reason.isEmpty())
        return reason;
    if (file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("unable to write %1: %2")
            .arg(quoted(options.output), file.errorString());
    return {};
}

QString describeTorrent(const QString &path, QString *name, TorrentSummary *summary,
                        QStringList *trackers, QStringList *webSeeds)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unable to read %1: %2").arg(quoted(path), file.errorString());
    const QByteArray bytes = file.readAll();
    lt::error_code ec;
    const lt::torrent_info info(bytes.constData(), static_cast<int>(bytes.size()), ec);
    if (ec)
        return QStringLiteral("%1 is not a torrent: %2")
            .arg(quoted(path), QString::fromStdString(ec.message()));
    *name = QString::fromStdString(info.name());
    summarise(info, bytes, summary);
    for (const lt::announce_entry &entry : info.trackers())
        trackers->append(QString::fromStdString(entry.url));
    for (const lt::web_seed_entry &seed : info.web_seeds())
        webSeeds->append(QString::fromStdString(seed.url));
    return {};
}

} // namespace publish
