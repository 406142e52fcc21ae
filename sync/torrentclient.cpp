#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"

#include "app/logging.h"
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkInterface>
#include <QSet>
#include <QSettings>
#include <QTextStream>
#include <QThread>
#include <QTimerEvent>
#include <QUrl>

#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "sync/format/torrentlimits.h"
#include "sync/gamefolder.h"
#include "sync/peerstallguard.h"
#include "sync/sessionsettings.h"
#include "sync/trackeranswer.h"
#include "sync/transfertext.h"
#include "sync/verifiedstate.h"
#include "sync/webseedguard.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/version.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <set>

namespace lt = libtorrent;

namespace {

constexpr int firstListenPort = 56881;
constexpr int lastListenPort = 56889;
constexpr int timerInterval = 500;
// A download records its progress every 20 ticks, so a killed launcher
// fetches at most ten seconds' worth again.
constexpr int recordTicks = 20;
constexpr int recordWaitMs = 5000;
// A file that completes is recorded within this long, so that what the
// record vouches for is what its last piece was checked as; files completing
// faster than this share one record.
constexpr std::int64_t recordSpacingMs = 1000;
// libtorrent answers a flush once its disk threads are through with the
// torrent's writes; one that does not come is asked again.
constexpr std::int64_t flushRetryMs = 10000;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Indices into the session counters, looked up once: the mapping is fixed for
// a given libtorrent build.
struct MetricIndex
{
    int recvBytes = lt::find_metric_idx("net.recv_bytes");
    int utpConnected = lt::find_metric_idx("utp.num_utp_connected");
    int peersWaitingWrite = lt::find_metric_idx("peer.num_peers_down_disk");
    int peersWaitingRead = lt::find_metric_idx("peer.num_peers_up_disk");
};

const MetricIndex &metrics()
{
    static const MetricIndex index;
    return index;
}

QString fromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

// The torrent's error as one line; a file-specific error names the file so
// that support can tell a full disk from a damaged game file.
QString errorText(const lt::torrent_status &status)
{
    if (!status.errc)
        return QString();
    QString text = fromUtf8(status.errc.message());
    if (static_cast<int>(status.error_file) >= 0 && status.handle.is_valid()) {
        const std::shared_ptr<const lt::torrent_info> info = status.handle.torrent_file();
        if (info && status.error_file < info->files().end_file())
            text += QStringLiteral(": ") + fromUtf8(info->files().file_path(status.error_file));
    }
    return text;
}

// The source a ban hit, as "ip:port", or a web seed's URL: the alert has only
// the address, and a banned web seed has left the torrent's web seeds.
QString bannedSource(const lt::peer_ban_alert &banned)
{
    const lt::tcp::endpoint endpoint = banned.endpoint;
    const QString address = fromUtf8(endpoint.address().to_string());
    try {
        const std::shared_ptr<const lt::torrent_info> info = banned.handle.torrent_file();
        if (info && !info->web_seeds().empty()) {
            const std::set<std::string> left = banned.handle.url_seeds();
            for (const lt::web_seed_entry &seed : info->web_seeds()) {
                const QUrl url(fromUtf8(seed.url));
                const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
                const bool literal = !QHostAddress(url.host()).isNull();
                if (seed.type == lt::web_seed_entry::url_seed && left.count(seed.url) == 0 &&
                    port == endpoint.port() &&
                    (!literal || QHostAddress(url.host()) == QHostAddress(address)))
                    return fromUtf8(seed.url);
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::drainAlerts()" << e.what();
    }
    if (endpoint.address().is_v6())
        return QStringLiteral("[%1]:%2").arg(address).arg(endpoint.port());
    return QStringLiteral("%1:%2").arg(address).arg(endpoint.port());
}

lt::settings_pack sessionDefaults()
{
    lt::settings_pack pack;
    // Status alerts carry the finished torrent, which the monitor reports at
    // once rather than on its next tick. A completed file is recorded at
    // once, with the facts its checked bytes have. Peer alerts carry the
    // bans; the connects and disconnects are another category and stay off.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::file_progress | lt::alert_category::peer);
    // Each address and port is a source of its own. With one per address, a
    // second peer at an address shared with another (a household behind one
    // router, the studio's seeder beside its web server) is never asked, and a
    // ban for bad data, or a self-connection through the router, refuses them
    // all: a damaged peer beside an honest one on 127.0.0.1 left the honest one
    // unused. Duplicate connections to one peer still end at the handshake,
    // which drops the second connection with the same peer id, and a
    // connection to the launcher itself ends on its own peer id.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("LT", 0, 16, 0, 0));
    // Nothing listens until the launcher asks for its own port range, and the
    // services only start once that succeeded.
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Without this libtorrent quietly listens on a random port when the whole
    // range is taken, and peers behind a forwarded range never reach us.
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    pack.set_int(lt::settings_pack::max_retry_port_bind, lastListenPort - firstListenPort);

    // Never map game files into memory: a mapped file that shrinks underneath
    // or a full disk turns into SIGBUS, and mapped pages of a multi-gigabyte
    // game show up as the launcher's resident memory. The mmap back-end with
    // plain pread/pwrite keeps its thread pool, which the posix back-end lacks.
    pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
    pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
    // Checking the installed game is bound by SHA-1; one hasher per core.
    pack.set_int(lt::settings_pack::hashing_threads, qMax(1, QThread::idealThreadCount()));
    // The hashers starve on libtorrent's 4 MiB of outstanding reads; 32 MiB
    // keeps them busy (measured: a 2 GiB re-check about twice as fast).
    pack.set_int(lt::settings_pack::checking_mem_usage, 2048);
    // Downloading, libtorrent's ten disk threads spent much of their time
    // fighting over the game file's inode lock and waking each other, and
    // its 1 MiB of queued writes kept stopping the sockets: 2 threads with
    // 8 MiB queued took 4.0 s of CPU per GiB instead of 6.4 (uTP 7.4 instead
    // of 12.4; 1 GiB on loopback) at no loss of speed (bench/README.md). The
    // full check reads and hashes in the hashing threads, so it keeps its
    // speed.
    pack.set_int(lt::settings_pack::aio_threads, 2);
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 8 * 1024 * 1024);
    // A peer that still holds the connection of a launcher that was killed
    // refuses the restarted one as a duplicate until it notices; retrying
    // every few seconds instead of every minute picks the peer up soon after.
    pack.set_int(lt::settings_pack::min_reconnect_time, 5);
    // A web seed whose name could not be looked up (no network) is tried
    // again after half an hour by default, one whose connection failed after
    // urlseed_wait_retry, 30 s: the same for both brings the web seed back
    // soon after the network.
    pack.set_int(lt::settings_pack::web_seed_name_lookup_retry, 30);
    // One UDP socket carries all uTP traffic; the kernel's default 208 KiB
    // receive buffer overflows at loopback and LAN rates and uTP takes the
    // drops for congestion (2 GiB on loopback: 0.02 of TCP's rate, 0.54 with
    // 1 MiB; bench/). The kernel caps it at net.core.rmem_max. TCP's sockets
    // get it too, which ends their autotuning: on loopback that was faster
    // and took a quarter of the memory.
    pack.set_int(lt::settings_pack::recv_socket_buffer_size, 1024 * 1024);
    // The launcher seeds to other players: uTP's sender regrows its window
    // four times as fast after a loss (20 ms, 1 % loss: 0.25 of TCP's rate
    // instead of 0.07; a clean link unchanged).
    pack.set_int(lt::settings_pack::utp_gain_factor, 12000);
    // A loss takes a fifth of the window, not half: halving on every loss
    // makes random loss (Wi-Fi, mobile) the limit (20 ms, 1 % loss: 0.21 of
    // TCP's rate, 0.42 with 80; a clean link unchanged; bench/). Linux's TCP
    // takes 30 %, and a queue that builds still slows uTP first, through its
    // delay target. 90 was no faster and overran a short router queue.
    pack.set_int(lt::settings_pack::utp_loss_multiplier, 80);
    // Pick the rarest pieces, not runs of them: any peer that delivers a
    // piece within this many seconds (13 KiB/s at 256 KiB pieces) gets up to
    // 8 MiB of neighbouring pieces asked of it at once, rare or not, so the
    // players fetched from the studio's seeder what other players already
    // held. With 0, 32 players took 1.8 copies of the game from a paced
    // seeder instead of 2.3 (bench/README.md, the swarm).
    pack.set_int(lt::settings_pack::whole_pieces_threshold, 0);
    return pack;
}

// The files that hold every byte: those with pieces of their own only, so an
// empty or padding file never counts as had or as mended.
std::vector<int> completeFiles(const lt::torrent_handle &handle, const lt::file_storage &files)
{
    const std::vector<std::int64_t> had =
        handle.file_progress(lt::torrent_handle::piece_granularity);
    std::vector<int> complete;
    for (const lt::file_index_t file : files.file_range()) {
        const int index = static_cast<int>(file);
        if (!files.pad_file_at(file) && files.file_size(file) > 0 &&
            index < static_cast<int>(had.size()) &&
            had[std::size_t(index)] == files.file_size(file))
            complete.push_back(index);
    }
    return complete;
}

// The same files, from the pieces a check found good.
std::vector<int> completeFiles(const lt::file_storage &files,
                               const lt::typed_bitfield<lt::piece_index_t> &good)
{
    std::vector<int> complete;
    for (const lt::file_index_t file : files.file_range()) {
        const std::int64_t size = files.file_size(file);
        if (files.pad_file_at(file) || size <= 0)
            continue;
        const lt::piece_index_t first = files.map_file(file, 0, 1).piece;
        const lt::piece_index_t last = files.map_file(file, size - 1, 1).piece;
        bool whole = true;
        for (lt::piece_index_t piece = first; whole && piece <= last; ++piece)
            whole = piece < good.end_index() && good.get_bit(piece);
        if (whole)
            complete.push_back(static_cast<int>(file));
    }
    return complete;
}

QStringList repairedFiles(const TorrentClientPrivate::Recheck &recheck,
                          const lt::torrent_handle &handle)
{
    const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    QStringList repaired;
    if (!info)
        return repaired;
    for (const int index : recheck.hadBefore) {
        if (std::find(recheck.found.begin(), recheck.found.end(), index) == recheck.found.end())
            repaired << QString::fromStdString(info->files().file_path(lt::file_index_t(index)));
    }
    return repaired;
}

} // namespace

TorrentClientPrivate::TorrentClientPrivate() = default;

TorrentClientPrivate::~TorrentClientPrivate() = default;

TorrentClient::TorrentClient(const LauncherContext &launcherContext, QObject *parent)
    : QObject(parent)
    , launcher(launcherContext)
    , d(std::make_unique<TorrentClientPrivate>())
{
}

TorrentClient::~TorrentClient()
{
    closeSession();
}

bool TorrentClient::openSession()
{
    try {
        // libtorrent's default plugins without smart_ban: it pins a damaged
        // block on the first peer known at the sender's address, not on the
        // sender. A web seed is not among the peers, so its damaged blocks
        // fell on the honest seeder on the same host, which was banned (on
        // loopback the download stood still at a third of the game). The
        // torrent's own hash-failure handling blames the connection that
        // sent the piece, and its parole and trust points ban a peer that
        // goes on sending damaged pieces.
        d->session = std::make_unique<lt::session>(lt::session_params(sessionDefaults(), {}));
        if (NetworkWatchdog::Installed frozen = NetworkWatchdog::installed(); frozen.handler)
            d->watchdog = std::make_unique<NetworkWatchdog>(*d->session, std::move(frozen.handler),
                                                            frozen.limits);
        d->session->add_extension(&lt::create_ut_metadata_plugin);
        d->session->add_extension(&lt::create_ut_pex_plugin);
        applySettings();

        lt::settings_pack listen;
        listen.set_str(lt::settings_pack::listen_interfaces,
                       "0.0.0.0:" + std::to_string(firstListenPort) +
                           ",[::]:" + std::to_string(firstListenPort));
        d->session->apply_settings(std::move(listen));

        // Settings are applied on the network thread; the listen queries are
        // served there too, after the new interfaces have been bound.
        const int port = d->session->is_listening() ? d->session->listen_port() : 0;
        if (port < firstListenPort || port > lastListenPort) {
            QString reason = QStringLiteral("no port in %1-%2 could be bound")
                                 .arg(firstListenPort)
                                 .arg(lastListenPort);
            std::vector<lt::alert *> alerts;
            d->session->pop_alerts(&alerts);
            for (const lt::alert *alert : alerts) {
                if (const auto *failed = lt::alert_cast<lt::listen_failed_alert>(alert))
                    reason = fromUtf8(failed->error.message());
            }
            qCCritical(lcSync) << this << reason;
            emit message(tr("Unable to start listening"));
            return false;
        }

        setService(lt::settings_pack::enable_dht, true);
        setService(lt::settings_pack::enable_lsd, true);
        setService(lt::settings_pack::enable_upnp, true);
        setService(lt::settings_pack::enable_natpmp, true);
        // Called on libtorrent's thread when the alert queue stops being empty.
        d->session->set_alert_notify([this] {
            QMetaObject::invokeMethod(
                this, [this] { drainAlerts(true); }, Qt::QueuedConnection);
        });
        d->logTimer = startTimer(timerInterval);
        d->session->post_session_stats();
        return true;
    } catch (const std::exception &e) {
        qCCritical(lcSync) << this << e.what();
        emit message(tr("Unable to start listening"));
        return false;
    }
}

lt::session *TorrentClient::nativeSession() const
{
    return d->session.get();
}

bool TorrentClient::startedFromRecord() const
{
    return d->verifiedByRecord;
}

void TorrentClient::setService(int setting, bool on)
{
    lt::settings_pack pack;
    pack.set_bool(setting, on);
    d->session->apply_settings(std::move(pack));
}

void TorrentClient::closeSession()
{
    if (!d->session)
        return;
    if (d->watchdog)
        d->watchdog->closing();
    d->reuse.reset();
    d->check.reset();
    d->checked.reset();
    d->pendingAdd.reset();
    d->checkRunning = false;
    d->verifying.reset();
    saveRecord(true);
    try {
        // Pausing closes every peer connection while the session still runs,
        // so the uTP ones send their FIN. Destroyed at once, the session left
        // them open at the peers, which refused the next start as a duplicate
        // of the dead connection for a minute (measured on loopback).
        d->session->pause();
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::closeSession()" << e.what();
    }
    try {
        d->session->set_alert_notify([] {});
        setService(lt::settings_pack::enable_natpmp, false);
        setService(lt::settings_pack::enable_upnp, false);
        setService(lt::settings_pack::enable_lsd, false);
        setService(lt::settings_pack::enable_dht, false);
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::closeSession()" << e.what();
    }
    if (d->syncTimer != -1) {
        killTimer(d->syncTimer);
        d->syncTimer = -1;
    }
    if (d->logTimer != -1) {
        killTimer(d->logTimer);
        d->logTimer = -1;
    }
    d->flushRepeats();
    // The destructor waits for the trackers' stop announcements, bounded by
    // stop_tracker_timeout.
    d->session.reset();
    d->watchdog.reset();
    d->counters = TorrentClientPrivate::SessionCounters();
    d->storage.clear();
    d->swarm.clear();
    d->record = TorrentClientPrivate::Record();
    d->recheck = TorrentClientPrivate::Recheck();
    d->flushes.clear();
    d->resetCompletion();
}

void TorrentClientPrivate::resetCompletion()
{
    completionFlushed = false;
    completionAskedMs = -1;
}

void TorrentClient::applySettings()
{
    if (!d->session)
        return;
    const UserSettingsValues values = readUserSettings(launcher.userSettings());
    try {
        d->session->apply_settings(sessionSettings(values));
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::applySettings()" << e.what();
        return;
    }

    if (values.seedEnabled)
        resumeSeeding();
    else
        pauseSeeding();
}

bool TorrentClient::openTorrent(const QString &torrent, const QString &destination_dir)
{
    emit message(tr("Syncing game files"));
    if (!d->session) {
        qCCritical(lcSync) << "Programming error, session not started";
        emit message(tr("Programming error, bt-session is not started"));
        return false;
    }
    {
        QFile file(torrent);
        if (!file.open(QIODevice::ReadOnly)) {
            emit message(tr("Game torrent is not readable"));
            return false;
        }
    }
    // After an update, the patches listed for the release the data is at are
    // applied and what moved in the old release's files is put in place, off
    // this thread; the check that follows judges both, the swarm brings the
    // rest.
    d->reuse.reset();
    d->check.reset();
    d->checked.reset();
    d->pendingAdd.reset();
    d->verifying.reset();
    d->checkedPieces = 0;
    d->update.reset();
    d->carried = {};
    d->checkRunning = true;
    d->reuse = PieceReuseTask::start(
        launcher, torrent, destination_dir, this,
        [this](const QString &text) { emit message(text); },
        [this, torrent, destination_dir](const UpdateBytes &bytes,
                                         const VerifiedState::Carried &carried) {
            d->checkRunning = false;
            d->update = bytes;
            d->carried = carried;
            if (d->session)
                checkFiles(torrent, destination_dir);
        });
    if (d->reuse)
        return true;
    d->checkRunning = false;
    return checkFiles(torrent, destination_dir);
}

// libtorrent reads each block of a v1 + v2 piece twice, once per hash, a
// block per read; the launcher's check reads every byte once. It runs off
// this thread where libtorrent would check every piece, and shows itself as
// libtorrent's check does; everything else goes on to addTorrent at once.
bool TorrentClient::checkFiles(const QString &torrent, const QString &destination_dir)
{
    std::shared_ptr<const lt::torrent_info> info;
    try {
        info = std::make_shared<lt::torrent_info>(torrent.toStdString(), gameTorrentLimits());
    } catch (const std::exception &) {
        // addTorrent says why.
        return addTorrent(torrent, destination_dir);
    }
    VerifiedState::Recorded recorded;
    const lt::sha1_hash best = info->info_hashes().get_best();
    const auto recordIsFor = [&recorded, &destination_dir](const lt::torrent_info &of) {
        const lt::sha1_hash hash = of.info_hashes().get_best();
        return recorded.infoHash == QByteArray(hash.data(), int(hash.size())) &&
               recorded.saveDir == QDir::cleanPath(QFileInfo(destination_dir).absoluteFilePath());
    };
    // Just after an update the old release's record speaks for the files the
    // update left alone, and libtorrent reads only the others: a full check
    // first would read them all for nothing.
    const std::shared_ptr<const lt::torrent_info> &previous = d->carried.previous;
    const bool byRecord =
        !launcher.game.fullCheck && VerifiedState::recorded(torrent, &recorded) &&
        (recordIsFor(*info) || (previous && info->info_hashes().has_v2() &&
                                previous->info_hashes().has_v2() && recordIsFor(*previous)));
    VerifiedState::Facts before = VerifiedState::factsOfFiles(*info, destination_dir);
    const bool nothingThere = std::none_of(
        before.begin(), before.end(), [](const VerifiedState::FileFacts &f) { return f.size > 0; });
    if (byRecord || nothingThere || d->session->find_torrent(best).is_valid())
        return addTorrent(torrent, destination_dir);
    d->checkRunning = true;
    d->check = PieceCheckTask::start(
        info, destination_dir, std::move(before), this,
        [this](const PieceCheck::Progress &done) { showCheck(done); },
        [this, torrent, destination_dir](const std::optional<PieceCheckTask::Outcome> &outcome) {
            d->checkRunning = false;
            d->checked = outcome;
            d->checkedPieces = outcome ? outcome->result.hashedPieces : 0;
            if (d->session)
                addTorrent(torrent, destination_dir);
            d->checked.reset();
        });
    return true;
}

void TorrentClient::showCheck(const PieceCheck::Progress &done)
{
    const float fraction = done.pieces > 0 ? float(done.checkedPieces) / float(done.pieces) : 0.0f;
    emit progress(static_cast<int>(fraction * 10000.0f));
    emit message(tr("Syncing game: ") + torrentStateText(lt::torrent_status::checking_files) +
                 QLatin1Char('\n') + formatSize(done.goodBytes) + tr(" of ") +
                 formatSize(done.wantedBytes) + tr(" speed: ") +
                 formatSize(d->counters.downloadRate) + QStringLiteral("/s"));
}

bool TorrentClient::addTorrent(const QString &torrent, const QString &destination_dir)
{
    // libtorrent reports a failure through the error code or, for what the
    // code cannot carry, by throwing; either ends the same way.
    const auto fail = [this](const char *context, const QString &text, const auto &reason) {
        qCCritical(lcSync) << context << reason;
        emit message(text);
        return false;
    };
    constexpr char infoFailure[] = "Unable to get torrent info. TRR error:";

    lt::add_torrent_params params;
    lt::error_code ec;
    std::shared_ptr<lt::torrent_info> info;
    try {
        // The limits a new torrent file was checked under before it was kept.
        info = std::make_shared<lt::torrent_info>(torrent.toStdString(), gameTorrentLimits());
    } catch (const lt::system_error &e) {
        ec = e.code();
    } catch (const std::exception &e) {
        return fail(infoFailure, tr("Unable to get torrent info"), e.what());
    }
    if (ec)
        return fail(infoFailure, tr("Unable to get torrent info"), fromUtf8(ec.message()));
    params.save_path = destination_dir.toStdString();
    params.ti = info;
    // The launcher's check, when it ran for this very torrent.
    const PieceCheckTask::Outcome *checked =
        d->checked && d->checked->torrent == info->info_hashes() &&
                d->checked->result.good.size() == info->num_pieces()
            ? &*d->checked
            : nullptr;
    // Before the record is read, so that it sees what was cleared away.
    GameFolder::prepare(info->files(), params.save_path);
    // Paused, the torrent would wait up to a second for the session's queue
    // to start its check.
    params.flags &= ~lt::torrent_flags::paused;
    TorrentClientPrivate::Record opened;
    bool fromRecord = false;
    if (!launcher.game.fullCheck) {
        opened.torrentFile = torrent;
        opened.saveDir = destination_dir;
        opened.info = info;
        VerifiedState::Vouched trusted;
        VerifiedState::Facts before;
        fromRecord =
            VerifiedState::read(torrent, destination_dir, *info, params, &trusted, &before);
        // Just after an update the record is the old release's: it still
        // speaks for the files the release and the update left alone.
        if (!fromRecord && d->carried.previous)
            fromRecord = VerifiedState::readAcross(torrent, destination_dir, *info, d->carried,
                                                   params, &trusted, &before);
        if (!fromRecord)
            before =
                checked ? checked->before : VerifiedState::factsOfFiles(*info, destination_dir);
        opened.trust.start(std::move(before), std::move(trusted));
    }
    d->carried = {};
    // Pieces the launcher's own check found good, where no record speaks:
    // libtorrent takes them as had, and the rest as missing, without a read.
    if (checked && !fromRecord)
        params.have_pieces = checked->result.good;
    // The pieces the record leaves to be read again are every block present
    // and unhashed: libtorrent would hash them on two disk threads, a block
    // per read. The launcher's check reads them as it reads a whole game.
    lt::typed_bitfield<lt::piece_index_t> reread(info->num_pieces(), false);
    if (fromRecord) {
        for (const auto &[piece, blocks] : params.unfinished_pieces) {
            if (piece >= lt::piece_index_t(0) && piece < lt::piece_index_t(info->num_pieces()) &&
                blocks.all_set())
                reread.set_bit(piece);
        }
    }
    d->pendingAdd = std::make_unique<TorrentClientPrivate::PendingAdd>();
    d->pendingAdd->params = std::move(params);
    d->pendingAdd->opened = std::move(opened);
    d->pendingAdd->fromRecord = fromRecord;
    if (reread.none_set())
        return addPrepared(torrent, destination_dir);
    d->pendingAdd->reread = reread;
    d->checkRunning = true;
    // A changed file or two is read in a moment: the player is told of a
    // check only when it lasts.
    QElapsedTimer started;
    started.start();
    d->check = PieceCheckTask::start(
        info, destination_dir, {}, this,
        [this, started](const PieceCheck::Progress &done) {
            if (started.elapsed() >= 1000)
                showCheck(done);
        },
        [this, torrent, destination_dir](const std::optional<PieceCheckTask::Outcome> &outcome) {
            d->checkRunning = false;
            TorrentClientPrivate::PendingAdd *pending = d->pendingAdd.get();
            if (!pending || !d->session)
                return;
            lt::add_torrent_params &waiting = pending->params;
            const lt::typed_bitfield<lt::piece_index_t> &toRead = pending->reread;
            // Without a result libtorrent reads them itself, as before.
            if (outcome && outcome->result.good.size() == toRead.size()) {
                d->checkedPieces = outcome->result.hashedPieces;
                waiting.have_pieces.resize(toRead.size(), false);
                for (lt::piece_index_t p(0); p < lt::piece_index_t(toRead.size()); ++p) {
                    if (!toRead.get_bit(p))
                        continue;
                    waiting.unfinished_pieces.erase(p);
                    if (outcome->result.good.get_bit(p))
                        waiting.have_pieces.set_bit(p);
                }
            }
            addPrepared(torrent, destination_dir);
        },
        std::move(reread));
    return true;
}

bool TorrentClient::addPrepared(const QString &torrent, const QString &destination_dir)
{
    const auto fail = [this](const char *context, const QString &text, const auto &reason) {
        qCCritical(lcSync) << context << reason;
        emit message(text);
        return false;
    };
    constexpr char addFailure[] = "Unable to add torrent to queue. TRR error:";
    const std::unique_ptr<TorrentClientPrivate::PendingAdd> pending = std::move(d->pendingAdd);
    lt::add_torrent_params params = std::move(pending->params);
    TorrentClientPrivate::Record opened = std::move(pending->opened);
    const bool fromRecord = pending->fromRecord;
    lt::error_code ec;
    const std::shared_ptr<const lt::torrent_info> info = params.ti;
    // Where the whole game may not fit, nothing is written before the monitor
    // has compared what is missing with the free space; it leaves upload mode
    // once the files are checked.
    if (!d->storage.fitsWhole(info->info_hashes(), params.save_path, info->total_size()))
        params.flags |= lt::torrent_flags::upload_mode;
#if LIBTORRENT_VERSION_NUM < 20010
    // Without it a download from the web seed alone waited 20 s for one block
    // in most runs (see webseedguard.h); 2.0.10 mended the fault itself.
    params.extensions.push_back(webSeedGuard(*d->session, *info));
#endif
    params.extensions.push_back(peerStallGuard(*d->session));
    d->sources = std::make_shared<PayloadSources>();
    params.extensions.push_back(payloadCounter(d->sources));

    lt::torrent_handle added;
    bool checkedBefore = false;
    bool known = false;
    try {
        // A torrent new to the session counts its payload from its check on,
        // however soon that check is over.
        known = d->session->find_torrent(info->info_hashes().get_best()).is_valid();
        added = d->session->add_torrent(std::move(params), ec);
        // The session had this torrent already (a second call on the same
        // session): its check is long over and tells nothing more.
        if (!ec && added.is_valid()) {
            const lt::torrent_status::state_t state = added.status({}).state;
            checkedBefore = state != lt::torrent_status::checking_resume_data &&
                            state != lt::torrent_status::checking_files;
        }
    } catch (const std::exception &e) {
        return fail(addFailure, tr("Unable to add torrent to queue"), e.what());
    }
    if (ec)
        return fail(addFailure, tr("Unable to add torrent to queue"), fromUtf8(ec.message()));
    if (checkedBefore && opened.info) {
        opened.trust.checked();
        opened.firstAfterCheck = 1;
    }
    d->record = std::move(opened);
    d->addedTorrent = torrent;
    d->addedDir = destination_dir;
    d->addedHashes = info->info_hashes();
    d->recheck = TorrentClientPrivate::Recheck();
    d->verifiedByRecord = fromRecord;
    d->ticksSinceRecord = 0;
    d->resetCompletion();
    d->fetchTold = false;
    d->fetchedSinceCheck = !known;

    if (d->syncTimer != -1)
        killTimer(d->syncTimer);
    d->syncTimer = startTimer(timerInterval);
    return true;
}

void TorrentClient::pauseSeeding()
{
    if (!d->session)
        return;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            if (status.is_finished && status.is_seeding) {
                // The queue would resume a paused torrent it still manages.
                handle.unset_flags(lt::torrent_flags::auto_managed);
                handle.pause(lt::torrent_handle::graceful_pause);
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::pauseSeeding()" << e.what();
    }
}

void TorrentClient::limitUpload(int kibPerSecond)
{
    if (!d->session)
        return;
    const int player = d->session->get_settings().get_int(lt::settings_pack::upload_rate_limit);
    const int wanted =
        static_cast<int>(std::clamp<qint64>(qint64(kibPerSecond) * 1024, 1, INT_MAX));
    lt::settings_pack pack;
    // The stricter of the two: a player who limits harder keeps that.
    pack.set_int(lt::settings_pack::upload_rate_limit,
                 player > 0 ? std::min(player, wanted) : wanted);
    try {
        d->session->apply_settings(std::move(pack));
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::limitUpload()" << e.what();
    }
}

void TorrentClient::resumeSeeding()
{
    if (!d->session)
        return;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            if (status.flags & lt::torrent_flags::paused) {
                handle.set_flags(lt::torrent_flags::auto_managed);
                handle.resume();
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::resumeSeeding()" << e.what();
    }
}

QString TorrentClient::getDebug()
{
    QString report;
    QTextStream out(&report);
    const QLatin1String headingRule("===========================");
    const QLatin1String torrentRule("---------------------------");

    out << "Host:\n" << headingRule << '\n';
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : addresses)
        out << "Interface: " << address.toString() << '\n';
    out << '\n';

