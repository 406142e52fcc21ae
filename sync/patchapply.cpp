#include "sync/patchapply.h"

#include "app/logging.h"
#include "sync/filedescriptor.h"
#include "sync/format/patchlist.h"
#include "sync/format/torrentlimits.h"
#include "sync/piecereuse.h"
#include "sync/verifiedstate.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QStorageInfo>
#include <QTimer>
#include <QUrl>

#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace lt = libtorrent;

namespace PatchApply {

namespace {

// A patch gets this long, and a second more for each 64 KiB: a line that
// slow fetches the pieces from the swarm instead.
constexpr int kBaseDeadlineMs = 15000;
constexpr qint64 kBytesPerSecondAtLeast = 64 * 1024;

QString tr(const char *text)
{
    return QCoreApplication::translate("PatchApply", text);
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

class Mapped
{
public:
    Mapped(void *address, std::size_t bytes)
        : data(address)
        , length(bytes)
    {
    }
    ~Mapped()
    {
        if (data != MAP_FAILED && data)
            ::munmap(data, length);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    bool ok() const { return data != MAP_FAILED; }
    void *data;
    std::size_t length;
};

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

QString applyInto(const QString &base, const QString &patch, int outFd, qint64 resultSize,
                  const QByteArray &resultSha256, const std::function<void(qint64)> &progress)
{
    const FileDescriptor baseFd(::open(QFile::encodeName(base).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (baseFd.get() < 0 || ::fstat(baseFd.get(), &st) != 0)
        return QStringLiteral("unable to read the base: %1").arg(systemError());
    const std::size_t baseSize = static_cast<std::size_t>(st.st_size);
    const Mapped reference(
        baseSize ? ::mmap(nullptr, baseSize, PROT_READ, MAP_PRIVATE, baseFd.get(), 0) : nullptr,
        baseSize);
    if (!reference.ok())
        return QStringLiteral("unable to map the base: %1").arg(systemError());
    // Reserved whole before the first byte, so that a disk that fills up
    // fails here rather than in a write to the map.
    if (resultSize > 0 && ::posix_fallocate(outFd, 0, resultSize) != 0)
        return QStringLiteral("no room for the patched file");
    const std::size_t outSize = static_cast<std::size_t>(resultSize);
    // The result is written straight into the new file's pages: the decoder's
    // window is the file itself, not a copy in memory.
    const Mapped result(
        outSize ? ::mmap(nullptr, outSize, PROT_READ | PROT_WRITE, MAP_SHARED, outFd, 0) : nullptr,
        outSize);
    if (!result.ok())
        return QStringLiteral("unable to map the patched file: %1").arg(systemError());

    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    ZSTD_DCtx *dctx = context.get();
    if (!dctx ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)) ||
        (baseSize && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, reference.data, baseSize))))
        return QStringLiteral("unable to set up the patch");
    QFile input(patch);
    if (!input.open(QIODevice::ReadOnly))
        return QStringLiteral("unable to read the patch: %1").arg(input.errorString());
    std::vector<char> in(ZSTD_DStreamInSize());
    char empty = 0;
    ZSTD_outBuffer sink{outSize ? result.data : &empty, outSize, 0};
    std::size_t left = 1;
    for (;;) {
        const qint64 got = input.read(in.data(), qint64(in.size()));
        if (got < 0)
            return QStringLiteral("unable to read the patch: %1").arg(input.errorString());
        if (got == 0)
            break;
        ZSTD_inBuffer source{in.data(), static_cast<std::size_t>(got), 0};
        while (source.pos < source.size) {
            if (left == 0)
                return QStringLiteral("the patch goes on after its end");
            left = ZSTD_decompressStream(dctx, &sink, &source);
            if (ZSTD_isError(left))
                return QStringLiteral("the patch does not apply: %1")
                    .arg(QString::fromLatin1(ZSTD_getErrorName(left)));
            if (left != 0 && sink.pos == sink.size && source.pos < source.size)
                return QStringLiteral("the patch makes a longer file than listed");
        }
        if (progress)
            progress(qint64(sink.pos));
    }
    if (left != 0 || sink.pos != outSize)
        return QStringLiteral("the patch ends early");

    // libtorrent's SHA-256 uses the processor's SHA instructions: 0.8 s for a
    // 1 GiB file here, where QCryptographicHash took 8.7 s.
    lt::hasher256 hash;
    constexpr std::size_t chunk = 4 * 1024 * 1024;
    for (std::size_t at = 0; at < outSize; at += chunk) {
        const std::size_t n = std::min(chunk, outSize - at);
        hash.update(static_cast<const char *>(result.data) + at, static_cast<int>(n));
    }
    const lt::sha256_hash digest = hash.final();
    if (QByteArray(digest.data(), digest.size()) != resultSha256)
        return QStringLiteral("the patched file is not the listed one");
    if (outSize && ::msync(result.data, outSize, MS_SYNC) != 0)
        return QStringLiteral("unable to write the patched file: %1").arg(systemError());
    return {};
}

// A GET of at most `limit` bytes into `path` within the deadline; returns
// the bytes received (even when it fails) and the reason in *error.
qint64 fetch(const QUrl &url, qint64 limit, const QString &path, QString *error)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = out.errorString();
        return 0;
    }
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = network.get(request);
    qint64 received = 0;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        *error = QStringLiteral("too slow");
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        if (received > limit) {
            *error = QStringLiteral("longer than listed");
            reply->abort();
            return;
        }
        if (out.write(chunk) != chunk.size()) {
            *error = out.errorString();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(
        int(std::min<qint64>(kBaseDeadlineMs + limit * 1000 / kBytesPerSecondAtLeast, INT_MAX)));
    loop.exec();
    // An aborted reply is closed and has nothing more to give.
    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    received += rest.size();
    if (error->isEmpty() && received <= limit)
        out.write(rest);
    if (error->isEmpty() && reply->error() != QNetworkReply::NoError)
        *error = reply->errorString();
    if (error->isEmpty() && received != limit)
        *error = QStringLiteral("not of the listed size");
    reply->deleteLater();
    return received;
}

// The torrent of the release the data is from, when the update kept it.
std::unique_ptr<lt::torrent_info> baseTorrent(const QString &torrentFile, const QString &base)
{
    const QString kept = PieceReuse::previousTorrentFile(torrentFile);
    if (!QFileInfo::exists(kept))
        return nullptr;
    try {
        auto info = std::make_unique<lt::torrent_info>(kept.toStdString(), gameTorrentLimits());
        if (QString::fromStdString(lt::aux::to_hex(info->info_hashes().get_best())) == base)
            return info;
    } catch (const std::exception &) {
    }
    return nullptr;
}

// What the player would fetch for the file without a patch: the pieces whose
// hash differs from the base's piece at the same place, the file whole when
// the two torrents cannot tell.
qint64 fetchedWithout(const lt::torrent_info *base, const lt::torrent_info &info,
                      lt::file_index_t file)
{
    const lt::file_storage &files = info.files();
    const qint64 size = files.file_size(file);
    if (!base || base->piece_length() != info.piece_length() || !base->v2() || !info.v2())
        return size;
    const lt::file_storage &old = base->files();
    const std::string path = files.file_path(file);
    for (const lt::file_index_t i : old.file_range()) {
        if (old.file_path(i) != path)
            continue;
        constexpr std::ptrdiff_t hashSize = 32;
        const lt::span<char const> oldLayer = base->piece_layer(i);
        const lt::span<char const> newLayer = info.piece_layer(file);
        const qint64 piece = info.piece_length();
        qint64 fetched = 0;
        for (qint64 n = 0; n * piece < size; ++n) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(n) * hashSize;
            const bool same =
                at + hashSize <= newLayer.size() && at + hashSize <= oldLayer.size() &&
                std::memcmp(newLayer.data() + at, oldLayer.data() + at, hashSize) == 0;
            if (!same)
                fetched += std::min(piece, size - n * piece);
        }
        return fetched;
    }
    return size;
}

