#include "sync/storagerecovery.h"

#include "app/logging.h"
#include "sync/torrentclient.h"
#include "sync/transfertext.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <exception>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lt = libtorrent;

namespace {

// The first retry comes soon, for a cause the player fixes at once; later ones
// back off so that a disk that stays full costs nothing, but never wait longer
// than half a minute once the player has made room.
constexpr std::int64_t firstRetryMs = 2000;
constexpr std::int64_t longestRetryMs = 30000;
// A failure that comes back after this long without one is a new one and is
// told again.
constexpr std::int64_t healthyForMs = 60000;

// The catalogue holds these texts under this class, where its tool finds them.
QString tr(const char *text)
{
    return QCoreApplication::translate("StorageRecovery", text);
}

QString native(const std::string &path)
{
    return QDir::toNativeSeparators(QString::fromStdString(path));
}

std::int64_t retryDelay(int retries)
{
    std::int64_t delay = firstRetryMs;
    for (int i = 0; i < retries && delay < longestRetryMs; ++i)
        delay *= 2;
    return std::min(delay, longestRetryMs);
}

enum class Cause {
    clears,     // by waiting, or by what the player does outside the launcher
    inTheWay,   // something in the game folder stands where a game file goes
    unstorable, // the disk cannot store the file's name or size
};

// Waiting cannot help where the game folder's shape stands in the way (a file
// where a folder or a link goes, a folder where a file goes, links in a loop)
// or where the disk cannot store a name or a size. A full disk (or quota), a
// read-only or refused one, an I/O error or a drive that went away come right
// once the player makes room, remounts, fixes the permissions or plugs it in
// again, and the retries notice that on their own.
Cause causeOf(const lt::error_code &code)
{
    namespace errc = boost::system::errc;
    if (code == errc::file_exists || code == errc::not_a_directory ||
        code == errc::is_a_directory || code == errc::too_many_symbolic_link_levels)
        return Cause::inTheWay;
    if (code == errc::filename_too_long || code == errc::invalid_argument ||
        code == errc::illegal_byte_sequence || code == errc::file_too_large)
        return Cause::unstorable;
    return Cause::clears;
}

bool isChecking(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::checking_files ||
           state == lt::torrent_status::checking_resume_data ||
           state == lt::torrent_status::downloading_metadata;
}

std::string savePathOf(const lt::torrent_handle &handle)
{
    return handle.status(lt::torrent_handle::query_save_path).save_path;
}

// The nearest directory that exists: the data directory is made only when the
// first file is written.
QString existingAncestor(const QString &path)
{
    QFileInfo info(path);
    while (!info.exists() && !info.isRoot() && info.absoluteFilePath() != info.absolutePath())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

} // namespace

void StorageRecovery::noteFileError(const lt::info_hash_t &torrent, const lt::error_code &error,
                                    const QString &file)
{
    // The first error is the cause; a failed write is often followed by a
    // failed read of the piece it left missing, which tells only of that.
    Torrent &entry = torrents[torrent];
    if (entry.errorHeard)
        return;
    entry.cause = QString::fromStdString(error.message());
    entry.file = file;
    entry.code = error;
    entry.errorHeard = true;
}

void StorageRecovery::repaired(const lt::torrent_handle &handle)
{
    const auto it = torrents.find(handle.info_hashes());
    if (it == torrents.end() || !it->second.permanent)
        return;
    Torrent &entry = it->second;
    // A write that failed for good left the torrent in upload mode; a hold
    // for space, or the first look at it, keeps its own.
    if (entry.spaceChecked && !entry.heldForSpace)
        handle.unset_flags(lt::torrent_flags::upload_mode);
    entry.permanent = false;
    entry.failing = false;
    entry.told = false;
    entry.errorHeard = false;
    entry.retries = 0;
}

bool StorageRecovery::fitsWhole(const lt::info_hash_t &torrent, const std::string &savePath,
                                std::int64_t totalSize)
{
    const QStorageInfo storage(existingAncestor(QString::fromStdString(savePath)));
    if (!storage.isValid() || storage.bytesAvailable() < totalSize)
        return false;
    // Later, with some of the files written, the same disk may look short of
    // what is missing (partly filled pages); a failed write tells of that.
    torrents[torrent].spaceChecked = true;
    return true;
}

StorageRecovery::Verdict StorageRecovery::tick(const lt::torrent_status &status, std::int64_t nowMs)
{
    Verdict verdict;
    Torrent &entry = torrents[status.info_hashes];
    const lt::torrent_handle &handle = status.handle;

    try {
        if (!entry.spaceChecked && !isChecking(status.state) && !status.errc) {
            entry.spaceChecked = true;
            if (checkSpace(entry, status, nowMs, verdict))
                handle.unset_flags(lt::torrent_flags::upload_mode);
        } else if (entry.heldForSpace && checkSpace(entry, status, nowMs, verdict)) {
            qCDebug(lcSync) << "StorageRecovery::tick() the game data fits now, downloading";
            entry.heldForSpace = false;
            handle.unset_flags(lt::torrent_flags::upload_mode);
        }

        const bool uploadMode = bool(status.flags & lt::torrent_flags::upload_mode) &&
                                entry.spaceChecked && !entry.heldForSpace;
        if (status.errc || (uploadMode && (entry.errorHeard || entry.failing))) {
            // A new error heard names the cause; libtorrent's own error only
            // when nothing was heard, and a failure in progress keeps its cause.
            if (entry.errorHeard) {
                entry.failureCause = entry.cause;
                entry.failureFile = entry.file;
                entry.failureCode = entry.code;
            } else if (status.errc && !entry.failing) {
                entry.failureCause = QString::fromStdString(status.errc.message());
                entry.failureCode = status.errc;
                entry.failureFile.clear();
                const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
                if (static_cast<int>(status.error_file) >= 0 && info &&
                    status.error_file < info->files().end_file())
                    entry.failureFile =
                        native(info->files().file_path(status.error_file, savePathOf(handle)));
            }
            const QString cause = entry.failureCause;
            const QString file = entry.failureFile;
            entry.errorHeard = false;
            const Cause kind = causeOf(entry.failureCode);
            QString text;
            if (kind == Cause::inTheWay)
                text = tr("Unable to write game data: %1\n%2\nMove anything of your own out of "
                          "its way, then choose \"Verify game files\" in the settings.")
                           .arg(cause, file);
            else if (kind == Cause::unstorable)
                text = tr("Unable to write game data: %1\n%2\nThe disk of the game directory "
                          "cannot store this file: choose another game directory in the settings.")
                           .arg(cause, file);
            else
                text = tr("Unable to access game data, trying again: %1\n%2").arg(cause, file);
            if (!entry.failing) {
                qCCritical(lcSync) << "StorageRecovery::tick() storage error" << cause << file;
                startFailure(entry, text, status, nowMs, verdict);
            }
            if (kind != Cause::clears && !entry.permanent) {
                // The torrent stays stopped (or in upload mode) as libtorrent
                // left it, until the player has the folder repaired.
                entry.permanent = true;
                qCCritical(lcSync) << "StorageRecovery::tick() not trying again after storage error"
                                   << cause << file;
            }
            entry.text = text;
            entry.line = cause + QStringLiteral(": ") + file;
            if (!entry.permanent && nowMs >= entry.nextRetryMs) {
                ++entry.retries;
                entry.nextRetryMs = nowMs + retryDelay(entry.retries);
                qCDebug(lcSync) << "StorageRecovery::tick() trying again after storage error"
                                << cause << "attempt" << entry.retries;
                if (status.errc && isChecking(status.state)) {
                    // The check stopped half way: only checking all over again
                    // tells what is there.
                    handle.force_recheck();
                    handle.set_flags(lt::torrent_flags::auto_managed);
                    handle.resume();
                } else if (status.errc) {
                    handle.clear_error();
                    handle.set_flags(lt::torrent_flags::auto_managed);
                    handle.resume();
                } else {
                    handle.unset_flags(lt::torrent_flags::upload_mode);
                    // While it fetched nothing its seeds dropped it as one more
                    // uploader, and it may no longer count them as peers to
                    // call: ask the trackers again. Bounded by the back-off.
                    handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
                }
                entry.payloadAtRetry = status.total_payload_download;
            }
        } else if (entry.failing && !entry.heldForSpace) {
            if (status.total_wanted_done > entry.doneAtFailure ||
                status.total_payload_download > entry.payloadAtRetry || status.is_finished) {
                qCDebug(lcSync) << "StorageRecovery::tick() storage works again after"
                                << entry.retries << "attempts";
                entry.failing = false;
                entry.permanent = false;
                entry.retries = 0;
                entry.healthySinceMs = nowMs;
            } else if (nowMs >= entry.nextRetryMs) {
                // The error is gone but nothing arrives: start the torrent
                // afresh, which connects and announces anew.
                ++entry.retries;
                entry.nextRetryMs = nowMs + retryDelay(entry.retries);
                qCDebug(lcSync)
                    << "StorageRecovery::tick() restarting the torrent after storage error"
                    << entry.failureCause << "attempt" << entry.retries;
                handle.pause();
                // A block the disk refused fails its piece's hash check, and
                // libtorrent bans the peer that sent it, often the only
                // seeder: a fresh peer list lets the trackers bring it back.
                lt::torrent_handle(handle).clear_peers();
                handle.resume();
                handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            }
        } else {
            // An error libtorrent got over by itself.
            entry.errorHeard = false;
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "StorageRecovery::tick()" << e.what();
    }

    if (!entry.failing && entry.told && entry.healthySinceMs >= 0 &&
        nowMs - entry.healthySinceMs >= healthyForMs)
        entry.told = false;
    if (entry.failing)
        verdict.statusText = entry.text;
    return verdict;
}

void StorageRecovery::startFailure(Torrent &entry, const QString &text,
                                   const lt::torrent_status &status, std::int64_t nowMs,
                                   Verdict &verdict)
{
    entry.failing = true;
    entry.text = text;
    entry.retries = 0;
    entry.nextRetryMs = nowMs + retryDelay(0);
    entry.doneAtFailure = status.total_wanted_done;
    entry.payloadAtRetry = status.total_payload_download;
    entry.healthySinceMs = -1;
    if (!entry.told) {
        entry.told = true;
        verdict.tell = true;
    }
}

bool StorageRecovery::checkSpace(Torrent &entry, const lt::torrent_status &status,
                                 std::int64_t nowMs, Verdict &verdict)
{
    const std::string savePath = savePathOf(status.handle);
    const std::int64_t needed = bytesToWrite(status, savePath);
    const QString where = existingAncestor(QString::fromStdString(savePath));
    const QStorageInfo storage(where);
    if (needed <= 0 || !storage.isValid() || storage.bytesAvailable() < 0 ||
        storage.bytesAvailable() >= needed)
        return true;

    const std::int64_t available = storage.bytesAvailable();
    const QString text =
        tr("Not enough free space in %1\n%2 needed, %3 available")
            .arg(QDir::toNativeSeparators(where), readableSize(needed), readableSize(available));
    if (!entry.heldForSpace) {
        // Nothing is fetched that could only fill the disk to the brim; the
        // pieces already here are still served.
        qCWarning(lcSync) << "StorageRecovery::checkSpace() not enough free space in" << where
                          << needed << "bytes needed," << available << "available";
        status.handle.set_flags(lt::torrent_flags::upload_mode);
        entry.heldForSpace = true;
        if (!entry.failing)
            startFailure(entry, text, status, nowMs, verdict);
    }
    entry.text = text;
    entry.line = QString(text).replace(QLatin1Char('\n'), QLatin1String(": "));
    return false;
}

QString StorageRecovery::failureText(const lt::info_hash_t &torrent) const
{
    const auto it = torrents.find(torrent);
    if (it == torrents.end() || !it->second.failing)
        return QString();
    return it->second.line;
}

std::int64_t StorageRecovery::bytesToWrite(const lt::torrent_status &status,
                                           const std::string &savePath)
{
    const std::int64_t wanted =
        std::max<std::int64_t>(0, status.total_wanted - status.total_wanted_done);
    const std::shared_ptr<const lt::torrent_info> info = status.handle.torrent_file();
    if (!info || wanted == 0)
        return wanted;
    const lt::file_storage &files = info->files();
    std::int64_t missing = 0;
    for (const lt::file_index_t index : files.file_range()) {
        if (files.pad_file_at(index))
            continue;
        const std::int64_t size = files.file_size(index);
        const std::string path = files.file_path(index, savePath);
        std::int64_t present = 0;
#ifdef Q_OS_UNIX
        struct stat facts
        {
        };
        if (::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode))
            present = std::min<std::int64_t>(size, std::int64_t(facts.st_blocks) * 512);
#else
        present = std::min<std::int64_t>(size, QFileInfo(QString::fromStdString(path)).size());
#endif
        missing += size - present;
    }
    return std::min(missing, wanted);
}

int StorageRecovery::trimOverlongFiles(const lt::torrent_handle &handle)
{
    const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    if (!info)
        return 0;
    const std::string savePath = savePathOf(handle);
    const lt::file_storage &files = info->files();
    int trimmed = 0;
    for (const lt::file_index_t index : files.file_range()) {
        if (files.pad_file_at(index))
            continue;
        const std::int64_t size = files.file_size(index);
        const std::string path = files.file_path(index, savePath);
#ifdef Q_OS_UNIX
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat facts
        {
        };
        if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size > size) {
            if (::ftruncate(fd, size) == 0) {
                ++trimmed;
                qCWarning(lcSync) << "StorageRecovery::trimOverlongFiles() cut back" << native(path)
                                  << "from" << qint64(facts.st_size) << "to" << qint64(size)
                                  << "bytes";
            } else {
                qCCritical(lcSync) << "StorageRecovery::trimOverlongFiles() unable to cut back"
                                   << native(path) << QString::fromLocal8Bit(std::strerror(errno));
            }
        }
        ::close(fd);
#else
        const QString name = QString::fromStdString(path);
        const QFileInfo facts(name);
        if (facts.isFile() && !facts.isSymLink() && facts.size() > size) {
            QFile file(name);
            if (file.resize(size)) {
                ++trimmed;
                qCWarning(lcSync) << "StorageRecovery::trimOverlongFiles() cut back" << native(path)
                                  << "from" << facts.size() << "to" << qint64(size) << "bytes";
            } else {
                qCCritical(lcSync) << "StorageRecovery::trimOverlongFiles() unable to cut back"
                                   << native(path) << file.errorString();
            }
        }
#endif
    }
    return trimmed;
}