    // The counters come from the latest session statistics the log timer
    // collected, at most one timer interval old.
    out << "Session:\n" << headingRule << '\n';
    out << "uTP Connections: " << d->counter(metrics().utpConnected) << '\n';
    out << "DWQ: " << d->counter(metrics().peersWaitingWrite) << '\n';
    out << "RWQ: " << d->counter(metrics().peersWaitingRead) << '\n';
    out << '\n';

    // While the update runs, the payload so far.
    if (d->update) {
        UpdateBytes update = *d->update;
        if (d->sources) {
            update.swarm = d->sources->swarm;
            update.webSeed = d->sources->webSeed;
        }
        out << "Update:\n" << headingRule << '\n';
        out << "Needed: " << qint64(update.needed()) << '\n';
        out << "From patches: " << qint64(update.patched) << '\n';
        out << "Patch bytes fetched: " << qint64(update.patchFetched) << '\n';
        out << "Reused: " << qint64(update.reused) << '\n';
        out << "From the swarm: " << qint64(update.swarm) << '\n';
        out << "From the web seed: " << qint64(update.webSeed) << '\n';
        out << '\n';
    }

    out << "Payloads:\n" << headingRule << '\n';
    if (!d->session)
        return report;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
            out << (info ? fromUtf8(info->name()) : QString()) << '\n';
            out << torrentRule << '\n';
            // The game's own bytes: a hybrid torrent's pad files never reach
            // the disk, nor the player's count of what is fetched.
            qint64 size = 0;
            if (info) {
                for (const lt::file_index_t file : info->files().file_range()) {
                    if (!info->files().pad_file_at(file))
                        size += info->files().file_size(file);
                }
            }
            out << "Size:" << size << '\n';
            out << "State:" << int(status.state) << '\n';
            out << "DL rate:" << status.download_rate << '\n';
            out << "UL rate:" << status.upload_rate << '\n';
            out << "Seeds:" << status.num_seeds << '\n';
            out << "Peers:" << status.num_peers << '\n';
            out << "Progress:" << status.progress << '\n';
            // A storage failure in progress names its first cause; libtorrent's
            // error is often only its consequence, and upload mode has none.
            const QString failure = d->storage.failureText(status.info_hashes);
            out << "Error:" << (failure.isEmpty() ? errorText(status) : failure) << '\n';
            // Support's first questions when nothing arrives: what the tracker
            // said, and whether anybody else is there.
            const QStringList trackers = SwarmHealth::trackerAnswers(handle);
            for (const QString &tracker : trackers)
                out << "Tracker:" << tracker << '\n';
            if (trackers.isEmpty())
                out << "Tracker:none" << '\n';
            out << "Peers known:" << status.list_peers << '\n';
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::getDebug()" << e.what();
    }
    out.flush();
    return report;
}