// A player further behind may go through at most this many patches for one
// file; each one costs a round trip and a full write of the file.
constexpr int kMaxSteps = 4;
// The ways tried for one file at most: a list that offers very many hops
// from every release costs a bounded search, not one that grows with it cubed.
constexpr int kMaxWaysTried = 4096;

struct Candidate
{
    QList<FilePatch> steps; // from the data at hand to this release's file
    QString target;
    qint64 bytes = 0; // what the patches of the steps cost together
};

// The cheapest way from release `from` to this release's file: a patch of
// this release, or hops through the releases between and then such a patch.
// It must cost less than `limit` (what the pieces would), and each hop must
// start from what the one before it makes.
void cheapest(const QString &from, const QMultiHash<QString, FilePatch> &hops,
              const QHash<QString, FilePatch> &finals, qint64 limit, QList<FilePatch> *path,
              qint64 cost, QSet<QString> *visited, int *budget, Candidate *best)
{
    if (--*budget < 0)
        return;
    const qint64 sizeBefore = path->isEmpty() ? -1 : path->last().resultSize;
    const auto fits = [&](const FilePatch &step) {
        return sizeBefore < 0 || step.baseSize == sizeBefore;
    };
    if (const auto done = finals.constFind(from); done != finals.constEnd() && fits(*done)) {
        const qint64 total = cost + done->size;
        if (total < limit && (best->steps.isEmpty() || total < best->bytes)) {
            best->steps = *path;
            best->steps.append(*done);
            best->bytes = total;
        }
    }
    if (path->size() + 1 >= kMaxSteps)
        return;
    visited->insert(from);
    for (auto it = hops.constFind(from); it != hops.constEnd() && it.key() == from; ++it) {
        if (visited->contains(it->release) || !fits(*it))
            continue;
        path->append(*it);
        cheapest(it->release, hops, finals, limit, path, cost + it->size, visited, budget, best);
        path->removeLast();
    }
    visited->remove(from);
}

