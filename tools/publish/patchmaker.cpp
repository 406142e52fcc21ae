#include "patchmaker.h"

#include "sync/format/releasesignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#define ZSTD_STATIC_LINKING_ONLY // the window bounds
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace lt = libtorrent;

namespace publish {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A file mapped read-only for as long as this lives.
class Mapping
{
public:
    ~Mapping()
    {
        if (data)
            ::munmap(data, static_cast<std::size_t>(length));
        if (fd >= 0)
            ::close(fd);
    }
    QString open(const QString &path, int advice = MADV_RANDOM)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return QStringLiteral("unable to read %1: %2").arg(quoted(path), systemError());
        length = st.st_size;
        modified = st.st_mtim;
        if (length == 0)
            return {};
        void *mapped =
            ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return QStringLiteral("unable to map %1: %2").arg(quoted(path), systemError());
        data = mapped;
        // Matches are looked up all over the old file; the new one is read
        // once from start to end.
        ::madvise(data, static_cast<std::size_t>(length), advice);
        return {};
    }
    // Lets the pages of the first `bytes` go; they are read again if touched.
    void drop(qint64 bytes)
    {
        const qint64 page = ::sysconf(_SC_PAGESIZE);
        const qint64 end = std::min(bytes, length) / page * page;
        if (data && end > 0)
            ::madvise(data, static_cast<std::size_t>(end), MADV_DONTNEED);
    }
    // Whether the file is no longer what was mapped: written to or cut.
    bool changed() const
    {
        struct stat st;
        return ::fstat(fd, &st) != 0 || st.st_size != length ||
               st.st_mtim.tv_sec != modified.tv_sec || st.st_mtim.tv_nsec != modified.tv_nsec;
    }
    void *data = nullptr;
    qint64 length = 0;

private:
    int fd = -1;
    struct timespec modified = {};
};

// How far zstd moves on before the pages behind its window are let go.
constexpr qint64 kDropStep = 64 * 1024 * 1024;

struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// The smallest window that reaches back over the whole old file from any
// point of the new one, within what zstd allows.
int windowLogFor(qint64 bytes)
{
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

struct Release
{
    QString md5;
    std::shared_ptr<const lt::torrent_info> info;
    QString dataDir;
};

std::shared_ptr<const lt::torrent_info> loadTorrent(const QByteArray &bytes)
{
    lt::error_code ec;
    auto info =
        std::make_shared<lt::torrent_info>(bytes.constData(), static_cast<int>(bytes.size()), ec);
    return ec ? nullptr : info;
}

// What a player holding the old file fetches for the new one without a
// patch: every piece whose hash differs from the old file's piece at the same
// place (files of these torrents begin on piece boundaries).
qint64 fetchedWithout(const lt::torrent_info &oldInfo, lt::file_index_t oldFile,
                      const lt::torrent_info &newInfo, lt::file_index_t newFile)
{
    const qint64 size = newInfo.files().file_size(newFile);
    const qint64 piece = newInfo.piece_length();
    if (oldInfo.piece_length() != piece || !oldInfo.v2() || !newInfo.v2())
        return size;
    // 32 bytes of SHA-256 per piece of the file.
    const lt::span<char const> oldLayer = oldInfo.piece_layer(oldFile);
    const lt::span<char const> newLayer = newInfo.piece_layer(newFile);
    constexpr std::ptrdiff_t hashSize = 32;
    qint64 fetched = 0;
    for (qint64 i = 0; i * piece < size; ++i) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * hashSize;
        const bool same = at + hashSize <= newLayer.size() && at + hashSize <= oldLayer.size() &&
                          std::memcmp(newLayer.data() + at, oldLayer.data() + at, hashSize) == 0;
        if (!same)
            fetched += std::min(piece, size - i * piece);
    }
    return fetched;
}

QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A patch file of another release, linked (or copied where a link cannot be
// made) into this release's folder under a name of its own content.
QString linkPatch(const QString &from, const QString &patchDir, const QByteArray &sha256,
                  QString *url)
{
    const QString name = QString::fromLatin1(sha256.toHex()) + QStringLiteral(".zst");
    const QString to = QDir(patchDir).filePath(name);
    *url = QStringLiteral("_patches/") + name;
    if (QFileInfo::exists(to))
        return {};
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ||
        QFile::copy(from, to))
        return {};
    return QStringLiteral("unable to carry the patch %1 into %2").arg(quoted(from), quoted(to));
}