QString TorrentClient::getSupportInfo()
{
    QString text;
    QTextStream out(&text);
    if (!d->session)
        return text;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
            out << "Torrent: " << (info ? fromUtf8(info->name()) : QString()) << '\n';
            out << "State: " << torrentStateText(status.state)
                << ((status.flags & lt::torrent_flags::paused) ? " (paused)" : "") << '\n';
            const std::vector<lt::announce_entry> trackers = handle.trackers();
            if (trackers.empty())
                out << "Tracker: none\n";
            for (const lt::announce_entry &tracker : trackers)
                out << "Tracker: " << fromUtf8(tracker.url) << ' '
                    << TrackerAnswer::of(tracker).supportText() << '\n';
            out << "Peers: " << status.num_peers << " connected, " << status.num_seeds
                << " of them seeds; " << status.list_peers << " known\n";
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::getSupportInfo()" << e.what();
    }
    out.flush();
    return text;
}

void TorrentClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == d->logTimer)
        timerLog();
    else if (event->timerId() == d->syncTimer)
        timerSync();
    else
        qCCritical(lcSync) << "TorrentClient::timerEvent(): programming error";
}

namespace {
// A line as qDebug() writes these values, to be held back and written later.
template<typename... Values>
QString debugText(const Values &...values)
{
    QString text;
    {
        QDebug out(&text);
        (out << ... << values);
    }
    return text.trimmed();
}
} // namespace

