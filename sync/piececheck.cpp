#include "sync/piececheck.h"

#include "app/logging.h"
#include "sync/filedescriptor.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lt = libtorrent;

namespace {

constexpr int blockSize = 16 * 1024;
// Each read covers whole pieces and at least this much: the kernel's
// read-ahead and the device see large requests, and a thread never holds
// more than one such buffer.
constexpr std::int64_t readBytes = 2 * 1024 * 1024;
// How many reads in a row one thread takes.
constexpr int readsPerRun = 4;

// A game file below the data directory, opened without following a link at
// any level: what libtorrent would be handed through a link is not the
// player's game. Anything but a regular file counts as missing.
int openGameFile(int root, const std::string &path)
{
    std::size_t start = 0;
    FileDescriptor folder;
    int at = root;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string name =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (slash == std::string::npos) {
            FileDescriptor file(
                ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat facts
            {
            };
            if (file.get() < 0 || ::fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode))
                return -1;
            ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            return file.release();
        }
        folder.reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0)
            return -1;
        at = folder.get();
        start = slash + 1;
    }
}

// Reads up to length bytes at offset; returns how many it got.
std::int64_t readAt(int fd, char *data, std::int64_t length, std::int64_t offset)
{
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, data + done, std::size_t(length - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

lt::sha256_hash parentOf(const lt::sha256_hash &left, const lt::sha256_hash &right)
{
    lt::hasher256 h;
    h.update(left.data(), int(left.size()));
    h.update(right.data(), int(right.size()));
    return h.final();
}

// The root of a tree of 2^height leaves, the first of them given, the rest
// subtrees whose every leaf is `pad`.
lt::sha256_hash merkleRoot(std::vector<lt::sha256_hash> nodes, int height, lt::sha256_hash pad)
{
    if (nodes.empty())
        nodes.push_back(pad);
    for (int level = 0; level < height; ++level) {
        std::vector<lt::sha256_hash> up((nodes.size() + 1) / 2);
        for (std::size_t i = 0; i < up.size(); ++i)
            up[i] = parentOf(nodes[2 * i], 2 * i + 1 < nodes.size() ? nodes[2 * i + 1] : pad);
        nodes = std::move(up);
        pad = parentOf(pad, pad);
    }
    return nodes.front();
}

int heightFor(std::int64_t leaves)
{
    int height = 0;
    while ((std::int64_t(1) << height) < leaves)
        ++height;
    return height;
}

// A subtree of zero leaves: what follows a file's last piece in its tree.
lt::sha256_hash zeroSubtree(int height)
{
    lt::sha256_hash node;
    for (int level = 0; level < height; ++level)
        node = parentOf(node, node);
    return node;
}

// How the v2 hashes of a file are judged.
enum class Layer {
    none,     // a pad file or an empty one
    root,     // one piece or less: the piece's tree is the file's
    perPiece, // the torrent's piece layer, which hashes to the file's root
    whole,    // no usable piece layer: the file is good whole or not at all
};

struct Check
{
    const lt::torrent_info &info;
    const lt::file_storage &files;
    const std::atomic<bool> &stop;
    int root = -1;
    bool v1 = false;
    bool v2 = false;
    int pieces = 0;
    int blocksPerPiece = 0;
    int piecesPerRead = 1;
    int reads = 0;
    // Each read's pieces, [first, last): whole pieces in a row, at most
    // piecesPerRead of them.
    std::vector<std::pair<int, int>> readPieces;
    // The pieces to check.
    lt::typed_bitfield<lt::piece_index_t> wanted;

    std::vector<Layer> layers;
    // Per piece: whether it passed what could be judged at once, its v2 tree
    // root, and the game's bytes in it.
    std::vector<char> passed;
    std::vector<lt::sha256_hash> pieceRoots;
    std::vector<std::int64_t> dataBytes;

    std::atomic<int> nextRun{0};
    std::atomic<int> checked{0};
    std::atomic<std::int64_t> goodBytes{0};
    std::atomic<std::int64_t> readTotal{0};
    std::atomic<int> hashed{0};
    std::atomic<int> running{0};
    std::mutex mutex;
    std::condition_variable finished;

    Check(const lt::torrent_info &torrent, const std::atomic<bool> &stopped)
        : info(torrent)
        , files(torrent.files())
        , stop(stopped)
    {
    }

    void plan();
    void planReads();
    void work();
    void checkRead(int read, std::vector<char> &buffer, std::vector<char> &readable,
                   lt::file_index_t &openFile, FileDescriptor &fd);
    bool v2Passed(lt::piece_index_t piece, lt::file_index_t file, int pieceInFile) const;
    void judgeWholeFiles();
};

void Check::plan()
{
    v1 = info.v1();
    v2 = info.v2();
    pieces = info.num_pieces();
    const std::int64_t pieceLength = info.piece_length();
    blocksPerPiece = int(std::max<std::int64_t>(1, pieceLength / blockSize));
    piecesPerRead = int(std::max<std::int64_t>(1, readBytes / pieceLength));
    passed.assign(std::size_t(pieces), 0);
    dataBytes.assign(std::size_t(pieces), 0);
    if (!v2) {
        planReads();
        return;
    }
    pieceRoots.assign(std::size_t(pieces), lt::sha256_hash());
    layers.assign(std::size_t(files.num_files()), Layer::none);
    const int pieceHeight = heightFor(blocksPerPiece);
    for (const lt::file_index_t f : files.file_range()) {
        const std::int64_t size = files.file_size(f);
        Layer &layer = layers[std::size_t(static_cast<int>(f))];
        if (files.pad_file_at(f) || size == 0)
            continue;
        if (size <= pieceLength) {
            layer = Layer::root;
            continue;
        }
        const lt::span<const char> bytes = info.piece_layer(f);
        const int filePieces = files.file_num_pieces(f);
        layer = Layer::whole;
        if (bytes.size() != std::ptrdiff_t(filePieces) * lt::sha256_hash::size())
            continue;
        std::vector<lt::sha256_hash> hashes(static_cast<std::size_t>(filePieces));
        for (int i = 0; i < filePieces; ++i)
            hashes[std::size_t(i)].assign(bytes.data() + i * lt::sha256_hash::size());
        // The piece layer travels outside the info dictionary: trusted only
        // once it hashes to the root the info-hash covers.
        if (merkleRoot(std::move(hashes), heightFor(filePieces), zeroSubtree(pieceHeight)) ==
            files.root(f))
            layer = Layer::perPiece;
    }
    // A file without a usable piece layer is judged whole: all its pieces
    // are read when any of them is wanted.
    for (const lt::file_index_t f : files.file_range()) {
        if (layers[std::size_t(static_cast<int>(f))] != Layer::whole)
            continue;
        const int firstPiece = int(files.file_offset(f) / pieceLength);
        const int filePieces = files.file_num_pieces(f);
        bool any = false;
        for (int p = firstPiece; p < firstPiece + filePieces; ++p)
            any = any || wanted.get_bit(lt::piece_index_t(p));
        for (int p = firstPiece; any && p < firstPiece + filePieces; ++p)
            wanted.set_bit(lt::piece_index_t(p));
    }
    planReads();
}

void Check::planReads()
{
    for (int p = 0; p < pieces;) {
        if (!wanted.get_bit(lt::piece_index_t(p))) {
            ++p;
            continue;
        }
        int end = p + 1;
        while (end < pieces && end - p < piecesPerRead && wanted.get_bit(lt::piece_index_t(end)))
            ++end;
        readPieces.emplace_back(p, end);
        p = end;
    }
    reads = int(readPieces.size());
}

bool Check::v2Passed(lt::piece_index_t piece, lt::file_index_t file, int pieceInFile) const
{
    const lt::sha256_hash &computed = pieceRoots[std::size_t(static_cast<int>(piece))];
    switch (layers[std::size_t(static_cast<int>(file))]) {
    case Layer::none:
        return true;
    case Layer::root:
        return computed == files.root(file);
    case Layer::perPiece: {
        const lt::span<const char> bytes = info.piece_layer(file);
        return computed == lt::sha256_hash(bytes.data() + pieceInFile * lt::sha256_hash::size());
    }
    case Layer::whole:
        return true; // judged once every piece of the file is in
    }
    return false;
}

void Check::checkRead(int read, std::vector<char> &buffer, std::vector<char> &readable,
                      lt::file_index_t &openFile, FileDescriptor &fd)
{
    const auto [first, last] = readPieces[std::size_t(read)];
    const std::int64_t pieceLength = info.piece_length();
    std::int64_t length = 0;
    for (int p = first; p < last; ++p)
        length += info.piece_size(lt::piece_index_t(p));
    buffer.resize(std::size_t(length));
    readable.assign(std::size_t(last - first), 1);

    // Every slice of the pieces' range: pad files read as zeros, as libtorrent
    // reads them; a piece with any byte the files do not hold is bad.
    std::int64_t at = 0;
    for (const lt::file_slice &slice : files.map_block(lt::piece_index_t(first), 0, int(length))) {
        char *out = buffer.data() + at;
        std::int64_t got = slice.size;
        if (files.pad_file_at(slice.file_index)) {
            std::memset(out, 0, std::size_t(slice.size));
        } else {
            if (openFile != slice.file_index) {
                fd.reset(openGameFile(root, files.file_path(slice.file_index)));
                openFile = slice.file_index;
            }
            got = fd.get() < 0 ? 0 : readAt(fd.get(), out, slice.size, slice.offset);
            readTotal += got;
            const int firstPiece = int(at / pieceLength);
            const int lastPiece = int((at + slice.size - 1) / pieceLength);
            for (int p = firstPiece; p <= lastPiece; ++p)
                dataBytes[std::size_t(first + p)] +=
                    std::min((p + 1) * pieceLength, at + slice.size) -
                    std::max(p * pieceLength, at);
            if (got < slice.size) {
                for (int p = int((at + got) / pieceLength); p <= lastPiece; ++p)
                    readable[std::size_t(p)] = 0;
            }
        }
        at += slice.size;
    }

    for (int p = first; p < last; ++p) {
        const lt::piece_index_t piece(p);
        const char *data = buffer.data() + (p - first) * pieceLength;
        const int size = info.piece_size(piece);
        bool good = readable[std::size_t(p - first)] != 0;
        // A file without a usable piece layer is judged once all of it is in.
        bool deferred = false;
        // In a v2 torrent each piece holds one file's bytes from its start,
        // then padding; those bytes make the piece's tree.
        lt::file_index_t v2File{-1};
        int pieceInFile = 0;
        std::int64_t v2Bytes = 0;
        if (good && v2) {
            for (const lt::file_slice &slice : files.map_block(piece, 0, size)) {
                if (!files.pad_file_at(slice.file_index)) {
                    v2File = slice.file_index;
                    pieceInFile = int(slice.offset / pieceLength);
                    v2Bytes = slice.size;
                    break;
                }
            }
        }
        if (good) {
            ++hashed;
            lt::hasher sha1;
            std::vector<lt::sha256_hash> leaves;
            leaves.reserve(std::size_t(blocksPerPiece));
            // Block by block, so that both hashes read the bytes while they
            // are in the processor's cache.
            for (std::int64_t offset = 0; offset < size; offset += blockSize) {
                const int n = int(std::min<std::int64_t>(blockSize, size - offset));
                if (v1)
                    sha1.update(data + offset, n);
                if (v2File >= lt::file_index_t(0) && offset < v2Bytes)
                    leaves.push_back(lt::hasher256(data + offset, int(std::min<std::int64_t>(
                                                                      blockSize, v2Bytes - offset)))
                                         .final());
            }
            if (v1 && sha1.final() != info.hash_for_piece(piece))
                good = false;
            if (v2File >= lt::file_index_t(0)) {
                const std::int64_t fileSize = files.file_size(v2File);
                const int height = fileSize <= pieceLength
                                       ? heightFor((fileSize + blockSize - 1) / blockSize)
                                       : heightFor(blocksPerPiece);
                pieceRoots[std::size_t(p)] = merkleRoot(std::move(leaves), height, {});
                good = good && v2Passed(piece, v2File, pieceInFile);
                deferred = layers[std::size_t(static_cast<int>(v2File))] == Layer::whole;
            }
        }
        passed[std::size_t(p)] = good ? 1 : 0;
        if (good && !deferred)
            goodBytes += dataBytes[std::size_t(p)];
    }
    checked += last - first;
}

void Check::work()
{
    std::vector<char> buffer;
    std::vector<char> readable;
    lt::file_index_t openFile{-1};
    FileDescriptor fd;
    try {
        // A thread takes a run of reads, so that the drive sees a few long
        // streams rather than every thread's 2 MiB interleaved with the
        // others' (cold, on an idle drive: 0.69 of what readers of 8 MiB
        // each got, against 0.59 one read at a time).
        for (int run = nextRun++; run * readsPerRun < reads && !stop; run = nextRun++) {
            const int end = std::min(reads, (run + 1) * readsPerRun);
            for (int read = run * readsPerRun; read < end && !stop; ++read)
                checkRead(read, buffer, readable, openFile, fd);
        }
    } catch (const std::exception &e) {
        // A failed allocation: the pieces not judged stay bad.
        qCCritical(lcSync) << "PieceCheck::check()" << e.what();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_all();
}

void Check::judgeWholeFiles()
{
    if (!v2)
        return;
    const std::int64_t pieceLength = info.piece_length();
    const int pieceHeight = heightFor(blocksPerPiece);
    for (const lt::file_index_t f : files.file_range()) {
        if (layers[std::size_t(static_cast<int>(f))] != Layer::whole)
            continue;
        const int firstPiece = int(files.file_offset(f) / pieceLength);
        const int filePieces = files.file_num_pieces(f);
        if (!wanted.get_bit(lt::piece_index_t(firstPiece)))
            continue;
        std::vector<lt::sha256_hash> roots(pieceRoots.begin() + firstPiece,
                                           pieceRoots.begin() + firstPiece + filePieces);
        const bool allRead =
            std::all_of(passed.begin() + firstPiece, passed.begin() + firstPiece + filePieces,
                        [](char p) { return p != 0; });
        const bool whole = allRead && merkleRoot(std::move(roots), heightFor(filePieces),
                                                 zeroSubtree(pieceHeight)) == files.root(f);
        for (int p = firstPiece; p < firstPiece + filePieces; ++p) {
            if (whole)
                goodBytes += dataBytes[std::size_t(p)];
            else
                passed[std::size_t(p)] = 0;
        }
    }
}

} // namespace

namespace PieceCheck {

Result check(const lt::torrent_info &info, const QString &saveDir, const std::atomic<bool> &stop,
             int threads, const std::function<void(const Progress &)> &progress, int progressMs,
             const lt::typed_bitfield<lt::piece_index_t> &only)
{
    Check run(info, stop);
    run.wanted = only.size() == info.num_pieces()
                     ? only
                     : lt::typed_bitfield<lt::piece_index_t>(info.num_pieces(), true);
    run.plan();
    Result result;
    result.good.resize(run.pieces, false);
    // The game's bytes in the pieces to check, padding left out.
    std::int64_t wanted = 0;
    int wantedPieces = 0;
    for (const auto &[first, last] : run.readPieces) {
        wantedPieces += last - first;
        for (int p = first; p < last; ++p) {
            for (const lt::file_slice &slice : info.files().map_block(
                     lt::piece_index_t(p), 0, info.piece_size(lt::piece_index_t(p)))) {
                if (!info.files().pad_file_at(slice.file_index))
                    wanted += slice.size;
            }
        }
    }

    // The data directory itself may be a link: opened as the player has it.
    const FileDescriptor root(
        ::open(QFile::encodeName(saveDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    run.root = root.get();
    if (threads <= 0)
        threads = std::max(1, QThread::idealThreadCount());
    threads = std::max(1, std::min(threads, run.reads));
    const auto told = [&] {
        if (progress)
            progress({run.checked, wantedPieces, run.goodBytes, wanted});
    };
    if (run.root >= 0 && run.reads > 0) {
        std::vector<std::thread> pool;
        run.running = threads;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&run] { run.work(); });
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            while (!run.finished.wait_for(lock, std::chrono::milliseconds(progressMs),
                                          [&run] { return run.running == 0; })) {
                lock.unlock();
                told();
                lock.lock();
            }
        }
        for (std::thread &t : pool)
            t.join();
    }
    result.readBytes = run.readTotal;
    result.hashedPieces = run.hashed;
    if (stop) {
        result.cancelled = true;
        return result;
    }
    run.judgeWholeFiles();
    for (int p = 0; p < run.pieces; ++p) {
        if (run.passed[std::size_t(p)])
            result.good.set_bit(lt::piece_index_t(p));
    }
    result.goodBytes = run.goodBytes;
    told();
    return result;
}

} // namespace PieceCheck

std::unique_ptr<PieceCheckTask>
PieceCheckTask::start(std::shared_ptr<const lt::torrent_info> info, const QString &saveDir,
                      VerifiedState::Facts before, QObject *receiver,
                      std::function<void(const PieceCheck::Progress &)> progress,
                      std::function<void(const std::optional<Outcome> &)> done,
                      lt::typed_bitfield<lt::piece_index_t> only)
{
    std::unique_ptr<PieceCheckTask> task(new PieceCheckTask);
    const std::shared_ptr<std::atomic<bool>> stop = task->stop;
    task->worker = std::thread(
        [info, saveDir, before, receiver, progress, done, stop, only = std::move(only)] {
            const auto told = [receiver, progress, stop](const PieceCheck::Progress &p) {
                QMetaObject::invokeMethod(
                    receiver,
                    [progress, stop, p] {
                        if (!*stop && progress)
                            progress(p);
                    },
                    Qt::QueuedConnection);
            };
            std::optional<Outcome> outcome;
            try {
                QElapsedTimer timer;
                timer.start();
                Outcome checked{PieceCheck::check(*info, saveDir, *stop, 0, told, 200, only),
                                info->info_hashes(), before};
                if (!checked.result.cancelled) {
                    const bool some = only.size() == info->num_pieces();
                    qCInfo(lcSync).noquote()
                        << "PieceCheck::check()" << checked.result.good.count() << "of"
                        << (some ? only.count() : info->num_pieces())
                        << (some ? "pieces good (those no record vouches for)," : "pieces good,")
                        << checked.result.readBytes << "bytes read in" << timer.elapsed() << "ms";
                    outcome = std::move(checked);
                }
            } catch (const std::exception &e) {
                qCWarning(lcSync) << "PieceCheck::check() left to libtorrent:" << e.what();
            }
            QMetaObject::invokeMethod(
                receiver,
                [done, stop, outcome] {
                    if (!*stop)
                        done(outcome);
                },
                Qt::QueuedConnection);
        });
    return task;
}

PieceCheckTask::~PieceCheckTask()
{
    *stop = true;
    if (worker.joinable())
        worker.join();
}