// What the other live releases list, carried into this one: a patch whose
// result is already this release's file is a patch to this release; any other
// is a hop, kept only where it leads, hop by hop, to a release that a patch
// of this one starts from.
QString carryPatches(const PatchOptions &options, const lt::torrent_info &newInfo,
                     const QList<LiveRelease> &live, QList<FilePatch> *patches,
                     QList<FilePatch> *hops, PatchSummary *summary)
{
    const lt::file_storage &files = newInfo.files();
    QHash<QString, lt::file_index_t> newIndex;
    for (const lt::file_index_t i : files.file_range()) {
        if (!files.pad_file_at(i))
            newIndex.insert(QString::fromStdString(files.file_path(i)), i);
    }
    const QString self = QString::fromStdString(lt::aux::to_hex(newInfo.info_hashes().get_best()));
    QSet<QString> direct; // base and file of every patch to this release
    const auto key = [](const QString &base, const QString &file) {
        return base + QLatin1Char(' ') + file;
    };
    for (const FilePatch &patch : std::as_const(*patches))
        direct.insert(key(patch.base, patch.file));

    struct Carried
    {
        FilePatch patch;
        QString from; // the patch file in its release's folder
    };
    QList<Carried> candidates;
    QSet<QString> seen;
    for (const LiveRelease &release : live) {
        const QByteArray bytes = readBytes(release.torrent);
        const auto info = bytes.isEmpty() ? nullptr : loadTorrent(bytes);
        QList<FilePatch> listed;
        if (!info || info->info_hashes() == newInfo.info_hashes() ||
            !readPatchList(bytes, &listed).isEmpty())
            continue;
        const QString hash =
            QString::fromStdString(lt::aux::to_hex(info->info_hashes().get_best()));
        const lt::file_storage &theirs = info->files();
        QHash<QString, lt::file_index_t> theirIndex;
        for (const lt::file_index_t i : theirs.file_range()) {
            if (!theirs.pad_file_at(i))
                theirIndex.insert(QString::fromStdString(theirs.file_path(i)), i);
        }
        const QString folder = patchesDir(options.channelDir, options.platform, release.md5);
        for (FilePatch patch : std::as_const(listed)) {
            const auto mine = newIndex.constFind(patch.file);
            const auto their = theirIndex.constFind(patch.file);
            if (patch.base == self || mine == newIndex.constEnd() ||
                their == theirIndex.constEnd() || direct.contains(key(patch.base, patch.file)))
                continue;
            const QString from = QDir(folder).filePath(patch.url.section(QLatin1Char('/'), -1));
            if (!QFileInfo(from).isFile())
                continue;
            if (files.root(*mine) == theirs.root(*their) &&
                files.file_size(*mine) == patch.resultSize) {
                direct.insert(key(patch.base, patch.file));
                if (const QString reason =
                        linkPatch(from, options.patchDir, patch.sha256, &patch.url);
                    !reason.isEmpty())
                    return reason;
                patches->append(patch);
                ++summary->forwarded;
                continue;
            }
            patch.release = hash;
            const QString id = key(patch.base + hash, patch.file);
            if (seen.contains(id))
                continue;
            seen.insert(id);
            candidates.append({patch, from});
        }
    }

    // A hop is of use where its release is the base of a patch to this
    // release, or of a hop kept already.
    QSet<QString> reach = direct;
    QList<bool> kept(candidates.size(), false);
    for (bool grew = true; grew;) {
        grew = false;
        for (qsizetype i = 0; i < candidates.size(); ++i) {
            const FilePatch &hop = candidates.at(i).patch;
            if (kept.at(i) || !reach.contains(key(hop.release, hop.file)))
                continue;
            kept[i] = true;
            reach.insert(key(hop.base, hop.file));
            grew = true;
        }
    }
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        if (!kept.at(i))
            continue;
        FilePatch hop = candidates.at(i).patch;
        if (const QString reason =
                linkPatch(candidates.at(i).from, options.patchDir, hop.sha256, &hop.url);
            !reason.isEmpty())
            return reason;
        hops->append(hop);
        ++summary->hops;
    }
    return {};
}

} // namespace

QString patchesDir(const QString &channelDir, const QString &platform, const QString &md5)
{
    return QDir(channelDir).filePath(platform + QStringLiteral("/patches/") + md5);
}