void TorrentClientPrivate::flushRepeats()
{
    // A run still being counted would otherwise end without its count.
    for (const QString &out : progressLines.flush())
        qCDebug(lcSync).noquote() << out;
    for (auto &entry : alertLines) {
        for (const QString &out : entry.second.flush())
            qCDebug(lcSync).noquote() << out;
    }
    alertLines.clear();
}

std::int64_t TorrentClientPrivate::counter(int index) const
{
    if (index < 0 || index >= static_cast<int>(counters.values.size()))
        return 0;
    return counters.values[static_cast<std::size_t>(index)];
}

void TorrentClient::timerLog()
{
    if (!d->session)
        return;
    drainAlerts(true);
    try {
        if (d->session)
            d->session->post_session_stats();
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::timerLog()" << e.what();
    }
}

void TorrentClient::drainAlerts(bool report)
{
    if (!d->session)
        return;
    bool finished = false;
    try {
        std::vector<lt::alert *> alerts;
        d->session->pop_alerts(&alerts);
        QSet<QString> bannedNow;
        for (const lt::alert *alert : alerts) {
            if (const auto *saved = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
                // Resume data taken while libtorrent checks marks the
                // unchecked rest as missing, whatever the state is by the
                // time the answer is read: only answers to requests made
                // after the check count, and the previous record stays.
                if (d->isRecorded(saved->handle) &&
                    ++d->record.answered >= d->record.firstAfterCheck)
                    d->record.unflushed.emplace_back(
                        d->record.answered,
                        std::make_shared<lt::add_torrent_params>(saved->params));
                continue;
            }
            if (const auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(alert)) {
                if (d->isRecorded(failed->handle))
                    ++d->record.answered;
                continue;
            }
            if (const auto *flush = lt::alert_cast<lt::cache_flushed_alert>(alert)) {
                if (flush->handle.is_valid() && d->flushed(flush->handle.info_hashes()))
                    finished = true;
                continue;
            }
            if (const auto *file = lt::alert_cast<lt::file_completed_alert>(alert)) {
                // libtorrent tells each file the check finds whole as completed,
                // before it tells the check over.
                if (d->recheck.active && !d->recheck.checked &&
                    file->handle.info_hashes() == d->recheck.torrent)
                    d->recheck.found.push_back(static_cast<int>(file->index));
                if (d->isRecorded(file->handle) && d->record.trust.isChecked()) {
                    d->record.trust.fileCompleted(static_cast<int>(file->index));
                    d->record.wanted = true;
                }
                continue;
            }
            // libtorrent tells a torrent complete before it tells its check
            // over; its record waits for the latter.
            if (const auto *checked = lt::alert_cast<lt::torrent_checked_alert>(alert)) {
                if (d->recheck.active && checked->handle.info_hashes() == d->recheck.torrent)
                    d->recheck.checked = true;
                // A check over before openTorrent() looked is known already,
                // and what was asked since follows it.
                if (d->isRecorded(checked->handle) && !d->record.trust.isChecked()) {
                    d->record.trust.checked();
                    d->record.firstAfterCheck = d->record.asked + 1;
                    if (d->record.finishPending)
                        d->askRecord(checked->handle, false);
                }
            }
            if (const auto *done = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
                finished = true;
                if (d->isRecorded(done->handle)) {
                    if (d->record.trust.isChecked())
                        d->askRecord(done->handle, false);
                    else
                        d->record.finishPending = true;
                }
            }
            // The statistics are asked for here, below: they feed the status
            // line and the report. They and the notices that libtorrent posts
            // whatever the alert mask (an added torrent, the statistics header)
            // are no errors and stay out of the log.
            if (const auto *stats = lt::alert_cast<lt::session_stats_alert>(alert)) {
                const auto values = stats->counters();
                const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             stats->timestamp().time_since_epoch())
                                             .count();
                const std::int64_t previousBytes = d->counter(metrics().recvBytes);
                const bool hadSnapshot = !d->counters.values.empty();
                const std::int64_t elapsed = now - d->counters.timestampNs;
                d->counters.values.assign(values.begin(), values.end());
                if (hadSnapshot && elapsed > 0)
                    d->counters.downloadRate =
                        (d->counter(metrics().recvBytes) - previousBytes) * 1000000000 / elapsed;
                d->counters.timestampNs = now;
                d->counters.shownRate.add(now / 1000000, d->counter(metrics().recvBytes));
                continue;
            }
            // libtorrent bans a source for damaged data alone: for a piece it
            // sent by itself, or for too many pieces it had a part in. Each
            // piece it had in flight bans it again.
            if (const auto *banned = lt::alert_cast<lt::peer_ban_alert>(alert)) {
                const QString source = bannedSource(*banned);
                if (!bannedNow.contains(source))
                    qCWarning(lcSync) << "TorrentClient::drainAlerts() banned" << source
                                      << "for sending data that failed the hash check";
                bannedNow.insert(source);
                continue;
            }
            if (const auto *damaged = lt::alert_cast<lt::hash_failed_alert>(alert)) {
                qCWarning(lcSync) << "TorrentClient::drainAlerts() piece"
                                  << static_cast<int>(damaged->piece_index)
                                  << "failed the hash check, fetching it again";
                continue;
            }
            if (const auto *failed = lt::alert_cast<lt::file_error_alert>(alert)) {
                if (failed->handle.is_valid())
                    d->storage.noteFileError(
                        failed->handle.info_hashes(), failed->error,
                        QDir::toNativeSeparators(fromUtf8(failed->filename())));
            }
            if ((alert->category() & lt::alert_category::error) && lcSync().isDebugEnabled()) {
                // A tracker that stays down says so at every announce, once
                // for each of the launcher's addresses and each info-hash of
                // a hybrid torrent, and counts the failures in a row at the
                // end: each tracker, address and info-hash is folded on its
                // own, and that count makes no line of its own.
                const QString text = fromUtf8(alert->message());
                QString source;
                QString key = text;
                // (alert_cast matches the exact type, never a base.)
                if (const auto *failed = lt::alert_cast<lt::tracker_error_alert>(alert)) {
                    source = QString::fromUtf8(failed->tracker_url()) + QLatin1Char(' ') +
                             fromUtf8(failed->local_endpoint.address().to_string()) +
                             QLatin1Char(' ') + QString::number(failed->local_endpoint.port()) +
                             (failed->version == lt::protocol_version::V1 ? QLatin1String(" v1")
                                                                          : QLatin1String(" v2"));
                    const QString count = QStringLiteral(" (%1)").arg(failed->times_in_row);
                    if (key.endsWith(count))
                        key.chop(count.size());
                }
                const QString line = debugText("TorrentClient::timerLog():", text);
                for (const QString &out : d->alertLines[source].add(key, line))
                    qCDebug(lcSync).noquote() << out;
            }
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::drainAlerts()" << e.what();
    }
    // After the alerts are done with: the monitor's receivers may close the
    // session, which frees them.
    if (report && finished && d->syncTimer != -1)
        timerSync();
}

