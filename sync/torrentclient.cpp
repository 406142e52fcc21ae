#include "sync/torrentclient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSettings>
#include <QTextStream>
#include <QThread>
#include <QTimerEvent>

#include "app/usersettings.h"
#include "sync/sessionsettings.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <climits>
#include <exception>

namespace lt = libtorrent;

namespace {

constexpr int firstListenPort = 56881;
constexpr int lastListenPort = 56889;
constexpr int timerInterval = 500;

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

lt::settings_pack sessionDefaults()
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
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
    return pack;
}

} // namespace

TorrentClient::TorrentClient(QObject *parent)
    : QObject(parent)
{
}

TorrentClient::~TorrentClient()
{
    closeSession();
}

bool TorrentClient::openSession()
{
    try {
        session = std::make_unique<lt::session>(lt::session_params(sessionDefaults()));
        applySettings();

        lt::settings_pack listen;
        listen.set_str(lt::settings_pack::listen_interfaces,
                       "0.0.0.0:" + std::to_string(firstListenPort) +
                           ",[::]:" + std::to_string(firstListenPort));
        session->apply_settings(std::move(listen));

        // Settings are applied on the network thread; the listen queries are
        // served there too, after the new interfaces have been bound.
        const int port = session->is_listening() ? session->listen_port() : 0;
        if (port < firstListenPort || port > lastListenPort) {
            QString reason = QStringLiteral("no port in %1-%2 could be bound")
                                 .arg(firstListenPort)
                                 .arg(lastListenPort);
            std::vector<lt::alert *> alerts;
            session->pop_alerts(&alerts);
            for (const lt::alert *alert : alerts) {
                if (const auto *failed = lt::alert_cast<lt::listen_failed_alert>(alert))
                    reason = fromUtf8(failed->error.message());
            }
            qCritical() << this << reason;
            emit message(tr("Unable to start listening"));
            return false;
        }

        setService(lt::settings_pack::enable_dht, true);
        setService(lt::settings_pack::enable_lsd, true);
        setService(lt::settings_pack::enable_upnp, true);
        setService(lt::settings_pack::enable_natpmp, true);
        logTimer = startTimer(timerInterval);
        session->post_session_stats();
        return true;
    } catch (const std::exception &e) {
        qCritical() << this << e.what();
        emit message(tr("Unable to start listening"));
        return false;
    }
}

void TorrentClient::setService(int setting, bool on)
{
    lt::settings_pack pack;
    pack.set_bool(setting, on);
    session->apply_settings(std::move(pack));
}

void TorrentClient::closeSession()
{
    if (!session)
        return;
    try {
        setService(lt::settings_pack::enable_natpmp, false);
        setService(lt::settings_pack::enable_upnp, false);
        setService(lt::settings_pack::enable_lsd, false);
        setService(lt::settings_pack::enable_dht, false);
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::closeSession()" << e.what();
    }
    if (syncTimer != -1) {
        killTimer(syncTimer);
        syncTimer = -1;
    }
    if (logTimer != -1) {
        killTimer(logTimer);
        logTimer = -1;
    }
    // The destructor waits for the trackers' stop announcements, bounded by
    // stop_tracker_timeout.
    session.reset();
    counters = SessionCounters();
}

