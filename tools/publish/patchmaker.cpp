#include "patchmaker.h"

#include "sync/format/releasesignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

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
    QString open(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0)
            return QStringLiteral("unable to read %1: %2").arg(quoted(path), systemError());
        length = st.st_size;
        if (length == 0)
            return {};
        void *mapped =
            ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED)
            return QStringLiteral("unable to map %1: %2").arg(quoted(path), systemError());
        data = mapped;
        // Matches are looked up all over the old file.
        ::madvise(data, static_cast<std::size_t>(length), MADV_RANDOM);
        return {};
    }
    void *data = nullptr;
    qint64 length = 0;

private:
    int fd = -1;
};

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

} // namespace

QString makeFilePatch(const QString &oldFile, const QString &newFile, const QString &out, int level,
                      qint64 limit, qint64 *size, QByteArray *sha256)
{
    *size = 0;
    Mapping reference;
    if (const QString reason = reference.open(oldFile); !reason.isEmpty())
        return reason;
    QFile input(newFile);
    if (!input.open(QIODevice::ReadOnly))
        return QStringLiteral("unable to read %1: %2").arg(quoted(newFile), input.errorString());
    const qint64 total = input.size();

    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context)
        return QStringLiteral("out of memory for a patch");
    ZSTD_CCtx *cctx = context.get();
    const auto set = [cctx](ZSTD_cParameter parameter, int value) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
    };
    // The window spans the old file so that its far end is still in reach;
    // long-distance matching finds what moved over such distances.
    if (!set(ZSTD_c_compressionLevel, level) ||
        !set(ZSTD_c_windowLog, windowLogFor(std::max(total, reference.length))) ||
        !set(ZSTD_c_enableLongDistanceMatching, 1) || !set(ZSTD_c_checksumFlag, 1) ||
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
    std::vector<char> in(ZSTD_CStreamInSize());
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    qint64 written = 0;
    qint64 read = 0;
    for (;;) {
        const qint64 got = input.read(in.data(), qint64(in.size()));
        if (got < 0)
            return QStringLiteral("unable to read %1: %2")
                .arg(quoted(newFile), input.errorString());
        read += got;
        const bool last = got == 0 || read >= total;
        ZSTD_inBuffer source{in.data(), static_cast<std::size_t>(got), 0};
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer sink{buffer.data(), buffer.size(), 0};
            const std::size_t left =
                ZSTD_compressStream2(cctx, &sink, &source, last ? ZSTD_e_end : ZSTD_e_continue);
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
                return QStringLiteral("unable to write %1: %2")
                    .arg(quoted(out), output.errorString());
            hash.addData(QByteArrayView(buffer.data(), qsizetype(sink.pos)));
            finished = last ? left == 0 : source.pos == source.size;
        }
        if (last)
            break;
    }
    if (read != total)
        return QStringLiteral("%1 changed while its patch was made").arg(quoted(newFile));
    if (!output.commit())
        return QStringLiteral("unable to write %1: %2").arg(quoted(out), output.errorString());
    *size = written;
    *sha256 = hash.result();
    return {};
}

QString makePatches(const PatchOptions &options, QList<FilePatch> *patches, PatchSummary *summary)
{
    patches->clear();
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
    return {};
}

QString addPatchList(QByteArray *torrent, const QList<FilePatch> &patches)
{
    lt::error_code ec;
    const lt::bdecode_node node =
        lt::bdecode({torrent->constData(), static_cast<std::ptrdiff_t>(torrent->size())}, ec);
    if (ec || node.type() != lt::bdecode_node::dict_t || !node.dict_find_dict("info"))
        return QStringLiteral("unable to list the patches: not a torrent");
    const lt::span<char const> info = node.dict_find_dict("info").data_section();
    const QByteArray list = encodePatchList(patches);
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
        lt::bencode(std::back_inserter(out), root);
    } catch (const std::exception &e) {
        return QStringLiteral("unable to list the patches: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    }
    *torrent = QByteArray(out.data(), static_cast<qsizetype>(out.size()));
    return {};
}

} // namespace publish