bool TorrentClientPrivate::isRecorded(const lt::torrent_handle &handle) const
{
    return record.info && handle.is_valid() && handle.info_hashes() == record.info->info_hashes();
}

void TorrentClientPrivate::askRecord(const lt::torrent_handle &handle, bool onlyIfModified)
{
    handle.save_resume_data(onlyIfModified ? lt::torrent_handle::only_if_modified
                                           : lt::resume_data_flags_t{});
    ++record.asked;
    record.wanted = false;
    record.finishPending = false;
    record.lastAskedMs = steadyMs();
    askFlush(handle, false);
}

void TorrentClientPrivate::askFlush(const lt::torrent_handle &handle, bool forCompletion)
{
    // Flushing waits for every write libtorrent has queued for the torrent,
    // so it covers each answer to a resume-data request made before it.
    flushes.push_back({handle.info_hashes(), record.asked, forCompletion});
    handle.flush_cache();
}

bool TorrentClientPrivate::flushed(const lt::info_hash_t &torrent)
{
    const auto it = std::find_if(flushes.begin(), flushes.end(),
                                 [&torrent](const Flush &f) { return f.torrent == torrent; });
    if (it == flushes.end())
        return false;
    const Flush done = *it;
    flushes.erase(it);
    if (record.info && torrent == record.info->info_hashes()) {
        // The newest answer this flush covers is the one worth writing.
        std::shared_ptr<lt::add_torrent_params> newest;
        while (!record.unflushed.empty() && record.unflushed.front().first <= done.coversAnswers) {
            newest = record.unflushed.front().second;
            record.unflushed.pop_front();
        }
        if (newest) {
            const VerifiedState::Facts facts = record.trust.factsToRecord(
                *record.info, *newest, VerifiedState::factsOfFiles(*record.info, record.saveDir));
            VerifiedState::write(record.torrentFile, record.saveDir, *record.info, *newest, facts);
        }
    }
    if (!done.forCompletion)
        return false;
    completionFlushed = true;
    return true;
}