void TorrentClient::applySettings()
{
    if (!session)
        return;
    const UserSettingsValues values = readUserSettings(QSettings());
    try {
        session->apply_settings(sessionSettings(values));
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::applySettings()" << e.what();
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
    if (!session) {
        qCritical() << "Programming error, session not started";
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

    // libtorrent reports a failure through the error code or, for what the
    // code cannot carry, by throwing; either ends the same way.
    const auto fail = [this](const char *context, const QString &text, const auto &reason) {
        qCritical() << context << reason;
        emit message(text);
        return false;
    };
    constexpr char infoFailure[] = "Unable to get torrent info. TRR error:";
    constexpr char addFailure[] = "Unable to add torrent to queue. TRR error:";

    lt::add_torrent_params params;
    lt::error_code ec;
    std::shared_ptr<lt::torrent_info> info;
    try {
        info = std::make_shared<lt::torrent_info>(torrent.toStdString(), ec);
    } catch (const std::exception &e) {
        return fail(infoFailure, tr("Unable to get torrent info"), e.what());
    }
    if (ec)
        return fail(infoFailure, tr("Unable to get torrent info"), fromUtf8(ec.message()));
    params.save_path = destination_dir.toStdString();
    params.ti = std::move(info);

    try {
        session->add_torrent(std::move(params), ec);
    } catch (const std::exception &e) {
        return fail(addFailure, tr("Unable to add torrent to queue"), e.what());
    }
    if (ec)
        return fail(addFailure, tr("Unable to add torrent to queue"), fromUtf8(ec.message()));

    if (syncTimer != -1)
        killTimer(syncTimer);
    syncTimer = startTimer(timerInterval);
    return true;
}

void TorrentClient::pauseSeeding()
{
    if (!session)
        return;
    try {
        for (const lt::torrent_handle &handle : session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            if (status.is_finished && status.is_seeding) {
                // The queue would resume a paused torrent it still manages.
                handle.unset_flags(lt::torrent_flags::auto_managed);
                handle.pause(lt::torrent_handle::graceful_pause);
            }
        }
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::pauseSeeding()" << e.what();
    }
}

void TorrentClient::resumeSeeding()
{
    if (!session)
        return;
    try {
        for (const lt::torrent_handle &handle : session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            if (status.flags & lt::torrent_flags::paused) {
                handle.set_flags(lt::torrent_flags::auto_managed);
                handle.resume();
            }
        }
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::resumeSeeding()" << e.what();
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
    out << "uTP Connections: " << counter(metrics().utpConnected) << '\n';
    out << "DWQ: " << counter(metrics().peersWaitingWrite) << '\n';
    out << "RWQ: " << counter(metrics().peersWaitingRead) << '\n';
    out << '\n';

    out << "Payloads:\n" << headingRule << '\n';
    if (!session)
        return report;
    try {
        for (const lt::torrent_handle &handle : session->get_torrents()) {
            const lt::torrent_status status = handle.status(lt::status_flags_t::all());
            const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
            out << (info ? fromUtf8(info->name()) : QString()) << '\n';
            out << torrentRule << '\n';
            out << "Size:" << qint64(info ? info->total_size() : 0) << '\n';
            out << "State:" << int(status.state) << '\n';
            out << "DL rate:" << status.download_rate << '\n';
            out << "UL rate:" << status.upload_rate << '\n';
            out << "Seeds:" << status.num_seeds << '\n';
            out << "Peers:" << status.num_peers << '\n';
            out << "Progress:" << status.progress << '\n';
            out << "Error:" << errorText(status) << '\n';
        }
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::getDebug()" << e.what();
    }
    out.flush();
    return report;
}

void TorrentClient::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == logTimer)
        timerLog();
    else if (event->timerId() == syncTimer)
        timerSync();
    else
        qCritical() << "TorrentClient::timerEvent(): programming error";
}

std::int64_t TorrentClient::counter(int index) const
{
    if (index < 0 || index >= static_cast<int>(counters.values.size()))
        return 0;
    return counters.values[static_cast<std::size_t>(index)];
}

void TorrentClient::timerLog()
{
    if (!session)
        return;
    try {
        std::vector<lt::alert *> alerts;
        session->pop_alerts(&alerts);
        for (const lt::alert *alert : alerts) {
            // The statistics are asked for here, below: they feed the status
            // line and the report. They and the notices that libtorrent posts
            // whatever the alert mask (an added torrent, the statistics header)
            // are no errors and stay out of the log.
            if (const auto *stats = lt::alert_cast<lt::session_stats_alert>(alert)) {
                const auto values = stats->counters();
                const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             stats->timestamp().time_since_epoch())
                                             .count();
                const std::int64_t previousBytes = counter(metrics().recvBytes);
                const bool hadSnapshot = !counters.values.empty();
                const std::int64_t elapsed = now - counters.timestampNs;
                counters.values.assign(values.begin(), values.end());
                if (hadSnapshot && elapsed > 0)
                    counters.downloadRate =
                        (counter(metrics().recvBytes) - previousBytes) * 1000000000 / elapsed;
                counters.timestampNs = now;
                continue;
            }
            if (alert->category() & lt::alert_category::error)
                qDebug() << "TorrentClient::timerLog():" << fromUtf8(alert->message());
        }
        session->post_session_stats();
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::timerLog()" << e.what();
    }
}

void TorrentClient::timerSync()
{
    if (!session)
        return;
    std::vector<lt::torrent_status> torrents;
    try {
        torrents = session->get_torrent_status(&yes, {});
    } catch (const std::exception &e) {
        qCritical() << "TorrentClient::timerSync()" << e.what();
        return;
    }

    for (const lt::torrent_status &status : torrents) {
        bool sessionPaused = false;
        try {
            sessionPaused = session->is_paused();
        } catch (const std::exception &e) {
            qCritical() << "TorrentClient::timerSync()" << e.what();
        }
        // Summing the torrents' rates would miss tracker and DHT traffic; the
        // session's received-bytes counter holds everything it took in.
        const qint64 rate = counters.downloadRate;
        qDebug() << "TorrentClient::timerSync()" << sessionPaused << rate << status.progress;

        const QString text = QStringLiteral("Syncing game: ") + torrentStateText(status.state) +
                             QLatin1Char('\n') + formatSize(status.total_wanted_done) +
                             QStringLiteral(" of ") + formatSize(status.total_wanted) +
                             QStringLiteral(" speed: ") + formatSize(rate) + QStringLiteral("/s");
        const float fraction = status.progress;
        const float scaled = fraction * 10000.0f;
        emit progress(static_cast<int>(scaled));
        emit message(text);
        // A receiver may have closed the session in between.
        if (!session)
            return;

        try {
            if (sessionPaused)
                session->resume();
        } catch (const std::exception &e) {
            qCritical() << "TorrentClient::timerSync()" << e.what();
        }

        // Once per opened torrent: a second finished torrent in the same tick
        // must not report completion again.
        if (status.is_finished && syncTimer != -1) {
            if (!UserSettings::seedEnabled.value(QSettings()))
                pauseSeeding();
            killTimer(syncTimer);
            syncTimer = -1;
            emit message(tr("Game Syncronized"));
            emit success(true);
            if (!session)
                return;
        }

        const QString error = errorText(status);
        if (!error.isEmpty())
            qCritical() << "TorrentClient::timerSync() error" << error;
    }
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
    case lt::torrent_status::queued_for_checking:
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
    case lt::torrent_status::allocating:
        return QCoreApplication::translate("TorrentClient", "allocating");
    case lt::torrent_status::checking_resume_data:
        return QCoreApplication::translate("TorrentClient", "checking resume");
    }
    // A state of a later libtorrent.
    return QStringLiteral("ololo");
}