// The listed patches whose base is the data at hand: the record names the
// base release (or the first hop's) and still vouches for the file.
QList<Candidate> candidates(const QString &torrentFile, const QByteArray &torrent,
                            const lt::torrent_info &info, const QString &saveDir)
{
    QList<FilePatch> patches;
    QList<FilePatch> hops;
    if (const QString reason = readPatchList(torrent, &patches); !reason.isEmpty()) {
        qCWarning(lcSync) << "PatchApply::candidates() patch list ignored:" << reason;
        return {};
    }
    // Without the hops, the patches from the player's own release still serve.
    if (const QString reason = readPatchHops(torrent, &hops); !reason.isEmpty())
        qCWarning(lcSync) << "PatchApply::candidates() hops ignored:" << reason;
    VerifiedState::Recorded record;
    if (patches.isEmpty() || !VerifiedState::recorded(torrentFile, &record))
        return {};
    const QString dir = QDir::cleanPath(QFileInfo(saveDir).absoluteFilePath());
    if (record.saveDir != dir)
        return {};
    const QString base = QString::fromStdString(
        lt::aux::to_hex({record.infoHash.constData(), record.infoHash.size()}));
    QHash<QString, qint64> sizes; // the new release's files, by path
    QHash<QString, lt::file_index_t> indices;
    const lt::file_storage &files = info.files();
    for (const lt::file_index_t i : files.file_range()) {
        sizes.insert(QString::fromStdString(files.file_path(i)), files.file_size(i));
        indices.insert(QString::fromStdString(files.file_path(i)), i);
    }
    // By file, then by the release each one starts from.
    QHash<QString, QHash<QString, FilePatch>> finals;
    for (const FilePatch &patch : std::as_const(patches)) {
        if (sizes.value(patch.file, -1) == patch.resultSize &&
            !finals[patch.file].contains(patch.base))
            finals[patch.file].insert(patch.base, patch);
    }
    QHash<QString, QMultiHash<QString, FilePatch>> steps;
    for (const FilePatch &hop : std::as_const(hops)) {
        if (finals.contains(hop.file))
            steps[hop.file].insert(hop.base, hop);
    }
    // Patches, one or a chain, are worth it only below what the pieces cost.
    const std::unique_ptr<lt::torrent_info> from = baseTorrent(torrentFile, base);
    QList<Candidate> out;
    for (auto it = finals.constBegin(); it != finals.constEnd(); ++it) {
        const qint64 limit = fetchedWithout(from.get(), info, indices.value(it.key()));
        Candidate best;
        QList<FilePatch> path;
        QSet<QString> visited;
        int budget = kMaxWaysTried;
        cheapest(base, steps.value(it.key()), it.value(), limit, &path, 0, &visited, &budget,
                 &best);
        if (best.steps.isEmpty())
            continue;
        const FilePatch &first = best.steps.first();
        if (std::size_t(first.baseIndex) >= record.facts.size())
            continue;
        const VerifiedState::FileFacts &facts = record.facts[std::size_t(first.baseIndex)];
        best.target = dir + QLatin1Char('/') + first.file;
        if (facts.size != first.baseSize || VerifiedState::factsOfFile(best.target) != facts) {
            qCDebug(lcSync) << "PatchApply::candidates() changed since verified, no patch for"
                            << first.file;
            continue;
        }
        if (best.steps.size() > 1)
            qCDebug(lcSync) << "PatchApply::candidates() a chain of" << best.steps.size()
                            << "patches," << best.bytes << "bytes, for" << first.file;
        out.append(best);
    }
    // By path, so that every run applies them in the same order.
    std::sort(out.begin(), out.end(),
              [&](const Candidate &a, const Candidate &b) { return a.target < b.target; });
    return out;
}