// Asks for the resume data of the recorded torrent; the record is written
// once its pieces are on disk. A finished torrent keeps the record of the
// moment it was complete: files the game changed since must not be vouched
// for later.
void TorrentClient::saveRecord(bool wait)
{
    if (!d->session || !d->record.info)
        return;
    d->record.wanted = false;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            if (handle.info_hashes() != d->record.info->info_hashes() ||
                handle.status({}).is_finished)
                continue;
            d->askRecord(handle, true);
        }
        const auto pending = [this] {
            return d->record.answered < d->record.asked ||
                   std::any_of(d->flushes.begin(), d->flushes.end(),
                               [this](const TorrentClientPrivate::Flush &f) {
                                   return d->record.info &&
                                          f.torrent == d->record.info->info_hashes();
                               });
        };
        QElapsedTimer timer;
        timer.start();
        while (wait && pending() && timer.elapsed() < recordWaitMs) {
            if (d->session->wait_for_alert(lt::milliseconds(recordWaitMs - timer.elapsed())))
                drainAlerts(false);
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::saveRecord()" << e.what();
    }
}

void TorrentClient::timerSync()
{
    if (!d->session)
        return;
    std::vector<lt::torrent_status> torrents;
    try {
        torrents = d->session->get_torrent_status(&yes, {});
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::timerSync()" << e.what();
        return;
    }

    if (++d->ticksSinceRecord >= recordTicks) {
        d->ticksSinceRecord = 0;
        saveRecord(false);
    } else if (d->record.wanted && steadyMs() - d->record.lastAskedMs >= recordSpacingMs) {
        saveRecord(false);
    }
    for (const lt::torrent_status &status : torrents) {
        bool sessionPaused = false;
        try {
            sessionPaused = d->session->is_paused();
        } catch (const std::exception &e) {
            qCCritical(lcSync) << "TorrentClient::timerSync()" << e.what();
        }
        // Summing the torrents' rates would miss tracker and DHT traffic; the
        // session's received-bytes counter holds everything it took in.
        const qint64 rate = d->counters.downloadRate;
        if (lcSync().isDebugEnabled()) {
            // Written on every tick, this line was most of a log; a rate
            // that wobbles while nothing else moves makes no line of its own.
            const QString key = debugText(sessionPaused, status.progress);
            const QString line =
                debugText("TorrentClient::timerSync()", sessionPaused, rate, status.progress);
            for (const QString &out : d->progressLines.add(key, line))
                qCDebug(lcSync).noquote() << out;
        }

        // The amounts as they have always read; the time left that follows
        // them is the launcher's own, from a rate smoothed over a few seconds
        // so that it does not jump with every tick.
        QString amounts = formatSize(status.total_wanted_done) + tr(" of ") +
                          formatSize(status.total_wanted) + tr(" speed: ") + formatSize(rate) +
                          QStringLiteral("/s");
        const std::int64_t smoothRate = d->counters.shownRate.rate();
        const std::int64_t missing = status.total_wanted - status.total_wanted_done;
        if (status.state == lt::torrent_status::downloading && smoothRate > 0 && missing > 0)
            amounts +=
                tr(", %1 left").arg(readableDuration((missing + smoothRate - 1) / smoothRate));
        const bool checking = status.state == lt::torrent_status::checking_files ||
                              status.state == lt::torrent_status::checking_resume_data ||
                              status.state == queuedForCheckingState ||
                              status.state == lt::torrent_status::downloading_metadata;
        if (!d->fetchTold && !checking && d->syncTimer != -1) {
            d->fetchTold = true;
            // A small download can be over by the first tick after the
            // check; what arrived since the check counts to what it lacked.
            const std::int64_t arrived = d->fetchedSinceCheck ? status.total_payload_download -
                                                                    status.total_redundant_bytes -
                                                                    status.total_failed_bytes
                                                              : 0;
            emit fetching(std::min<std::int64_t>(status.total_wanted,
                                                 missing + std::max<std::int64_t>(arrived, 0)));
            if (!d->session)
                return;
        }
        QString text =
            tr("Syncing game: ") + torrentStateText(status.state) + QLatin1Char('\n') + amounts;
        const std::int64_t now = steadyMs();
        const StorageRecovery::Verdict storageVerdict = d->storage.tick(status, now);
        const QString stall = d->swarm.tick(status, now);
        if (!storageVerdict.statusText.isEmpty())
            text = storageVerdict.statusText;
        else if (!stall.isEmpty())
            text = tr("Syncing game: ") + stall + QLatin1Char('\n') + amounts;
        const float fraction = status.progress;
        const float scaled = fraction * 10000.0f;
        emit progress(static_cast<int>(scaled));
        emit message(text);
        // A receiver may have closed the session in between.
        if (!d->session)
            return;
        // From the event loop: the box it opens runs a nested loop, and this
        // monitor must go on ticking inside it to retry.
        if (storageVerdict.tell)
            QMetaObject::invokeMethod(this, &TorrentClient::error, Qt::QueuedConnection);

        try {
            if (sessionPaused)
                d->session->resume();
        } catch (const std::exception &e) {
            qCCritical(lcSync) << "TorrentClient::timerSync()" << e.what();
        }

        // Once per opened torrent: a second finished torrent in the same tick
        // must not report completion again. Play waits until the files hold
        // every byte the check vouched for.
        if (status.is_finished && d->syncTimer != -1 && !d->completionFlushed) {
            if (d->completionAskedMs < 0 || now - d->completionAskedMs >= flushRetryMs) {
                if (d->completionAskedMs >= 0)
                    qCWarning(lcSync)
                        << "TorrentClient::timerSync() flush not answered, asked again";
                d->completionAskedMs = now;
                try {
                    d->askFlush(status.handle, true);
                } catch (const std::exception &e) {
                    qCCritical(lcSync) << "TorrentClient::timerSync()" << e.what();
                }
            }
        } else if (status.is_finished && d->syncTimer != -1) {
            if (!UserSettings::seedEnabled.value(launcher.userSettings()))
                pauseSeeding();
            try {
                StorageRecovery::trimOverlongFiles(status.handle);
            } catch (const std::exception &e) {
                qCCritical(lcSync) << "TorrentClient::timerSync()" << e.what();
            }
            killTimer(d->syncTimer);
            d->syncTimer = -1;
            // The monitor ends here; its last run is counted now, not when
            // the session closes after the game.
            for (const QString &out : d->progressLines.flush())
                qCDebug(lcSync).noquote() << out;
            if (d->recheck.active && d->recheck.checked &&
                status.handle.info_hashes() == d->recheck.torrent) {
                const QStringList repaired = repairedFiles(d->recheck, status.handle);
                d->recheck = TorrentClientPrivate::Recheck();
                emit verified(repaired);
            }
            if (d->update && d->sources) {
                d->update->swarm = d->sources->swarm;
                d->update->webSeed = d->sources->webSeed;
                qCInfo(lcSync).noquote()
                    << "TorrentClient::timerSync() the update" << d->update->text();
            }
            emit message(tr("Game Syncronized"));
            emit success(true);
            if (!d->session)
                return;
        }

        const QString error = errorText(status);
        if (!error.isEmpty())
            qCCritical(lcSync) << "TorrentClient::timerSync() error" << error;
    }
}