QString makeFilePatch(const QString &oldFile, const QString &newFile, const QString &out, int level,
                      qint64 limit, qint64 *size, QByteArray *sha256)
{
    *size = 0;
    Mapping reference;
    if (const QString reason = reference.open(oldFile); !reason.isEmpty())
        return reason;
    // The new file is mapped too and handed to zstd whole: zstd then finds its
    // matches in the map instead of in a window-sized copy of its own, which
    // for a large file was most of the tool's memory.
    Mapping input;
    if (const QString reason = input.open(newFile, MADV_SEQUENTIAL); !reason.isEmpty())
        return reason;
    const qint64 total = input.length;

    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context)
        return QStringLiteral("out of memory for a patch");
    ZSTD_CCtx *cctx = context.get();
    const auto set = [cctx](ZSTD_cParameter parameter, int value) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
    };
    // The window spans the old file so that its far end is still in reach;
    // long-distance matching finds what moved over such distances.
    const int windowLog = windowLogFor(std::max(total, reference.length));
    if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_windowLog, windowLog) ||
        !set(ZSTD_c_enableLongDistanceMatching, 1) || !set(ZSTD_c_checksumFlag, 1) ||
        !set(ZSTD_c_stableInBuffer, 1) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, static_cast<unsigned long long>(total))))
        return QStringLiteral("unable to set up a patch for %1").arg(quoted(newFile));
    if (reference.length > 0 &&
        ZSTD_isError(
            ZSTD_CCtx_refPrefix(cctx, reference.data, static_cast<std::size_t>(reference.length))))
        return QStringLiteral("unable to use %1 as a patch's base").arg(quoted(oldFile));

    QSaveFile output(out);
    if (!output.open(QIODevice::WriteOnly))
        return QStringLiteral("unable to write %1: %2").arg(quoted(out), output.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    char empty = 0;
    ZSTD_inBuffer source{total ? input.data : &empty, static_cast<std::size_t>(total), 0};
    // What lies further back than the window is out of zstd's reach: its
    // pages leave the process, so that a file larger than the window is not
    // resident whole (they are read again from the file should zstd look).
    const qint64 window = qint64(1) << windowLog;
    qint64 dropped = 0;
    qint64 written = 0;
    for (std::size_t left = 1; left != 0;) {
        ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
        left = ZSTD_compressStream2(cctx, &sink, &source, ZSTD_e_end);
        if (ZSTD_isError(left))
            return QStringLiteral("unable to make the patch of %1: %2")
                .arg(quoted(newFile), QString::fromLatin1(ZSTD_getErrorName(left)));
        written += qint64(sink.pos);
        // Beyond what the pieces cost, the patch is of no use: stop here.
        if (written >= limit) {
            output.cancelWriting();
            return {};
        }
        if (output.write(buffer.data(), qint64(sink.pos)) != qint64(sink.pos))
            return QStringLiteral("unable to write %1: %2").arg(quoted(out), output.errorString());
        hash.addData(QByteArrayView(buffer.data(), qsizetype(sink.pos)));
        const qint64 reach = qint64(source.pos) - window; // in the new file
        if (reach - dropped >= kDropStep) {
            reference.drop(reference.length + reach);
            input.drop(reach);
            dropped = reach;
        }
    }
    if (input.changed())
        return QStringLiteral("%1 changed while its patch was made").arg(quoted(newFile));
    if (!output.commit())
        return QStringLiteral("unable to write %1: %2").arg(quoted(out), output.errorString());
    *size = written;
    *sha256 = hash.result();
    return {};
}

