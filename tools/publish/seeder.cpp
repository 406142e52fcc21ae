#include "seeder.h"

#include "options.h"

#include <QFile>
#include <QMetaObject>
#include <QTextStream>
#include <QThread>

#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace publish {

namespace {

void say(const QString &text)
{
    QTextStream(stdout) << "velto-publish: " << text << Qt::endl;
}

} // namespace

Seeder::Seeder(QObject *parent)
    : QObject(parent)
{
    connect(&paceTimer, &QTimer::timeout, this, &Seeder::pace);
}

Seeder::~Seeder()
{
    if (session)
        session->set_alert_notify([] {});
}

QString Seeder::start(const SeederOptions &options)
{
    lt::settings_pack settings;
    // Nothing leaves the given address: no DHT, no local discovery, no port
    // mapping. Trackers and the launchers that they send find the seeder.
    settings.set_bool(lt::settings_pack::enable_dht, false);
    settings.set_bool(lt::settings_pack::enable_lsd, false);
    settings.set_bool(lt::settings_pack::enable_upnp, false);
    settings.set_bool(lt::settings_pack::enable_natpmp, false);
    settings.set_str(lt::settings_pack::listen_interfaces, options.listen.toStdString());
    settings.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    settings.set_int(lt::settings_pack::max_retry_port_bind, 0);
    // Launchers on one machine share an address; without this the seeder
    // would take the second one for a duplicate of the first.
    settings.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    settings.set_str(lt::settings_pack::user_agent, "velto-publish/" VELTO_PUBLISH_VERSION);
    settings.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    settings.set_int(lt::settings_pack::hashing_threads, qMax(1, QThread::idealThreadCount()));
    settings.set_int(lt::settings_pack::alert_mask,
                     lt::alert_category::error | lt::alert_category::status);
    settings.set_int(lt::settings_pack::upload_rate_limit, options.uploadLimitKiB * 1024);
    // A seeder serves many; the queue must not pause a torrent of the channel.
    settings.set_int(lt::settings_pack::active_seeds, -1);
    settings.set_int(lt::settings_pack::active_limit, -1);
    // A launcher killed mid-download leaves its uTP connection here with
    // nothing in flight, so uTP never notices it is dead, and libtorrent
    // refuses the restarted launcher (same address and port) as its duplicate
    // until the seed's 60 s no-request rule drops it. A seeder needs nothing
    // from its peers; ten silent seconds end the connection.
    settings.set_int(lt::settings_pack::peer_timeout, 10);
    // The sender runs uTP's congestion control: regrowing the window four
    // times as fast after a loss and cutting it by a fifth, not half, on a
    // loss kept a link with 1 % loss at 0.42 of TCP's rate instead of 0.07
    // (bench/README.md); a clean link is unchanged.
    settings.set_int(lt::settings_pack::utp_gain_factor, 12000);
    settings.set_int(lt::settings_pack::utp_loss_multiplier, 80);

    superSeed = options.superSeed;
    lt::session_params params(std::move(settings));
    // pread instead of memory maps: a game file changed underneath is an
    // error, not a crash.
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    try {
        session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception &e) {
        return QStringLiteral("unable to start the seeding session: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    }
    if (options.uploadLimitKiB > 0) {
        // Peers on this machine are exempt from rate limits unless they are
        // put in the global class as well.
        lt::ip_filter classes;
        classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                         1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
        classes.add_rule(lt::make_address("::"),
                         lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                         1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
        session->set_peer_class_filter(classes);
    }
    session->set_alert_notify(
        [this] { QMetaObject::invokeMethod(this, &Seeder::drainAlerts, Qt::QueuedConnection); });
    if (options.stepBack) {
        clock.start();
        paceTimer.start(1000);
    }
    return {};
}

QString Seeder::addTorrent(const QString &key, const QString &torrentFile, const QString &dataDir)
{
    lt::error_code ec;
    auto info =
        std::make_shared<lt::torrent_info>(QFile::encodeName(torrentFile).toStdString(), ec);
    if (ec)
        return QStringLiteral("unable to read \"%1\": %2")
            .arg(torrentFile, QString::fromStdString(ec.message()));
    lt::add_torrent_params params;
    params.ti = info;
    params.save_path = QFile::encodeName(dataDir).toStdString();
    // Not auto-managed: the queue would otherwise decide when it seeds.
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    if (superSeed)
        params.flags |= lt::torrent_flags::super_seeding;
    const lt::sha1_hash hash = info->info_hashes().v1;
    const QByteArray hashBytes(hash.data(), int(hash.size()));
    if (const QString same = torrents.key(hashBytes); !same.isEmpty()) {
        // A release published again with only its root changed (new hints, a
        // new signature) has the same "info": the session holds one torrent
        // for both, and would never report a second check.
        say(QStringLiteral("%1 has the same files as %2, seeded as one").arg(key, same));
        return {};
    }
    session->add_torrent(std::move(params), ec);
    if (ec)
        return QStringLiteral("unable to seed \"%1\": %2")
            .arg(torrentFile, QString::fromStdString(ec.message()));
    torrents.insert(key, hashBytes);
    pacers.remove(key);
    ++pending;
    say(QStringLiteral("checking %1 in %2 (%3)").arg(key, dataDir, humanSize(info->total_size())));
    return {};
}

QString Seeder::keyOf(const lt::torrent_handle &handle) const
{
    const lt::sha1_hash hash = handle.info_hashes().v1;
    return torrents.key(QByteArray(hash.data(), int(hash.size())));
}

void Seeder::removeTorrent(const QString &key)
{
    const QByteArray hash = torrents.take(key);
    pacers.remove(key);
    if (hash.isEmpty() || !session)
        return;
    const lt::torrent_handle handle = session->find_torrent(lt::sha1_hash(hash.constData()));
    if (handle.is_valid()) {
        if (!handle.status({}).is_seeding)
            --pending;
        session->remove_torrent(handle);
    }
}

qint64 Seeder::uploaded(const QString &key) const
{
    const QByteArray hash = torrents.value(key);
    if (hash.isEmpty() || !session)
        return 0;
    const lt::torrent_handle handle = session->find_torrent(lt::sha1_hash(hash.constData()));
    return handle.is_valid() ? handle.status({}).total_payload_upload : 0;
}

void Seeder::pace()
{
    if (!session)
        return;
    const double now = double(clock.nsecsElapsed()) / 1e9;
    for (auto it = torrents.cbegin(); it != torrents.cend(); ++it) {
        const lt::torrent_handle handle =
            session->find_torrent(lt::sha1_hash(it.value().constData()));
        if (!handle.is_valid())
            continue;
        const lt::torrent_status status = handle.status({});
        if (!status.is_seeding)
            continue;
        const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        const int pieces = info->num_pieces();
        // A seeder keeps no piece picker, so libtorrent's piece_availability()
        // is empty here: the peers' bitfields tell what the swarm holds.
        std::vector<lt::peer_info> connected;
        handle.get_peer_info(connected);
        std::vector<bool> held(std::size_t(pieces), false);
        // One player by its address: a player can be listed twice (a duplicate
        // connection, from either side, before libtorrent closes one), and
        // its pieces counted twice made 16 players of 4 MiB/s look like
        // 77 MiB/s. Players behind one address count as one, which errs on
        // the side of sending more.
        std::map<std::string, qint64> players;
        for (const lt::peer_info &peer : connected) {
            if (peer.pieces.size() != pieces)
                continue; // still connecting, or a web seed
            int count = 0;
            for (int piece = 0; piece < pieces; ++piece) {
                if (peer.pieces[lt::piece_index_t(piece)]) {
                    held[std::size_t(piece)] = true;
                    ++count;
                }
            }
            const qint64 bytes =
                std::min<qint64>(qint64(count) * info->piece_length(), info->total_size());
            qint64 &most = players[peer.ip.address().to_string()];
            most = std::max(most, bytes);
        }
        std::vector<OriginPacer::Peer> peers;
        qint64 remaining = 0;
        for (const auto &[address, bytes] : players) {
            remaining += info->total_size() - bytes;
            peers.push_back({QByteArray::fromStdString(address), bytes});
        }
        const int heldPieces = int(std::count(held.begin(), held.end(), true));
        const qint64 missing = qint64(pieces - heldPieces) * info->piece_length();
        OriginPacer &pacer = pacers[it.key()];
        const OriginPacer::Pace was = pacer.pace();
        const int wasLimit = pacer.uploadLimit();
        pacer.sample(now, status.total_payload_upload, peers, missing, remaining);
        if (pacer.uploadLimit() != wasLimit)
            handle.set_upload_limit(pacer.uploadLimit());
        if (pacer.pace() == was)
            continue;
        const QString figures =
            QStringLiteral("the players pass on %1 MiB/s and hold %2 of %3 pieces, this seeder "
                           "sent up to %4 MiB/s and %5 in all")
                .arg(pacer.playersRate() / (1024 * 1024), 0, 'f', 1)
                .arg(heldPieces)
                .arg(pieces)
                .arg(pacer.seederPeak() / (1024 * 1024), 0, 'f', 1)
                .arg(humanSize(status.total_payload_upload));
        const char *pace = pacer.pace() == OriginPacer::Pace::Full     ? "at full rate"
                           : pacer.pace() == OriginPacer::Pace::Pacing ? "what they lack"
                                                                       : "at a trickle";
        say(QStringLiteral("%1: %2: seeding %3").arg(it.key(), figures, QLatin1String(pace)));
    }
}

void Seeder::fail(const QString &key, const QString &reason)
{
    if (!wasReady) {
        emit failed(reason);
        return;
    }
    say(reason);
    if (!key.isEmpty()) {
        say(QStringLiteral("stopped seeding %1").arg(key));
        removeTorrent(key);
    }
}

void Seeder::drainAlerts()
{
    if (!session)
        return;
    std::vector<lt::alert *> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert *alert : alerts) {
        if (auto *listening = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
            if (listening->socket_type == lt::socket_type_t::tcp)
                say(QStringLiteral("seeding on %1:%2")
                        .arg(QString::fromStdString(listening->address.to_string()))
                        .arg(listening->port));
        } else if (auto *refused = lt::alert_cast<lt::listen_failed_alert>(alert)) {
            fail(QString(), QStringLiteral("unable to listen for peers: %1")
                                .arg(QString::fromStdString(refused->message())));
        } else if (auto *checked = lt::alert_cast<lt::torrent_checked_alert>(alert)) {
            const lt::torrent_status status = checked->handle.status();
            const QString name = QString::fromStdString(status.name);
            const QString key = keyOf(checked->handle);
            if (key.isEmpty())
                continue; // removed meanwhile
            if (!status.is_seeding) {
                fail(key, QStringLiteral("the data of %1 does not match the torrent: %2 of %3 "
                                         "present; publish the torrent again from this data")
                              .arg(name, humanSize(status.total_wanted_done),
                                   humanSize(status.total_wanted)));
                continue;
            }
            say(QStringLiteral("%1 complete, seeding").arg(key));
            if (--pending == 0 && !wasReady) {
                wasReady = true;
                emit ready();
            }
        } else if (auto *broken = lt::alert_cast<lt::torrent_error_alert>(alert)) {
            fail(keyOf(broken->handle), QString::fromStdString(broken->message()));
        } else if (alert->category() & lt::alert_category::error) {
            say(QString::fromStdString(alert->message()));
        }
    }
}

} // namespace publish