bool TorrentClient::verifyFiles()
{
    if (!d->session)
        return false;
    // The check openTorrent() began reads every file already; its torrent is
    // not in the session for another one.
    if (d->checkRunning)
        return false;
    // The player may have changed the files since the first click.
    if (d->verifying) {
        emit message(tr("Syncing game files"));
        checkForVerify();
        return true;
    }
    // Completions still queued from before belong to no check.
    drainAlerts(false);
    if (!d->session)
        return false;
    // libtorrent reads each block of a v1 + v2 piece once per hash; the
    // launcher's check reads it once. libtorrent can be told which pieces a
    // torrent has only when it is added, so the torrent leaves the session
    // (its files stay) and comes back as openTorrent() adds it. That also
    // ends a storage error the torrent stopped in.
    lt::torrent_handle game;
    std::shared_ptr<const lt::torrent_info> gameInfo;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            if (!d->addedTorrent.isEmpty() && handle.info_hashes() == d->addedHashes) {
                game = handle;
                gameInfo = handle.torrent_file();
            }
        }
        if (gameInfo && d->session->get_torrents().size() == 1) {
            d->recheck = TorrentClientPrivate::Recheck();
            d->recheck.active = true;
            d->recheck.torrent = game.info_hashes();
            d->recheck.hadBefore = completeFiles(game, gameInfo->files());
            if (d->record.info)
                VerifiedState::discard(d->record.torrentFile);
            // Answers and flushes still on their way are the old torrent's.
            d->record = TorrentClientPrivate::Record();
            d->flushes.clear();
            d->verifiedByRecord = false;
            d->resetCompletion();
            GameFolder::prepare(gameInfo->files(), d->addedDir.toStdString());
            d->storage.repaired(game);
            d->session->remove_torrent(game);
            if (d->syncTimer != -1) {
                killTimer(d->syncTimer);
                d->syncTimer = -1;
            }
            d->verifying = gameInfo;
            emit message(tr("Syncing game files"));
            checkForVerify();
            return true;
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::verifyFiles()" << e.what();
        d->recheck = TorrentClientPrivate::Recheck();
        return false;
    }
    if (d->record.info) {
        VerifiedState::discard(d->record.torrentFile);
        d->record.trust.start(VerifiedState::factsOfFiles(*d->record.info, d->record.saveDir));
        d->record.firstAfterCheck = INT_MAX;
        d->record.finishPending = false;
    }
    d->verifiedByRecord = false;
    d->resetCompletion();
    d->recheck = TorrentClientPrivate::Recheck();
    bool checking = false;
    try {
        for (const lt::torrent_handle &handle : d->session->get_torrents()) {
            if (const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file()) {
                if (!d->recheck.active) {
                    d->recheck.active = true;
                    d->recheck.torrent = handle.info_hashes();
                    d->recheck.hadBefore = completeFiles(handle, info->files());
                }
                checking = true;
                GameFolder::prepare(info->files(),
                                    handle.status(lt::torrent_handle::query_save_path).save_path);
                d->storage.repaired(handle);
            }
            // While it is paused: a torrent that stopped in its check with an
            // error would, resumed first, only finish that check, and never
            // make the links that the error kept it from making.
            handle.force_recheck();
            // A paused torrent would never start its check; the monitor applies
            // the seeding switch again once it is complete.
            handle.set_flags(lt::torrent_flags::auto_managed);
            handle.resume();
        }
    } catch (const std::exception &e) {
        qCCritical(lcSync) << "TorrentClient::verifyFiles()" << e.what();
        d->recheck = TorrentClientPrivate::Recheck();
        return false;
    }
    emit message(tr("Syncing game files"));
    if (d->syncTimer != -1)
        killTimer(d->syncTimer);
    d->syncTimer = startTimer(timerInterval);
    return checking;
}