QString makePatches(const PatchOptions &options, QList<FilePatch> *patches, QList<FilePatch> *hops,
                    PatchSummary *summary)
{
    patches->clear();
    hops->clear();
    *summary = PatchSummary();
    if (options.releases <= 0)
        return {};
    const auto newInfo = loadTorrent(options.torrent);
    if (!newInfo)
        return QStringLiteral("unable to read the new torrent");

    // The newest first: the current release, then those replaced last.
    QList<LiveRelease> live;
    for (const LiveRelease &release : liveReleases(options.channelDir, options.config)) {
        if (release.platform == options.platform && !release.dataDir.isEmpty())
            live.append(release);
    }
    std::stable_sort(live.begin(), live.end(), [](const LiveRelease &a, const LiveRelease &b) {
        if (a.retired.isNull() != b.retired.isNull())
            return a.retired.isNull();
        return a.retired > b.retired;
    });
    QList<Release> bases;
    for (const LiveRelease &release : std::as_const(live)) {
        if (bases.size() >= options.releases)
            break;
        QFile file(release.torrent);
        const auto info = file.open(QIODevice::ReadOnly) ? loadTorrent(file.readAll()) : nullptr;
        // The same data again (a republish) needs no patch.
        if (!info || info->info_hashes() == newInfo->info_hashes())
            continue;
        bases.append({release.md5, info, release.dataDir});
    }

    const lt::file_storage &files = newInfo->files();
    for (const Release &base : std::as_const(bases)) {
        const lt::file_storage &oldFiles = base.info->files();
        QHash<QString, lt::file_index_t> oldIndex;
        for (const lt::file_index_t i : oldFiles.file_range()) {
            if (!oldFiles.pad_file_at(i))
                oldIndex.insert(QString::fromStdString(oldFiles.file_path(i)), i);
        }
        const QString baseHash =
            QString::fromStdString(lt::aux::to_hex(base.info->info_hashes().get_best()));
        bool used = false;
        for (const lt::file_index_t i : files.file_range()) {
            if (files.pad_file_at(i) || files.file_size(i) == 0)
                continue;
            const QString path = QString::fromStdString(files.file_path(i));
            const auto found = oldIndex.constFind(path);
            if (found == oldIndex.constEnd() || oldFiles.file_size(*found) == 0)
                continue;
            if (files.root(i) == oldFiles.root(*found))
                continue;
            const qint64 without = fetchedWithout(*base.info, *found, *newInfo, i);
            if (without <= 0)
                continue;
            const QString name = QStringLiteral("%1-%2.zst").arg(baseHash).arg(static_cast<int>(i));
            const QString oldPath = QDir(base.dataDir).filePath(path);
            const QString newPath = QDir(options.gameDir).filePath(path);
            const QString out = QDir(options.patchDir).filePath(name);
            FilePatch patch;
            if (const QString reason = makeFilePatch(oldPath, newPath, out, kFastPatchLevel,
                                                     without, &patch.size, &patch.sha256);
                !reason.isEmpty())
                return reason;
            if (files.file_size(i) <= kStrongPatchLimit) {
                const QString strongOut = out + QStringLiteral(".strong");
                qint64 strongSize = 0;
                QByteArray strongSha;
                if (const QString reason = makeFilePatch(
                        oldPath, newPath, strongOut, kStrongPatchLevel,
                        patch.size > 0 ? patch.size : without, &strongSize, &strongSha);
                    !reason.isEmpty())
                    return reason;
                if (strongSize > 0) {
                    QFile::remove(out);
                    if (!QFile::rename(strongOut, out))
                        return QStringLiteral("unable to write %1").arg(quoted(out));
                    patch.size = strongSize;
                    patch.sha256 = strongSha;
                }
            }
            if (patch.size == 0) {
                ++summary->skipped;
                continue;
            }
            patch.base = baseHash;
            patch.baseIndex = static_cast<int>(*found);
            patch.baseSize = oldFiles.file_size(*found);
            patch.file = path;
            patch.resultSize = files.file_size(i);
            patch.resultSha256 = sha256Of(QDir(options.gameDir).filePath(path));
            if (patch.resultSha256.isEmpty())
                return QStringLiteral("unable to read %1")
                    .arg(quoted(QDir(options.gameDir).filePath(path)));
            patch.url = QStringLiteral("_patches/") + name;
            patches->append(patch);
            ++summary->made;
            summary->bytes += patch.size;
            summary->saved += without - patch.size;
            used = true;
        }
        if (used)
            ++summary->bases;
    }
    return carryPatches(options, *newInfo, live, patches, hops, summary);
}

QString addPatchList(QByteArray *torrent, const QList<FilePatch> &patches,
                     const QList<FilePatch> &hops)
{
    lt::error_code ec;
    const lt::bdecode_node node =
        lt::bdecode({torrent->constData(), static_cast<std::ptrdiff_t>(torrent->size())}, ec);
    if (ec || node.type() != lt::bdecode_node::dict_t || !node.dict_find_dict("info"))
        return QStringLiteral("unable to list the patches: not a torrent");
    const lt::span<char const> info = node.dict_find_dict("info").data_section();
    const QByteArray list = encodePatchList(patches);
    const QByteArray hopList = encodePatchList(hops);
    std::vector<char> out;
    try {
        lt::entry root(node);
        // Not a byte of "info" may change: the info-hashes are the swarm's
        // identity.
        root["info"] = lt::entry::preformatted_type(info.begin(), info.end());
        lt::entry &delta = root[release::deltaKey];
        if (delta.type() != lt::entry::dictionary_t)
            delta = lt::entry(lt::entry::dictionary_t);
        delta[kPatchesKey] =
            lt::bdecode({list.constData(), static_cast<std::ptrdiff_t>(list.size())});
        if (!hops.isEmpty())
            delta[kHopsKey] =
                lt::bdecode({hopList.constData(), static_cast<std::ptrdiff_t>(hopList.size())});
        lt::bencode(std::back_inserter(out), root);
    } catch (const std::exception &e) {
        return QStringLiteral("unable to list the patches: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    }
    *torrent = QByteArray(out.data(), static_cast<qsizetype>(out.size()));
    return {};
}

} // namespace publish