// Fetches the patch beside `target` and checks it; empty or why not.
QString fetchChecked(const FilePatch &patch, const QString &patchFile,
                     const std::vector<QUrl> &seeds, Outcome *outcome)
{
    QString error;
    for (const QUrl &seed : seeds) {
        error.clear();
        outcome->fetched += fetch(seed.resolved(QUrl(patch.url)), patch.size, patchFile, &error);
        if (error.isEmpty())
            break;
    }
    if (seeds.empty())
        error = QStringLiteral("no web seed");
    if (!error.isEmpty())
        return QStringLiteral("(fetch: %1)").arg(error);
    QFile check(patchFile);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!check.open(QIODevice::ReadOnly) || !hash.addData(&check) || hash.result() != patch.sha256)
        return QStringLiteral("(the patch is damaged)");
    return {};
}

Outcome work(const QList<Candidate> &list, const std::vector<QUrl> &seeds,
             const std::function<void(int percent)> &progress, const std::atomic<bool> &stop)
{
    Outcome outcome;
    qint64 total = 0;
    for (const Candidate &c : list) {
        for (const FilePatch &step : c.steps)
            total += step.resultSize;
    }
    qint64 before = 0;
    for (const Candidate &c : list) {
        if (stop)
            break;
        const FilePatch &patch = c.steps.last();
        const QString patchFile = c.target + QStringLiteral(".velto-patch");
        const QString newFile = c.target + QStringLiteral(".velto-new");
        // What a hop makes lives only until the next hop has read it.
        const auto hopFile = [&](int step) {
            return c.target + QStringLiteral(".velto-hop%1").arg(step);
        };
        const auto failed = [&](const QString &why) {
            qCWarning(lcSync) << "PatchApply::apply() no patch for" << patch.file << why
                              << "- its pieces come from the swarm";
            QFile::remove(patchFile);
            QFile::remove(newFile);
            for (int step = 0; step < c.steps.size(); ++step)
                QFile::remove(hopFile(step));
        };
        const QFileInfo where(c.target);
        QString reason;
        QString source = c.target;
        std::unique_ptr<FileDescriptor> out;
        for (int step = 0; step < c.steps.size() && reason.isEmpty(); ++step) {
            if (stop) {
                reason = QStringLiteral("(stopped)");
                break;
            }
            const FilePatch &hop = c.steps.at(step);
            const bool last = step + 1 == c.steps.size();
            const QStorageInfo storage(where.absolutePath());
            if (!storage.isValid() || storage.bytesAvailable() < hop.resultSize + hop.size) {
                reason = QStringLiteral("(no room for the new copy)");
                break;
            }
            if (reason = fetchChecked(hop, patchFile, seeds, &outcome); !reason.isEmpty())
                break;
            const QString made = last ? newFile : hopFile(step);
            QFile::remove(made);
            out = std::make_unique<FileDescriptor>(::open(
                QFile::encodeName(made).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (out->get() < 0) {
                reason = QStringLiteral("(%1)").arg(systemError());
                break;
            }
            if (const QString why =
                    applyInto(source, patchFile, out->get(), hop.resultSize, hop.resultSha256,
                              [&](qint64 done) {
                                  if (progress && total > 0)
                                      progress(int((before + done) * 100 / total));
                              });
                !why.isEmpty()) {
                reason = QStringLiteral("(%1)").arg(why);
                break;
            }
            QFile::remove(patchFile);
            if (source != c.target)
                QFile::remove(source);
            source = made;
            before += hop.resultSize;
        }
        if (reason.isEmpty() &&
            (::fsync(out->get()) != 0 || ::rename(QFile::encodeName(newFile).constData(),
                                                  QFile::encodeName(c.target).constData()) != 0))
            reason = QStringLiteral("(%1)").arg(systemError());
        if (!reason.isEmpty()) {
            failed(reason);
            continue;
        }
        const FileDescriptor dirFd(::open(QFile::encodeName(where.absolutePath()).constData(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() >= 0)
            ::fsync(dirFd.get());
        outcome.patched.append(patch.file);
    }
    return outcome;
}

} // namespace

QString applyFilePatch(const QString &base, const QString &patch, const QString &out,
                       qint64 resultSize, const QByteArray &resultSha256,
                       const std::function<void(qint64 done)> &progress)
{
    const QByteArray native = QFile::encodeName(out);
    QString reason;
    {
        const FileDescriptor fd(
            ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0)
            return QStringLiteral("unable to make %1: %2").arg(out, systemError());
        reason = applyInto(base, patch, fd.get(), resultSize, resultSha256, progress);
    }
    if (!reason.isEmpty())
        ::unlink(native.constData());
    return reason;
}

Outcome apply(const QString &torrentFile, const QByteArray &torrent, const lt::torrent_info &info,
              const QString &saveDir, const Status &status, const std::atomic<bool> &stop)
{
    const QList<Candidate> list = candidates(torrentFile, torrent, info, saveDir);
    if (list.isEmpty())
        return {};
    std::vector<QUrl> seeds;
    for (const lt::web_seed_entry &seed : info.web_seeds())
        seeds.emplace_back(QString::fromStdString(seed.url));
    if (status)
        status(tr("Updating: applying patch"));
    int shown = -1;
    const Outcome outcome = work(
        list, seeds,
        [&](int percent) {
            if (std::exchange(shown, percent) != percent && status)
                status(tr("Updating: applying patch (%1%)").arg(percent));
        },
        stop);
    qCInfo(lcSync).noquote() << "PatchApply::apply() patches brought" << outcome.patched.size()
                             << "of" << list.size() << "files," << outcome.fetched
                             << "patch bytes fetched";
    return outcome;
}

} // namespace PatchApply