void TorrentClient::checkForVerify()
{
    d->check.reset();
    const std::shared_ptr<const lt::torrent_info> info = d->verifying;
    const QString torrent = d->addedTorrent;
    const QString dir = d->addedDir;
    d->check = PieceCheckTask::start(
        info, dir, VerifiedState::factsOfFiles(*info, dir), this,
        [this](const PieceCheck::Progress &done) { showCheck(done); },
        [this, info, torrent, dir](const std::optional<PieceCheckTask::Outcome> &outcome) {
            d->verifying.reset();
            d->checked = outcome;
            d->checkedPieces = outcome ? outcome->result.hashedPieces : 0;
            // What the torrent's alerts said while it was out of the session
            // is not of this check.
            TorrentClientPrivate::Recheck recheck = std::move(d->recheck);
            recheck.checked = false;
            recheck.found.clear();
            // libtorrent need not tell a file complete for pieces it is
            // handed; the check knows which are.
            if (outcome && outcome->torrent == recheck.torrent)
                recheck.found = completeFiles(info->files(), outcome->result.good);
            if (d->session && addTorrent(torrent, dir))
                d->recheck = std::move(recheck);
            d->checked.reset();
        });
}

bool yes(const lt::torrent_status &)
{
    return true;
}

QString formatSize(qint64 size)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int step = 0;
    while (size > 1024 && step < 4) {
        size >>= 10;
        ++step;
    }
    return QString::number(size) + QLatin1String(units[step]);
}

QString torrentStateText(lt::torrent_status::state_t state)
{
    switch (state) {
    case queuedForCheckingState:
        return QCoreApplication::translate("TorrentClient", "queued");
    case lt::torrent_status::checking_files:
        return QCoreApplication::translate("TorrentClient", "checking local files");
    case lt::torrent_status::downloading_metadata:
        return QCoreApplication::translate("TorrentClient", "fetching meta");
    case lt::torrent_status::downloading:
        return QCoreApplication::translate("TorrentClient", "downloading");
    case lt::torrent_status::finished:
        return QCoreApplication::translate("TorrentClient", "finished");
    case lt::torrent_status::seeding:
        return QCoreApplication::translate("TorrentClient", "seeding");
    case allocatingState:
        return QCoreApplication::translate("TorrentClient", "allocating");
    case lt::torrent_status::checking_resume_data:
        return QCoreApplication::translate("TorrentClient", "checking resume");
    }
    // A state of a later libtorrent.
    return QStringLiteral("ololo");
}
