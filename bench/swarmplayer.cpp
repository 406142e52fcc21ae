// One player of the swarm benchmark (bench/swarm): the launcher's own
// TorrentClient in a process of its own, with its own data directory and
// settings, in a network namespace that bench/swarm made for it.
//
//   velto-swarm-player --torrent FILE --data DIR --settings DIR --go FILE --stop FILE
//                      [--no-seed] [--no-utp]
//
// Opens the session at once and prints "READY", opens the torrent when the go file appears, and
// prints "DONE <seconds>" when the client reports success, then "PEERS <uTP> <TCP>
// <holepunched>", the connections it holds at that moment. It then goes on as
// a launcher would (seeding, or paused with seeding switched off) until the
// stop file appears, and prints "END <peak resident KiB> <payload up> <payload down>
// <UDP receive buffer drops>".

#include "app/launchercontext.h"
#include "namedsettings.h"
#include "sync/torrentclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <vector>

namespace lt = libtorrent;

namespace {

// Settings to try without a rebuild: VELTO_BENCH_SETTINGS="name=value;..."
void applyExtraSettings(lt::session *session)
{
    const QList<NamedSetting> extra =
        parseNamedSettings(qEnvironmentVariable("VELTO_BENCH_SETTINGS"));
    for (const NamedSetting &setting : extra) {
        if (setting.id < 0) {
            std::fprintf(stderr, "unknown setting %s\n", qPrintable(setting.item));
            continue;
        }
        lt::settings_pack pack;
        setNamedSetting(pack, setting);
        session->apply_settings(std::move(pack));
    }
}

// Datagrams the kernel dropped because a UDP socket's receive buffer was
// full, in this network namespace: uTP backs off on each.
long long udpReceiveBufferErrors()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = snmp.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith("Udp: ") || !lines.at(i + 1).startsWith("Udp: "))
            continue;
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        const QList<QByteArray> values = lines.at(i + 1).simplified().split(' ');
        const int column = int(names.indexOf("RcvbufErrors"));
        return column > 0 && column < values.size() ? values.at(column).toLongLong() : -1;
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption torrent(QStringLiteral("torrent"), QString(), QStringLiteral("file"));
    const QCommandLineOption data(QStringLiteral("data"), QString(), QStringLiteral("dir"));
    const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("dir"));
    const QCommandLineOption go(QStringLiteral("go"), QString(), QStringLiteral("file"));
    const QCommandLineOption stop(QStringLiteral("stop"), QString(), QStringLiteral("file"));
    const QCommandLineOption noSeed(QStringLiteral("no-seed"), QString());
    const QCommandLineOption noUtp(QStringLiteral("no-utp"), QString());
    parser.addOptions({torrent, data, settings, go, stop, noSeed, noUtp});
    parser.process(app);

    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, parser.value(settings));
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoSwarm"));
    QCoreApplication::setApplicationName(QStringLiteral("player"));
    {
        QSettings user;
        user.clear();
        user.setValue(QStringLiteral("bt/seed_enabled"), !parser.isSet(noSeed));
        user.setValue(QStringLiteral("bt/utp_enabled"), !parser.isSet(noUtp));
    }

    TorrentClient client(launcherContext());
    if (!client.openSession()) {
        std::fprintf(stderr, "the session does not listen\n");
        return 2;
    }
    applyExtraSettings(client.nativeSession());
    std::printf("READY\n");
    std::fflush(stdout);

    QElapsedTimer clock;
    bool started = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!started && QFileInfo::exists(parser.value(go))) {
            started = true;
            clock.start();
            if (!client.openTorrent(parser.value(torrent), parser.value(data) + QLatin1Char('/')))
                QCoreApplication::exit(3);
        }
        if (QFileInfo::exists(parser.value(stop)))
            QCoreApplication::exit(0);
    });
    QObject::connect(&client, &TorrentClient::success, [&] {
        std::printf("DONE %.3f\n", double(clock.nsecsElapsed()) / 1e9);
        // Which transports reached the other players: behind a NAT only
        // outgoing connections and uTP's simultaneous opens get through.
        int utp = 0;
        int tcp = 0;
        int holepunched = 0;
        for (const lt::torrent_handle &handle : client.nativeSession()->get_torrents()) {
            std::vector<lt::peer_info> peers;
            handle.get_peer_info(peers);
            for (const lt::peer_info &peer : peers) {
                ++((peer.flags & lt::peer_info::utp_socket) ? utp : tcp);
                if (peer.flags & lt::peer_info::holepunched)
                    ++holepunched;
            }
        }
        std::printf("PEERS %d %d %d\n", utp, tcp, holepunched);
        std::fflush(stdout);
    });
    poll.start(20);
    const int status = QCoreApplication::exec();

    qint64 up = 0;
    qint64 down = 0;
    for (const lt::torrent_handle &handle : client.nativeSession()->get_torrents()) {
        const lt::torrent_status s = handle.status({});
        up += s.total_payload_upload;
        down += s.total_payload_download;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("END %ld %lld %lld %lld\n", usage.ru_maxrss, static_cast<long long>(up),
                static_cast<long long>(down), udpReceiveBufferErrors());
    std::fflush(stdout);
    return status;
}
