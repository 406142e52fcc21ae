// Measures how fast the launcher checks and downloads a game-sized payload on
// loopback, beside the limits of the machine (SHA-1, loopback copy),
// libtorrent's default settings and aria2c. Each client runs in a child
// process of its own so that its peak resident memory can be read.
//
//   velto-bench [--size MiB] [--work DIR] [--out FILE]

#include "app/launchercontext.h"
#include "namedsettings.h"
#include "ready.h"
#include "shippedtorrent.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace lt = libtorrent;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
// Fifteen minutes, 900000 ms. The launcher child and the plain libtorrent child give up by
// themselves after it and exit with 3; without a RESULT line spawn() leaves the run marked as
// failed.
constexpr int childTimeoutMs = 15 * 60 * 1000;

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// ---------------------------------------------------------------- children

// The kernel's UDP counters of this network namespace: datagrams dropped
// because a socket's receive buffer was full, and all receive errors.
struct UdpDrops
{
    qint64 rcvbuf = 0;
    qint64 inErrors = 0;
};

// Both lines of the table start with "Udp: ": the first holds the column names, the second the
// values. Since the prefix is field 0 in both, the index of a name is the index of its value, so
// the columns may stand in whatever order the kernel prints them. When the file cannot be opened
// the counters stay 0.
UdpDrops udpDrops()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    UdpDrops drops;
    if (!snmp.open(QIODevice::ReadOnly))
        return drops;
    QList<QByteArray> names;
    for (const QByteArray &line : snmp.readAll().split('\n')) {
        if (!line.startsWith("Udp: "))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (names.isEmpty()) {
            names = fields;
            continue;
        }
        // A name the kernel does not list gives index -1, for which value() returns an empty array
        // and toLongLong() 0.
        drops.rcvbuf = fields.value(names.indexOf("RcvbufErrors")).toLongLong();
        drops.inErrors = fields.value(names.indexOf("InErrors")).toLongLong();
        break;
    }
    return drops;
}

// Prints the result line the parent reads: seconds from adding the torrent
// to completion, and (for the launcher) to libtorrent's own "finished", the
// longest stall and the namespace's UDP drops so far.
void report(double total, double finished, double stall = 0)
{
    // Read at the end of the run, and cumulative: a caller that wants the drops of one run has to
    // subtract what udpDrops() gave before it, as the socket buffer loop in main() does.
    const UdpDrops drops = udpDrops();
    std::printf("RESULT %.3f %.3f %.3f %lld %lld\n", total, finished, stall,
                static_cast<long long>(drops.rcvbuf), static_cast<long long>(drops.inErrors));
    // Stdout is a pipe under the benchmark, hence fully buffered: the flush hands the line to the
    // parent before the client and its session are torn down.
    std::fflush(stdout);
}

// Adds "name=value;..." (integer and boolean settings) to pack. An item
// written "seed.name=value" applies to the seeder only, "dl.name=value" to
// the launcher only, a plain one to both.
void addNamedSettings(lt::settings_pack &pack, const QString &spec, const QString &role)
{
    for (const NamedSetting &setting : parseNamedSettings(spec, role)) {
        if (!isStringSetting(setting))
            setNamedSetting(pack, setting);
    }
}

// The stall guard's lines in this process (its other log lines are dropped).
int guardClosings = 0;

// The launcher's own check: how long its reads and hashes took, of the
// whole time to completion.
double checkMs = -1;

// Replaces Qt's message output for the whole process, so what is not counted here is lost.
// "PieceCheck::check() 2048 pieces in 5321 ms" sets checkMs to 5321; a later check line overwrites
// it.
void countGuardLines(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (message.contains(QLatin1String("PeerStallGuard::close():")))
        ++guardClosings;
    static const QRegularExpression checked(
        QStringLiteral("^PieceCheck::check\\(\\) .* in (\\d+) ms$"));
    const QRegularExpressionMatch match = checked.match(message);
    if (match.hasMatch())
        checkMs = match.captured(1).toDouble();
}

// Runs one measurement with the launcher's own TorrentClient. The order is fixed: settings store
// first, then the session, then the overrides on the live session, then the torrent. `mode`
// decides only about the transports: download-tcp turns uTP off, download-utp turns TCP off,
// recheck and download-utp-tcp switch neither off. Whether pieces are checked or fetched follows
// from what already lies in savePath. Returns 2 when the session or the torrent does not open and
// 3 on a timeout.
int childLauncher(const QString &mode, const QString &torrent, const QString &savePath,
                  const QString &settingsDir, const QString &variant)
{
    qInstallMessageHandler(countGuardLines);
    // Sends the default QSettings to settingsDir, so that the player's real settings are neither
    // read nor changed. It has to come before the first QSettings object is made.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir);
    QCoreApplication::setOrganizationName(QStringLiteral("VeltoBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench"));
    {
        // The block ends the object, and its destructor writes the store out before the client is
        // made. Clearing first drops what an earlier run left, so the other user settings read as
        // their defaults.
        QSettings user;
        user.clear();
        user.setValue(QStringLiteral("bt/utp_enabled"), mode != QLatin1String("download-tcp"));
    }
    TorrentClient client(launcherContext());
    if (!client.openSession()) {
        std::fprintf(stderr, "launcher session does not listen\n");
        return 2;
    }
    {
        // Every peer of a loopback swarm shares 127.0.0.1; without this the
        // tracker's stale entries for earlier runs shadow the seeder.
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        client.nativeSession()->apply_settings(std::move(pack));
    }
    // Settings to try without a rebuild: VELTO_BENCH_SETTINGS="name=value;...",
    // then the variant measured beside the launcher's own settings.
    {
        lt::settings_pack pack;
        addNamedSettings(pack,
                         qEnvironmentVariable("VELTO_BENCH_SETTINGS") + QLatin1Char(';') + variant,
                         QStringLiteral("dl"));
        client.nativeSession()->apply_settings(std::move(pack));
    }
    if (mode == QLatin1String("download-utp")) {
        // Applied last, so a variant's named settings cannot switch TCP back on. The comparison is
        // exact: download-utp-tcp does not come here and keeps both transports.
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
        pack.set_bool(lt::settings_pack::enable_incoming_tcp, false);
        client.nativeSession()->apply_settings(std::move(pack));
    }

    QElapsedTimer timer;
    double finishedAt = -1;
    // libtorrent's own completion, to tell the check apart from the monitor's
    // half-second tick.
    // The longest time without a byte of payload more, once the first came.
    double lastGain = -1;
    double longestStall = 0;
    std::int64_t lastDone = 0;
    QTimer probe;
    // Runs about every 10 ms, on the event loop that success.wait() turns below. The lambda holds
    // references to the locals above; the probe is declared after them and therefore destroyed
    // before them.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        for (const lt::torrent_handle &h : client.nativeSession()->get_torrents()) {
            const lt::torrent_status st = h.status({});
            if (finishedAt < 0 && st.is_finished)
                finishedAt = seconds(timer);
            // A gap counts once it ends with new payload: gains seen at 1.00 s, 1.01 s and 3.51 s
            // give a longest stall of 2.50 s. The wait before the first byte and the time after
            // the last one are left out, so a re-check that downloads nothing reports 0.
            if (st.total_payload_download > lastDone) {
                if (lastGain >= 0)
                    longestStall = qMax(longestStall, seconds(timer) - lastGain);
                lastGain = seconds(timer);
                lastDone = st.total_payload_download;
            }
        }
    });
    QSignalSpy success(&client, &TorrentClient::success);
    // Started before openTorrent(), so that opening the torrent is part of the time.
    timer.start();
    if (!client.openTorrent(torrent, savePath))
        return 2;
    // Across a shaped link there is no tracker: the seeder is named.
    const QString peer = qEnvironmentVariable("VELTO_BENCH_PEER");
    // Split at the colons, so the address must be an IPv4 one: section 0 is the address, section 1
    // the port.
    if (!peer.isEmpty()) {
        for (const lt::torrent_handle &h : client.nativeSession()->get_torrents())
            h.connect_peer(
                lt::tcp::endpoint(lt::make_address(peer.section(':', 0, 0).toStdString()),
                                  peer.section(':', 1).toUShort()));
    }
    probe.start(10);
    if (!success.wait(childTimeoutMs))
        return 3;
    // A torrent that finished between the last probe tick and `success` was not seen by the probe;
    // the total stands in for it then.
    report(seconds(timer), finishedAt < 0 ? seconds(timer) : finishedAt, longestStall);
    std::printf("CLOSED %d\n", guardClosings);
    if (checkMs >= 0)
        std::printf("CHECK %.0f\n", checkMs);
    std::fflush(stdout);
    return 0;
}

// A bare libtorrent session. "default" keeps every setting as libtorrent
// ships it; the others name the disk back-end and hashing threads tried.
int childPlain(const QString &variant, const QString &mode, const QString &torrent,
               const QString &savePath)
{
    lt::settings_pack pack;
    // The status category carries torrent_finished_alert, which the loop below waits for.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::status | lt::alert_category::error);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    const int cores = QThread::idealThreadCount();
    lt::session_params params;
    // "posix+hashcores" is split into its parts, each of which adds its own settings to
    // libtorrent's defaults; a part not listed here is ignored. The 2048 of checkmem are blocks of
    // 16 KiB, 32 MiB in all.
    if (variant != QLatin1String("default")) {
        const QStringList parts = variant.split(QLatin1Char('+'));
        for (const QString &part : parts) {
            if (part == QLatin1String("posix"))
                params.disk_io_constructor = lt::posix_disk_io_constructor;
            else if (part == QLatin1String("pwrite")) {
                // Writes go through pwrite, and the size limit below which files are not mapped is
                // raised to its maximum, so that reads do not map files either.
                pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
                pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
            } else if (part == QLatin1String("hashcores"))
                pack.set_int(lt::settings_pack::hashing_threads, cores);
            else if (part == QLatin1String("checkmem"))
                pack.set_int(lt::settings_pack::checking_mem_usage, 2048);
        }
    }
    // Copied here: from this line on a change has to go into params.settings, not into pack.
    params.settings = pack;
    if (mode == QLatin1String("download-tcp")) {
        params.settings.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        params.settings.set_bool(lt::settings_pack::enable_incoming_utp, false);
    }
    lt::session session(std::move(params));

    lt::add_torrent_params atp;
    // The constructor throws when the file cannot be read or parsed; nothing catches it, so the
    // child dies without a RESULT line and the run counts as failed.
    atp.ti = std::make_shared<lt::torrent_info>(torrent.toStdString());
    atp.save_path = savePath.toStdString();
    QElapsedTimer timer;
    timer.start();
    lt::torrent_handle handle = session.add_torrent(std::move(atp));
    // Completion is taken from the alert or from the status, whichever shows first: the wait
    // returns early when an alert comes, and otherwise the status is looked at about every 200 ms.
    // Both times in the RESULT line are the same here, as no monitor stands between libtorrent and
    // the measurement.
    while (seconds(timer) * 1000 < childTimeoutMs) {
        session.wait_for_alert(lt::milliseconds(200));
        // The alerts belong to the session and stay valid only until the next pop_alerts().
        std::vector<lt::alert *> alerts;
        session.pop_alerts(&alerts);
        for (const lt::alert *a : alerts) {
            if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
                report(seconds(timer), seconds(timer));
                return 0;
            }
        }
        if (handle.status({}).is_finished) {
            report(seconds(timer), seconds(timer));
            return 0;
        }
    }
    return 3;
}

// Seeds one torrent until the parent kills the process. It talks to startSeeder() and
// senderStats() in main() over stdout: one PORT line once the torrent is seeding, then STATS
// lines. `settings` takes the same text a variant gives the launcher, of which the items for the
// seeder and the unmarked ones apply.
int childSeed(const QString &torrent, const QString &savePath, const QString &listen,
              const QString &settings)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, listen.toStdString());
    // The launcher finds this seeder by the address in VELTO_BENCH_PEER, so discovery and port
    // mapping would only add traffic.
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::peer_timeout, 10);
    pack.set_int(lt::settings_pack::utp_gain_factor, 12000);
    pack.set_int(lt::settings_pack::utp_loss_multiplier, 80);
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
    pack.set_int(lt::settings_pack::hashing_threads, qMax(1, QThread::idealThreadCount()));
    // The sender runs uTP's congestion control: settings tried for a link
    // apply here too.
    addNamedSettings(pack, settings, QStringLiteral("seed"));
    lt::session session{lt::session_params(std::move(pack))};
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(torrent.toStdString());
    atp.save_path = savePath.toStdString();
    // libtorrent adds torrents paused and auto-managed by default, leaving the start to its queue;
    // without the two flags the torrent starts at once.
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    lt::torrent_handle handle = session.add_torrent(std::move(atp));
    // Left only after the files were checked, so the PORT line also tells the parent that the
    // payload is ready to be served. With port 0 in `listen` the system chooses the port, and
    // listen_port() is how the parent learns it.
    while (!handle.status({}).is_seeding)
        QThread::msleep(50);
    std::printf("PORT %d\n", int(session.listen_port()));
    std::fflush(stdout);
    // uTP's congestion control runs here: its counters, twice a second, for
    // the parent to read before it stops the seeder.
    const char *const names[] = {
        "utp.utp_packets_out",         "utp.utp_packet_loss",   "utp.utp_timeout",
        "utp.utp_fast_retransmit",     "utp.utp_packet_resend", "utp.utp_samples_above_target",
        "utp.utp_samples_below_target"};
    // Indexes in the order of `names`, which is also the order of the numbers in a STATS line. The
    // parent depends on it: the counters lambda in main() takes field 0 as packets sent, 1 as
    // losses and 2 as time-outs, so new names belong at the end.
    std::vector<int> metrics;
    for (const char *name : names)
        metrics.push_back(lt::find_metric_idx(name));
    for (;;) {
        // The counters come back as an alert, so they are asked for anew in each turn; with the
        // pause below that makes a line about every half second.
        session.post_session_stats();
        session.wait_for_alert(lt::milliseconds(500));
        std::vector<lt::alert *> alerts;
        session.pop_alerts(&alerts);
        for (const lt::alert *a : alerts) {
            if (const auto *stats = lt::alert_cast<lt::session_stats_alert>(a)) {
                std::printf("STATS");
                for (const int m : metrics)
                    std::printf(" %lld", static_cast<long long>(stats->counters()[m]));
                std::printf("\n");
                // Flushed line by line, since the parent kills this process and whatever is still
                // buffered would be lost with it.
                std::fflush(stdout);
            }
        }
        QThread::msleep(500);
    }
}

// ---------------------------------------------------------------- limits

struct Chunk
{
    QString path;
    qint64 offset;
    qint64 length;
};

std::vector<Chunk> chunksOf(const QString &root, qint64 chunkSize)
{
    std::vector<Chunk> chunks;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const qint64 size = QFileInfo(path).size();
        for (qint64 off = 0; off < size; off += chunkSize)
            chunks.push_back({path, off, qMin(chunkSize, size - off)});
    }
    return chunks;
}

// Reads and hashes every byte of the payload with the given thread count:
// what a re-check has to do at the least. A torrent with v2 hashes also has
// every byte hashed with SHA-256 (withSha256).
double sha1Throughput(const std::vector<Chunk> &chunks, qint64 total, int threads,
                      bool withSha256 = false)
{
    // The index of the next range, shared by the threads. Each thread takes the next free one when
    // it is done with its last, so a thread that got slow ranges does not hold the others up.
    std::atomic<std::size_t> next{0};
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<char> buffer;
            QString openPath;
            int fd = -1;
            for (std::size_t i = next++; i < chunks.size(); i = next++) {
                const Chunk &c = chunks[i];
                // The descriptor is kept while the thread's next range is of the same file, which
                // saves opening a large file again for each range.
                if (c.path != openPath) {
                    if (fd >= 0)
                        ::close(fd);
                    fd = ::open(QFile::encodeName(c.path).constData(), O_RDONLY);
                    openPath = c.path;
                }
                buffer.resize(std::size_t(c.length));
                // The range was cut from the file's size, so fewer bytes mean that the file has
                // changed or could not be read.
                if (::pread(fd, buffer.data(), buffer.size(), c.offset) != c.length)
                    std::fprintf(stderr, "short read %s\n", qPrintable(c.path));
                lt::hasher h(buffer.data(), int(buffer.size()));
                (void)h.final();
                // Both hashes run over the same buffer, so a byte is read once and hashed twice.
                if (withSha256) {
                    lt::hasher256 h256(buffer.data(), int(buffer.size()));
                    (void)h256.final();
                }
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (std::thread &t : pool)
        t.join();
    // `total` has to be the size of all ranges together; main() passes the size of the v1 torrent,
    // which counts no pad files.
    return double(total) / MiB / seconds(timer);
}

// One TCP connection over 127.0.0.1 carrying the payload's size.
double loopbackThroughput(qint64 total)
{
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is 0, so bind() takes a free one and getsockname() writes it back for the
    // sender to connect to. One thread sends and this one receives.
    if (::bind(server, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(server, 1) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    QElapsedTimer timer;
    timer.start();
    // Holds references to addr and total, which is why it is joined before the function returns.
    std::thread sender([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
            return;
        std::vector<char> buffer(1 << 20, 'x');
        qint64 left = total;
        while (left > 0) {
            const ssize_t n = ::send(s, buffer.data(), std::size_t(qMin<qint64>(left, 1 << 20)), 0);
            if (n <= 0)
                break;
            left -= n;
        }
        ::close(s);
    });
    const int c = ::accept(server, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    qint64 got = 0;
    while (got < total) {
        const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        got += n;
    }
    // Taken when the last byte has arrived, so that waiting for the sender to end is not counted.
    // The time to connect is in it.
    const double elapsed = seconds(timer);
    sender.join();
    ::close(c);
    ::close(server);
    // Of what arrived: a connection that broke gives the rate up to there.
    return double(got) / MiB / elapsed;
}

// ---------------------------------------------------------------- parent

struct Run
{
    // True for a run with a RESULT line, or for aria2c with exit status 0; main() clears it when a
    // downloaded tree differs from the payload.
    bool ok = false;
    double total = 0;    // seconds, add to completion as the client reports it
    double finished = 0; // seconds, add to libtorrent's completion
    double peakMiB = 0;
    double cpu = 0;          // seconds of user and kernel time
    double stall = 0;        // seconds, the longest time without payload
    int closed = 0;          // connections the launcher's stall guard closed
    double checkSeconds = 0; // the launcher's own check, of total
    qint64 drops = 0;        // UDP datagrams the kernel dropped for a full receive buffer
    // The seeder's uTP counters over the run (packets out, losses,
    // time-outs), when the seeder was a child of its own.
    QList<qint64> sender;
};

// Starts argv, waits at most childTimeoutMs, returns its result line and
// peak resident memory.
Run spawn(const QStringList &args)
{
    Run run;
    int out[2];
    if (::pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe's write end as its stdout and closes the read end, which is the
    // parent's. Its stderr goes to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);

    // Owns the bytes argv points into, so it has to be complete before the pointers are taken and
    // live until posix_spawnp() returns. The command runs under this program's own "measure" mode,
    // which adds the PEAK and CPU lines after the client's output.
    std::vector<QByteArray> storage;
    for (const QString &a : QStringList{QCoreApplication::applicationFilePath(), "measure"} + args)
        storage.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The new process gets the current environment, so what main() sets with qputenv(), such as
    // VELTO_BENCH_PEER, reaches the client.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's copy of the write end has to be closed as well: while it is open, the read loop
    // below gets no end of file and would not return.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(devnull);
    if (rc != 0) {
        ::close(out[0]);
        return run;
    }
    QByteArray output;
    char buffer[4096];
    // Read to the end before waitpid(): a child that fills the pipe would otherwise block in its
    // write while the parent waits for its exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, int(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Lines with other beginnings are skipped. Linux gives the peak in KiB, so "PEAK 204800" is
    // 200 MiB.
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("PEAK "))
            run.peakMiB = line.mid(5).toDouble() / 1024.0;
        if (line.startsWith("RESULT ")) {
            // "RESULT 12.345 11.900 0.210 17 17" gives total 12.345, finished 11.9, stall 0.21 and
            // drops 17; the last number, all receive errors, is not kept. A field that is missing
            // reads as 0.
            const QList<QByteArray> f = line.split(' ');
            run.total = f.value(1).toDouble();
            run.finished = f.value(2).toDouble();
            run.stall = f.value(3).toDouble();
            run.drops = f.value(4).toLongLong();
            run.ok = true;
        }
        if (line.startsWith("CLOSED "))
            run.closed = line.mid(7).toInt();
        if (line.startsWith("CHECK "))
            run.checkSeconds = line.mid(6).toDouble() / 1000;
        if (line.startsWith("CPU "))
            run.cpu = line.mid(4).toDouble();
    }
    // args.first() is the client itself, without the measuring process in front; that one passes
    // the client's exit code on, so 0 here is aria2c's own.
    if (!run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && args.first() == "aria2c")
        run.ok = true; // aria2c tells nothing; the parent times it
    return run;
}

// Clients that report their time keep it, and it excludes the start of their process. aria2c
// prints no RESULT line, so its total stays 0 and the wall time of spawn() takes its place,
// process start and end included.
Run timed(const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    Run run = spawn(args);
    if (run.ok && run.total == 0)
        run.total = run.finished = seconds(timer);
    return run;
}

// DHT, local discovery and peer exchange are off, so the peers come from the torrent's tracker.
// --seed-time=0 makes aria2c exit when the download is complete, and timed() measures up to that
// exit. With `check` the files already in `dir` are hashed first, which is how it does a re-check.
QStringList aria2(const QString &torrent, const QString &dir, bool check)
{
    QStringList args{QStringLiteral("aria2c"),
                     QStringLiteral("--dir=") + dir,
                     QStringLiteral("--seed-time=0"),
                     QStringLiteral("--enable-dht=false"),
                     QStringLiteral("--enable-dht6=false"),
                     QStringLiteral("--bt-enable-lpd=false"),
                     QStringLiteral("--enable-peer-exchange=false"),
                     QStringLiteral("--file-allocation=falloc"),
                     QStringLiteral("--summary-interval=0"),
                     QStringLiteral("--console-log-level=error"),
                     QStringLiteral("--allow-overwrite=true")};
    if (check)
        args << QStringLiteral("--check-integrity=true");
    args << torrent;
    return args;
}

// Busy processes on half the cores, started and stopped by their PIDs: a
// player's machine that is doing something else while the launcher checks.
class BusyCores
{
public:
    // Starts `count` copies of this program in its child-busy mode, which spin until the
    // destructor ends them. A copy that could not be started is left out of `pids`, so the load is
    // then smaller. With count 0, as cores / 2 gives on one core, nothing is started.
    explicit BusyCores(int count)
    {
        const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
        for (int i = 0; i < count; ++i) {
            char *argv[] = {const_cast<char *>(self.constData()), const_cast<char *>("child-busy"),
                            nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
                pids.push_back(pid);
        }
        // Each has reached its loop before anything is timed.
        QThread::msleep(200);
    }
    ~BusyCores()
    {
        // Two passes: all are told to stop before the first is waited for, so the load ends at
        // once and not one by one. waitpid() then removes the zombies; a pid stays reserved until
        // it is reaped, so the signal cannot hit an unrelated process.
        for (const pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
    // A copy would signal and reap the same processes a second time.
    BusyCores(const BusyCores &) = delete;
    BusyCores &operator=(const BusyCores &) = delete;

private:
    std::vector<pid_t> pids;
};

// What the device gives one sequential reader of the tree, as dd would read
// it: the pages must have been evicted before.
double sequentialRead(const QString &root)
{
    // The bytes are counted as they arrive, so a file that does not open is missing from the
    // amount as well as from the time.
    std::vector<char> buffer(1 << 20);
    qint64 bytes = 0;
    QElapsedTimer timer;
    timer.start();
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            bytes += n;
        ::close(fd);
    }
    return double(bytes) / MiB / seconds(timer);
}

// What the device gives one reader per core of the same tree, each taking the
// next 8 MiB of a file in 1 MiB reads: a solid-state drive answers a deep
// queue faster than one reader keeps it full, and the check reads that way.
// The pages must have been evicted before.
double parallelRead(const QString &root, int readers)
{
    constexpr qint64 span = 8 << 20;
    std::vector<QByteArray> names;
    // The file is kept as an index into `names`. A file of 20 MiB gives spans at 0, 8 and 16 MiB;
    // the last one reaches past the end, and the reader stops there when pread() returns 0.
    std::vector<std::pair<std::size_t, qint64>> spans; // file, offset
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        names.push_back(QFile::encodeName(path));
        const qint64 size = QFileInfo(path).size();
        for (qint64 at = 0; at < size; at += span)
            spans.emplace_back(names.size() - 1, at);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<qint64> bytes{0};
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&] {
            std::vector<char> buffer(1 << 20);
            // i is taken in the condition, so that `continue` after a failed open moves on to the
            // next span and does not repeat the same one.
            for (std::size_t i; (i = next++) < spans.size();) {
                const int fd = ::open(names[spans[i].first].constData(), O_RDONLY);
                if (fd < 0)
                    continue;
                ::posix_fadvise(fd, spans[i].second, span, POSIX_FADV_SEQUENTIAL);
                // pread() may return less than was asked for; `at` moves by what came, so nothing
                // is skipped or counted twice.
                for (qint64 at = spans[i].second, end = at + span; at < end;) {
                    const ssize_t n = ::pread(fd, buffer.data(),
                                              std::size_t(std::min<qint64>(end - at, 1 << 20)), at);
                    if (n <= 0)
                        break;
                    bytes += n;
                    at += n;
                }
                ::close(fd);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return double(bytes) / MiB / seconds(timer);
}

} // namespace

// Besides the benchmark itself the program plays the roles of its own children: the first argument
// selects measuring, a launcher, a seeder, a spinning process or a bare libtorrent client, and
// these are handled before the option parser is set up. The benchmark then goes in order: start to
// Ready, payload and torrents, machine limits, check table, clients, disk threads, socket buffers,
// shaped link, report. The "only" options and --variants skip parts of this.
int main(int argc, char **argv)
{
    // Runs a command and prints its peak resident memory. A child forked
    // straight from the parent, which holds the seeder, would inherit the
    // parent's high-water mark; this small process forks it instead.
    if (argc > 2 && std::strcmp(argv[1], "measure") == 0) {
        // Done before QCoreApplication exists, so this process stays small and has made no threads
        // when it forks; the child goes straight to exec.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execvp(argv[2], argv + 2);
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Written after the client has exited, so these lines follow its output in the shared
        // pipe. wait4() gives the usage of this child and of the descendants it waited for.
        std::printf("PEAK %ld\n", usage.ru_maxrss);
        // What the client cost the machine: user and kernel time of all its
        // threads.
        std::printf("CPU %.3f\n",
                    double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
        // Passes the client's exit code through for spawn(); death by a signal becomes 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // value() gives an empty string for an argument that was left out, so a call without a variant
    // adds no settings of one.
    if (args.value(1) == QLatin1String("child-launcher"))
        return childLauncher(args.value(2), args.value(3), args.value(4), args.value(5),
                             args.value(6));
    if (args.value(1) == QLatin1String("child-seed"))
        return childSeed(args.value(2), args.value(3), args.value(4), args.value(5));
    if (args.value(1) == QLatin1String("child-busy")) {
        // The volatile counter keeps the loop from being optimised away; it runs until the parent
        // kills the process.
        for (volatile unsigned spin = 0;; spin = spin + 1) {
        }
    }
    if (args.value(1) == QLatin1String("child-plain"))
        return childPlain(args.value(2), args.value(3), args.value(4), args.value(5));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("Payload size in MiB."),
                      QStringLiteral("MiB"), QStringLiteral("2048")});
    parser.addOption({QStringLiteral("work"), QStringLiteral("Working directory."),
                      QStringLiteral("dir"), QDir::tempPath() + QStringLiteral("/velto-bench")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("Results file (Markdown)."),
                      QStringLiteral("file"), QStringLiteral(VELTO_BENCH_RESULTS)});
    parser.addOption({QStringLiteral("launcher-only"),
                      QStringLiteral("Measure only the launcher (for trying settings).")});
    parser.addOption({QStringLiteral("installed"),
                      QStringLiteral("Install tree of the launcher for start to Ready."),
                      QStringLiteral("dir")});
    parser.addOption({QStringLiteral("ready-sizes"),
                      QStringLiteral("Game sizes for start to Ready, MiB, comma-separated."),
                      QStringLiteral("MiB,..."), QStringLiteral("1024,4096")});
    parser.addOption({QStringLiteral("ready-only"),
                      QStringLiteral("Measure only start to Ready of the installed launcher.")});
    parser.addOption({QStringLiteral("rounds"),
                      QStringLiteral("Rounds of the interleaved measurements."),
                      QStringLiteral("n"), QStringLiteral("3")});
    parser.addOption({QStringLiteral("shaped-size"),
                      QStringLiteral("Payload across the shaped link, MiB (0: no shaped link)."),
                      QStringLiteral("MiB"), QStringLiteral("32")});
    parser.addOption(
        {QStringLiteral("link-only"), QStringLiteral("Measure only across the shaped link.")});
    parser.addOption({QStringLiteral("check-only"),
                      QStringLiteral("Measure only the launcher's check against the hash limit "
                                     "and the device (and put its section into the results).")});
    parser.addOption({QStringLiteral("clients-only"),
                      QStringLiteral("Measure only the clients and the disk threads (no socket "
                                     "buffers, no shaped link).")});
    parser.addOption({QStringLiteral("disk-only"),
                      QStringLiteral("Measure only the disk threads' table (its variants from "
                                     "VELTO_BENCH_DISK_VARIANTS).")});
    parser.addOption({QStringLiteral("variants"),
                      QStringLiteral("Only the socket buffer and link variants whose name matches "
                                     "(beside TCP), and no clients."),
                      QStringLiteral("regex"), QString()});
    parser.process(app);
    const bool linkOnly = parser.isSet(QStringLiteral("link-only"));
    const bool clientsOnly = parser.isSet(QStringLiteral("clients-only"));
    const bool diskOnly = parser.isSet(QStringLiteral("disk-only"));
    // At least one round: text that is no number reads as 0 and would leave the tables without a
    // run.
    const int rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    const bool launcherOnly = parser.isSet(QStringLiteral("launcher-only"));
    const qint64 sizeMiB = parser.value(QStringLiteral("size")).toLongLong();
    const QString work = QDir(parser.value(QStringLiteral("work"))).absolutePath();
    const QString self = QCoreApplication::applicationFilePath();
    if (sizeMiB < 16) {
        std::fprintf(stderr, "--size must be at least 16 MiB\n");
        return 1;
    }
    // The UDP counters that udpDrops() reads are those of the namespace; in a private one no
    // traffic from the rest of the machine enters them.
    if (!testsupport::inPrivateNetworkNamespace()) {
        std::fprintf(stderr, "run inside a private network namespace (bench/run does)\n");
        return 1;
    }
    QTextStream out(stdout);

    // Start to Ready first: it needs no swarm, and its games are its own.
    QString readySection;
    if (parser.isSet(QStringLiteral("installed")) && !parser.isSet(QStringLiteral("check-only")) &&
        !diskOnly) {
        ReadyOptions ready;
        ready.installed = QDir(parser.value(QStringLiteral("installed"))).absolutePath();
        // Beside the working directory and not in it, since making a new payload removes that one
        // as a whole.
        ready.work =
            QDir(parser.value(QStringLiteral("work"))).absolutePath() + QStringLiteral("-ready");
        ready.rounds = rounds;
        for (const QString &mib : parser.value(QStringLiteral("ready-sizes"))
                                      .split(QLatin1Char(','), Qt::SkipEmptyParts))
            ready.sizesMiB.append(mib.toLongLong());
        readySection = measureReady(ready, out);
        out << readySection << Qt::endl;
    }
    if (parser.isSet(QStringLiteral("ready-only"))) {
        QFile results(parser.value(QStringLiteral("out")));
        if (results.open(QIODevice::WriteOnly | QIODevice::Truncate))
            results.write(("# Benchmark results\n\nWritten by `bench/run --ready-only` on " +
                           QDateTime::currentDateTime().toString(Qt::ISODate) + ".\n\n" +
                           readySection)
                              .toUtf8());
        return 0;
    }

    const qint64 total = sizeMiB * 1024 * 1024;
    const QList<testsupport::PayloadFile> files = gameLikePayload(total);

    // seedDir is the save path of a seeding client and `game` the folder of the torrent in it. A
    // download into another folder puts its files under game there too, and the calls of
    // compareTrees() rely on that.
    const QString seedDir = work + QStringLiteral("/seed");
    const QString payload = seedDir + QStringLiteral("/game");
    // The stamp names the size and is written only once the payload is complete. After an
    // interrupted run or with another --size there is no such stamp, and the whole working
    // directory, cold copy and records included, is removed and the payload built again.
    const QString stamp = work + QStringLiteral("/payload-%1MiB").arg(sizeMiB);
    if (!QFile::exists(stamp)) {
        out << "making a " << sizeMiB << " MiB payload in " << payload << Qt::endl;
        QDir(work).removeRecursively();
        if (!testsupport::makePayload(payload, files))
            return 1;
        QFile(stamp).open(QIODevice::WriteOnly);
    }
    testsupport::Tracker tracker;
    // The torrent as the publisher ships it, and beside it a v1-only one of
    // the same files with 1 MiB pieces, so that what the v2 hashes cost stays
    // in view.
    QStringList announced;
    QString error;
    // The announce URL goes into both torrents before the tracker is started further down, as
    // tracker.start() takes their info hashes; `announced` brings it those of this torrent.
    const testsupport::TorrentFile torrent =
        makeShippedTorrent(seedDir, QStringLiteral("game"), work + QStringLiteral("/game.torrent"),
                           tracker.announceUrl(), &announced, &error);
    if (torrent.infoHash.isEmpty()) {
        out << error << Qt::endl;
        return 1;
    }
    const testsupport::TorrentFile v1Torrent = testsupport::makeTorrent(
        payload, work + QStringLiteral("/game-v1.torrent"), tracker.announceUrl(), 1024 * 1024,
        QString(), testsupport::TorrentFormat::V1Only);
    if (v1Torrent.infoHash.isEmpty())
        return 1;
    // The shipped torrent's size counts its pad files too; rates are of the
    // game's own bytes.
    const qint64 payloadBytes = v1Torrent.totalSize;
    out << "payload " << payloadBytes / MiB << " MiB, " << files.size() << " files, "
        << torrent.pieceCount << " pieces of " << torrent.pieceSize / 1024
        << " KiB (velto-publish), v1 torrent " << v1Torrent.pieceCount << " pieces of "
        << v1Torrent.pieceSize / 1024 << " KiB" << Qt::endl;

    // Limits of the machine.
    const std::vector<Chunk> chunks = chunksOf(payload, torrent.pieceSize);
    // Also the number of hashing threads and of parallel readers, so the limits and the variants
    // compared with them use the same count.
    const int cores = QThread::idealThreadCount();
    // The first pass also brings the payload into the page cache if it is not there yet; the
    // passes on all cores come after it.
    const double sha1One = sha1Throughput(chunks, payloadBytes, 1);
    const double sha1All = sha1Throughput(chunks, payloadBytes, cores);
    const double bothAll = sha1Throughput(chunks, payloadBytes, cores, true);
    const double loopback = loopbackThroughput(payloadBytes);
    out << "SHA-1 1 core " << sha1One << " MiB/s, " << cores << " cores " << sha1All
        << " MiB/s, SHA-1 + SHA-256 " << cores << " cores " << bothAll << " MiB/s, loopback TCP "
        << loopback << " MiB/s" << Qt::endl;

    // The launcher's check against what bounds it, side by side in each
    // round: the hash limit warm and with half the cores busy, and the
    // device's sequential read rate cold. Every run starts without a record,
    // so each checks every piece.
    QString checkSection;
    // Runs with --check-only, --clients-only and --launcher-only too. The cold half needs the copy
    // made below, which has a stamp of its own, written last.
    const bool checkTable = !linkOnly && !diskOnly && !parser.isSet(QStringLiteral("variants"));
    // A copy apart from the seed folder, so that evicting its pages leaves the warm payload in the
    // cache.
    const QString checkColdDir = work + QStringLiteral("/cold");
    if (checkTable && !QFile::exists(checkColdDir + QStringLiteral("/copied"))) {
        QDir(checkColdDir).removeRecursively();
        if (!testsupport::copyTree(payload, checkColdDir + QStringLiteral("/game")))
            return 1;
        QFile(checkColdDir + QStringLiteral("/copied")).open(QIODevice::WriteOnly);
    }
    if (checkTable) {
        const QString settings = work + QStringLiteral("/settings");
        // The .verified records lie beside the torrent files; with one left over, the run might
        // not read all pieces and would not measure a full check.
        const auto check = [&](const testsupport::TorrentFile &t, const QString &dir) {
            QFile::remove(work + QStringLiteral("/game.verified"));
            QFile::remove(work + QStringLiteral("/game-v1.verified"));
            return timed({self, "child-launcher", "recheck", t.path, dir, settings});
        };
        const double mib = double(payloadBytes) / MiB;
        // 0 stands for a failed run, and it stays in the figures, so it can pull a median down.
        const auto rateOf = [mib](const Run &r) { return r.ok && r.total > 0 ? mib / r.total : 0; };
        QMap<QString, QList<double>> figures;
        for (int round = 0; round < rounds; ++round) {
            // Measured anew in each round right before the check, so that both see the machine in
            // much the same state; reading the payload here also warms the page cache for the
            // check.
            const double limit = sha1Throughput(chunks, payloadBytes, cores, true);
            const Run warm = check(torrent, seedDir);
            // libtorrent's own check with the launcher's settings, the way the
            // launcher checked before it checked by itself.
            const Run own = timed({self, "child-plain", "pwrite+hashcores+checkmem", "recheck",
                                   torrent.path, seedDir});
            const double limitV1 = sha1Throughput(chunks, payloadBytes, cores);
            const Run warmV1 = check(v1Torrent, seedDir);
            double limitBusy = 0;
            Run busy;
            {
                // Lives exactly as long as this block: the spinning processes are gone before the
                // cold measurements begin. The limit is taken under the same load, so the ratio
                // shows what the check loses beyond what plain hashing loses.
                const BusyCores load(cores / 2);
                limitBusy = sha1Throughput(chunks, payloadBytes, cores, true);
                busy = check(torrent, seedDir);
            }
            // The device's rate is the better of one reader and one per core.
            evictTree(checkColdDir + QStringLiteral("/game"));
            // Reading fills the page cache again, hence another eviction before the parallel
            // readers and one more before the check; without them the later ones would measure
            // memory.
            const double oneReader = sequentialRead(checkColdDir + QStringLiteral("/game"));
            evictTree(checkColdDir + QStringLiteral("/game"));
            const double perCore = parallelRead(checkColdDir + QStringLiteral("/game"), cores);
            const double device = std::max(oneReader, perCore);
            evictTree(checkColdDir + QStringLiteral("/game"));
            const Run cold = check(torrent, checkColdDir);
            // The names are the keys that median() and spread() use below. A name that is spelled
            // differently there gives 0 or an empty range and no error. The last figure sets only
            // the time of reads and hashes against the device: 2048 MiB checked in 4 s are 512
            // MiB/s, which at a device rate of 640 MiB/s is 0.8.
            const QList<std::pair<QString, double>> row{
                {QStringLiteral("limit"), limit},
                {QStringLiteral("warm"), rateOf(warm)},
                {QStringLiteral("warm ratio"), rateOf(warm) / limit},
                {QStringLiteral("warm CPU"), warm.cpu},
                {QStringLiteral("warm peak"), warm.peakMiB},
                {QStringLiteral("warm check"), warm.checkSeconds},
                {QStringLiteral("warm total"), warm.total},
                {QStringLiteral("libtorrent"), rateOf(own)},
                {QStringLiteral("libtorrent ratio"), rateOf(own) / limit},
                {QStringLiteral("libtorrent CPU"), own.cpu},
                {QStringLiteral("libtorrent peak"), own.peakMiB},
                {QStringLiteral("v1 limit"), limitV1},
                {QStringLiteral("v1"), rateOf(warmV1)},
                {QStringLiteral("v1 ratio"), rateOf(warmV1) / limitV1},
                {QStringLiteral("v1 CPU"), warmV1.cpu},
                {QStringLiteral("v1 peak"), warmV1.peakMiB},
                {QStringLiteral("busy limit"), limitBusy},
                {QStringLiteral("busy"), rateOf(busy)},
                {QStringLiteral("busy ratio"), rateOf(busy) / limitBusy},
                {QStringLiteral("one reader"), oneReader},
                {QStringLiteral("reader per core"), perCore},
                {QStringLiteral("device"), device},
                {QStringLiteral("cold"), rateOf(cold)},
                {QStringLiteral("cold ratio"), rateOf(cold) / device},
                {QStringLiteral("cold peak"), cold.peakMiB},
                {QStringLiteral("cold check"), cold.checkSeconds},
                {QStringLiteral("cold total"), cold.total},
                {QStringLiteral("cold check ratio"),
                 cold.checkSeconds > 0 ? mib / cold.checkSeconds / device : 0},
            };
            out << "round " << round + 1 << " | check";
            for (const auto &[name, value] : row) {
                figures[name].append(value);
                out << " | " << name << ' ' << value;
            }
            out << Qt::endl;
        }
        // Sorts a copy and takes the middle: of 3 values the second, of an even number the upper
        // of the two in the middle.
        const auto median = [&figures](const QString &name) {
            QList<double> values = figures.value(name);
            std::sort(values.begin(), values.end());
            return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
        };
        // Gives the lowest and the highest round, such as "0.78–0.84" for 0.81, 0.78 and 0.84.
        const auto spread = [&figures](const QString &name) {
            const QList<double> values = figures.value(name);
            if (values.isEmpty())
                return QString();
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            return QString::number(*lo, 'f', 2) + QStringLiteral("–") +
                   QString::number(*hi, 'f', 2);
        };
        // Writes into a string of its own, since this section is used in two ways: spliced into an
        // existing results file with --check-only, or placed in the full report at the end.
        QTextStream md(&checkSection);
        md.setRealNumberNotation(QTextStream::FixedNotation);
        md.setRealNumberPrecision(2);
        // The heading is searched for again by --check-only; both texts have to stay the same, or
        // the section would be added anew instead of replaced.
        md << "## The launcher's check against its limits\n\n"
           << "Written on " << QDateTime::currentDateTime().toString(Qt::ISODate) << ", "
           << double(payloadBytes) / MiB << " MiB in " << files.size() << " files, shipped torrent "
           << torrent.pieceCount << " pieces of " << torrent.pieceSize / 1024 << " KiB, v1 torrent "
           << v1Torrent.pieceCount << " pieces of " << v1Torrent.pieceSize / 1024 << " KiB. "
           << "The launcher's full check (`child-launcher recheck`, no record: every piece "
              "read and hashed, from adding the torrent to its `success`), side by side with "
              "its limit in each round, "
           << rounds
           << " rounds, medians (range in brackets). Limit, warm: SHA-1 + SHA-256 of every "
              "byte on all "
           << cores << " cores (SHA-1 alone for the v1 torrent). Half busy: " << cores / 2
           << " processes spinning (started and stopped by their PIDs) while both the limit "
              "and the check run. Cold: the payload's pages evicted (`fdatasync`, "
              "`posix_fadvise(DONTNEED)`); the limit is the device's read rate, the better of "
              "one sequential reader of the same files (1 MiB reads) and "
           << cores
           << " readers at once (each taking the next 8 MiB of a file, 1 MiB reads), each "
              "evicted the same way just before.\n\n"
           << "| check | limit MiB/s | check MiB/s | check ÷ limit | target | CPU s | peak MiB "
              "|\n|---|---|---|---|---|---|---|\n"
           << "| shipped torrent, warm | " << median("limit") << " | " << median("warm") << " | "
           << median("warm ratio") << " (" << spread("warm ratio") << ") | ≥ 0.75 | "
           << median("warm CPU") << " | " << median("warm peak") << " |\n"
           << "| shipped torrent, warm, libtorrent's own check (launcher's settings) | "
           << median("limit") << " | " << median("libtorrent") << " | "
           << median("libtorrent ratio") << " (" << spread("libtorrent ratio") << ") | | "
           << median("libtorrent CPU") << " | " << median("libtorrent peak") << " |\n"
           << "| shipped torrent, half the cores busy | " << median("busy limit") << " | "
           << median("busy") << " | " << median("busy ratio") << " (" << spread("busy ratio")
           << ") | ≥ 0.5 | | |\n"
           << "| shipped torrent, cold | " << median("device") << " | " << median("cold") << " | "
           << median("cold ratio") << " (" << spread("cold ratio") << ") | ≥ 0.9 | | "
           << median("cold peak") << " |\n"
           << "| v1 torrent, warm | " << median("v1 limit") << " | " << median("v1") << " | "
           << median("v1 ratio") << " (" << spread("v1 ratio") << ") | reported | "
           << median("v1 CPU") << " | " << median("v1 peak") << " |\n\n"
           << "The device cold: one reader " << median("one reader") << " MiB/s ("
           << spread("one reader") << "), " << cores << " readers " << median("reader per core")
           << " MiB/s (" << spread("reader per core") << ").\n\n"
           << "Of the warm check's " << median("warm total") << " s from adding the torrent to "
           << "`success`, the reads and hashes took " << median("warm check")
           << " s (the launcher's log line); the rest is libtorrent taking the result, the "
              "flush and the monitor's completion. Cold, the check took "
           << median("cold total") << " s, its reads and hashes " << median("cold check")
           << " s: " << median("cold check ratio") << " (" << spread("cold check ratio")
           << ") of the device's rate.\n\n";
        out << checkSection << Qt::endl;
    }
    if (parser.isSet(QStringLiteral("check-only"))) {
        // Only this section of the results changes.
        QFile results(parser.value(QStringLiteral("out")));
        // When the results file cannot be read the text stays empty, and the section then becomes
        // its only content.
        QString text;
        if (results.open(QIODevice::ReadOnly))
            text = QString::fromUtf8(results.readAll());
        results.close();
        const QString heading = QStringLiteral("## The launcher's check against its limits");
        const int start = text.indexOf(heading);
        if (start < 0) {
            text += QStringLiteral("\n") + checkSection;
        } else {
            // The next section at either level ends this one.
            const int end = text.indexOf(QRegularExpression(QStringLiteral("\n##? ")),
                                         start + int(heading.size()));
            // `end` is the newline in front of the next heading; end + 1 removes that newline too,
            // as checkSection ends with an empty line of its own. Without a following heading the
            // section reaches to the end of the file.
            text.replace(start, (end < 0 ? text.size() : end + 1) - start, checkSection);
        }
        if (!results.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        results.write(text.toUtf8());
        return 0;
    }

    // Has to be up before the seeders: they announce themselves to it, and the clients find them
    // there.
    if (!tracker.start(announced + QStringList{v1Torrent.infoHash}, &error)) {
        out << error << Qt::endl;
        return 1;
    }
    testsupport::Seeder seeder;
    if (!seeder.start(torrent.path, seedDir, &error, 600000)) {
        out << error << Qt::endl;
        return 1;
    }
    // aria2c knows no pad files (it writes them out as files of their own
    // and its check of the shipped torrent never ended), so it gets the v1
    // torrent, from a seeder of its own.
    testsupport::Seeder v1Seeder;
    if (!v1Seeder.start(v1Torrent.path, seedDir, &error, 600000)) {
        out << error << Qt::endl;
        return 1;
    }

    // One line of the clients' table. find() below looks rows up by task and client, so these
    // texts are keys as well as labels.
    struct Row
    {
        QString task;
        QString client;
        QString settings;
        Run run;
    };
    QList<Row> rows;
    const QString settingsDir = work + QStringLiteral("/settings");
    // Only a label for the table: it sets nothing, so it has to be kept in step with what the
    // launcher does.
    const QString launcherSettings =
        QStringLiteral("mmap back-end, pread/pwrite only, %1 hashing threads, 32 MiB checking")
            .arg(cores);
    // Runs one client and adds its row, unless an option leaves the clients out; --launcher-only
    // lets only the rows named "launcher" through. `dest` is emptied before the run and, for a
    // download, compared with the payload and removed after it. A re-check works on seedDir, which
    // is not emptied here. A failed run still gets a row, so that the report shows it as failed.
    const auto measure = [&](const QString &task, const QString &client, const QString &settings,
                             const QStringList &command, bool download) {
        if ((launcherOnly && client != QLatin1String("launcher")) || linkOnly || diskOnly ||
            parser.isSet(QStringLiteral("variants")))
            return;
        const QString dest = work + QStringLiteral("/dl");
        // Every launcher run starts from the full check or an empty folder.
        QFile::remove(work + QStringLiteral("/game.verified"));
        QFile::remove(work + QStringLiteral("/game-v1.verified"));
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        Row row{task, client, settings, timed(command)};
        if (download) {
            // The client's own word is not enough: a run whose files differ from the payload is
            // marked as failed, however fast it was.
            const QString diff = testsupport::compareTrees(payload, dest + QStringLiteral("/game"));
            if (!diff.isEmpty()) {
                out << "  download incomplete: " << diff << Qt::endl;
                row.run.ok = false;
            }
            QDir(dest).removeRecursively();
        }
        out << task << " | " << client << " | " << (row.run.ok ? row.run.total : -1) << " s | "
            << row.run.peakMiB << " MiB | CPU " << row.run.cpu << " s" << Qt::endl;
        rows.append(row);
    };
    const QString dl = work + QStringLiteral("/dl");

    // The seeder's first pass over the payload is slower than later ones;
    // no client is charged with it.
    if (!launcherOnly && !linkOnly && !parser.isSet(QStringLiteral("variants")))
        spawn({self, "child-plain", "default", "download-tcp", torrent.path, dl});
    QDir(dl).removeRecursively();

    // The payload already lies in seedDir, so adding the torrent there makes the client check it
    // and leaves nothing to download.
    measure("re-check", "launcher", launcherSettings,
            {self, "child-launcher", "recheck", torrent.path, seedDir, settingsDir}, false);
    measure(
        "re-check, v1 torrent", "launcher",
        launcherSettings +
            QStringLiteral(", v1-only torrent of %1 KiB pieces").arg(v1Torrent.pieceSize / 1024),
        {self, "child-launcher", "recheck", v1Torrent.path, seedDir, settingsDir}, false);
    measure("re-check", "libtorrent defaults", "mmap back-end, 1 hashing thread",
            {self, "child-plain", "default", "recheck", torrent.path, seedDir}, false);
    measure("re-check", "libtorrent variant", QStringLiteral("mmap, %1 hashing threads").arg(cores),
            {self, "child-plain", "hashcores", "recheck", torrent.path, seedDir}, false);
    measure("re-check", "libtorrent variant",
            QStringLiteral("posix back-end, %1 hashing threads").arg(cores),
            {self, "child-plain", "posix+hashcores", "recheck", torrent.path, seedDir}, false);
    measure("re-check", "aria2c", "--check-integrity=true, v1 torrent",
            aria2(v1Torrent.path, seedDir, true), false);

    measure("download TCP", "launcher", launcherSettings + ", uTP off",
            {self, "child-launcher", "download-tcp", torrent.path, dl, settingsDir}, true);
    measure("download TCP", "libtorrent defaults", "mmap back-end, uTP off",
            {self, "child-plain", "default", "download-tcp", torrent.path, dl}, true);
    measure("download TCP", "libtorrent variant", "posix back-end, uTP off",
            {self, "child-plain", "posix", "download-tcp", torrent.path, dl}, true);
    measure("download TCP", "aria2c", "--file-allocation=falloc, v1 torrent",
            aria2(v1Torrent.path, dl, false), true);
    measure("download uTP", "launcher", launcherSettings + ", TCP off",
            {self, "child-launcher", "download-utp", torrent.path, dl, settingsDir}, true);

    // The disk threads and queued writes, side by side: each variant once per
    // round, in rotating order, with the downloads' CPU (user and kernel time
    // of the launcher's process) beside aria2c's in the same round, and the
    // checks, warm and with the payload's pages evicted, which must not lose
    // what the downloads gain. The hashers stay at one per core. The
    // launcher's own settings first, then libtorrent's defaults and one count
    // on either side; others with
    // VELTO_BENCH_DISK_VARIANTS="name=value;...|name=value;...".
    QStringList diskVariants{QStringLiteral("aio_threads=2;max_queued_disk_bytes=8388608"),
                             QStringLiteral("aio_threads=10;max_queued_disk_bytes=1048576"),
                             QStringLiteral("aio_threads=1;max_queued_disk_bytes=8388608"),
                             QStringLiteral("aio_threads=4;max_queued_disk_bytes=8388608")};
    // The environment replaces the list as a whole. The text of a variant is also its key in
    // diskRuns and its label in the table.
    if (qEnvironmentVariableIsSet("VELTO_BENCH_DISK_VARIANTS"))
        diskVariants = qEnvironmentVariable("VELTO_BENCH_DISK_VARIANTS")
                           .split(QLatin1Char('|'), Qt::SkipEmptyParts);
    // The loop below reads these names: "download" at the start means fetch and compare, "download
    // TCP" selects the transport, "v1 torrent" at the end the torrent, and "check cold" the
    // evicted copy. A renamed task would run as something else.
    const QStringList diskTasks{
        QStringLiteral("download TCP"), QStringLiteral("download TCP, v1 torrent"),
        QStringLiteral("download uTP"), QStringLiteral("check warm"),
        QStringLiteral("check cold"),   QStringLiteral("check warm, v1 torrent")};
    QMap<QString, QList<Run>> diskRuns; // task|variant, and "download TCP|aria2c"
    const bool diskTable = !launcherOnly && !linkOnly && !parser.isSet(QStringLiteral("variants"));
    // The seeders map the payload, and mapped pages stay in the page cache:
    // the cold check reads a copy that no seeder holds.
    const QString coldDir = work + QStringLiteral("/cold");
    // The check table uses the same copy under the same stamp, so it is made here only when that
    // part was skipped.
    if (diskTable && !QFile::exists(coldDir + QStringLiteral("/copied"))) {
        QDir(coldDir).removeRecursively();
        if (!testsupport::copyTree(payload, coldDir + QStringLiteral("/game")))
            return 1;
        QFile(coldDir + QStringLiteral("/copied")).open(QIODevice::WriteOnly);
    }
    for (int round = 0; round < (diskTable ? rounds : 0); ++round) {
        // Each round starts one variant further: with four variants the first round runs 0, 1, 2,
        // 3 and the second 1, 2, 3, 0. A drift within a round, such as a warming processor, then
        // does not fall on the same variant each time.
        for (int t = 0; t < diskVariants.size(); ++t) {
            const QString variant = diskVariants.at((t + round) % diskVariants.size());
            // The launcher's settings only, never the seeders'.
            QStringList items = variant.split(QLatin1Char(';'), Qt::SkipEmptyParts);
            // "aio_threads=2;max_queued_disk_bytes=8388608" becomes
            // "dl.aio_threads=2;dl.max_queued_disk_bytes=8388608": the prefix has to stand before
            // each item, as it holds for that item alone.
            for (QString &item : items)
                item.prepend(QLatin1String("dl."));
            const QString setting = items.join(QLatin1Char(';'));
            for (const QString &task : diskTasks) {
                QFile::remove(work + QStringLiteral("/game.verified"));
                QFile::remove(work + QStringLiteral("/game-v1.verified"));
                QDir(dl).removeRecursively();
                QDir().mkpath(dl);
                const bool download = task.startsWith(QLatin1String("download"));
                QStringList command;
                if (download) {
                    command = {self,
                               "child-launcher",
                               task.startsWith(QLatin1String("download TCP")) ? "download-tcp"
                                                                              : "download-utp",
                               task.endsWith(QLatin1String("v1 torrent")) ? v1Torrent.path
                                                                          : torrent.path,
                               dl,
                               settingsDir,
                               setting};
                } else {
                    const bool cold = task == QLatin1String("check cold");
                    if (cold)
                        evictTree(coldDir + QStringLiteral("/game"));
                    command = {self,
                               "child-launcher",
                               "recheck",
                               task.endsWith(QLatin1String("v1 torrent")) ? v1Torrent.path
                                                                          : torrent.path,
                               cold ? coldDir : seedDir,
                               settingsDir,
                               setting};
                }
                Run run = timed(command);
                if (download && run.ok &&
                    !testsupport::compareTrees(payload, dl + QStringLiteral("/game")).isEmpty())
                    run.ok = false;
                QDir(dl).removeRecursively();
                out << "round " << round + 1 << " | " << variant << " | " << task << " | "
                    << (run.ok ? run.total : -1) << " s | CPU " << run.cpu << " s | " << run.peakMiB
                    << " MiB" << Qt::endl;
                // Failed runs are kept too; the report leaves them out of the medians but shows
                // how many of the rounds succeeded.
                diskRuns[task + QLatin1Char('|') + variant].append(run);
            }
        }
        QDir().mkpath(dl);
        Run run = timed(aria2(v1Torrent.path, dl, false));
        if (run.ok && !testsupport::compareTrees(payload, dl + QStringLiteral("/game")).isEmpty())
            run.ok = false;
        QDir(dl).removeRecursively();
        out << "round " << round + 1 << " | aria2c | download TCP | " << (run.ok ? run.total : -1)
            << " s | CPU " << run.cpu << " s" << Qt::endl;
        diskRuns[QStringLiteral("download TCP|aria2c")].append(run);
    }

    // The socket buffers, side by side: each variant once per round, in
    // rotating order. 212992 bytes asked for gives what 1 MiB gives under a
    // stock desktop's net.core.rmem_max (the kernel doubles both: 416 KiB),
    // without touching this machine's limit (nor can a network namespace:
    // its rmem_max is read-only). A seeder of its own per run, so that a
    // variant may set the sender's uTP too ("seed." settings).
    struct Variant
    {
        // Passed to child-launcher as its mode. `settings` goes to the launcher and to the seeder,
        // each taking the items for its role. `name` is the key of the results and what --variants
        // matches.
        QString mode;
        QString name;
        QString settings;
    };
    // The first entry has to stay the plain TCP run: filtered() keeps it whatever the pattern, and
    // the report sets the other times against its time.
    QList<Variant> variants{
        {"download-tcp", "TCP, 1 MiB receive buffer (launcher)", ""},
        {"download-tcp", "TCP, kernel autotuning", "dl.recv_socket_buffer_size=0"},
        {"download-utp", "uTP, 1 MiB receive buffer (launcher)", ""},
        {"download-utp", "uTP, desktop rmem_max cap (416 KiB)",
         "dl.recv_socket_buffer_size=212992"},
        // 0 would leave the socket as the session opened it; half of
        // rmem_default is what the kernel doubles into its default.
        {"download-utp", "uTP, kernel default buffer (208 KiB)",
         "dl.recv_socket_buffer_size=106496"},
        // What the sender's loss settings do where the receiver's buffer
        // holds less than the 1 MiB window uTP advertises.
        {"download-utp", "uTP, 416 KiB, libtorrent's utp_loss_multiplier=50",
         "dl.recv_socket_buffer_size=212992;utp_loss_multiplier=50"},
        {"download-utp", "uTP, 416 KiB, seeder with libtorrent's utp_gain_factor=3000",
         "dl.recv_socket_buffer_size=212992;seed.utp_gain_factor=3000"},
    };
    // More to try: VELTO_BENCH_LOOP_VARIANTS="name=value;...|seed.name=value".
    for (const QString &extra : qEnvironmentVariable("VELTO_BENCH_LOOP_VARIANTS")
                                    .split(QLatin1Char('|'), Qt::SkipEmptyParts))
        variants.append({"download-utp", "uTP, " + extra, extra});
    // --variants keeps the TCP reference of each table and what matches.
    const QRegularExpression only(parser.value(QStringLiteral("variants")));
    const auto filtered = [&](QList<Variant> list) {
        // Runs from the end, so that a removal does not shift entries still to be looked at, and
        // stops before index 0, the TCP reference.
        for (qsizetype i = list.size() - 1; i > 0; --i) {
            if (!only.match(list.at(i).name).hasMatch())
                list.removeAt(i);
        }
        return list;
    };
    variants = filtered(variants);

    // A seeder in a child process of its own, started with a variant's
    // settings; returns its port or 0.
    const auto startSeeder = [&](QProcess &process, const QString &torrentPath,
                                 const QString &savePath, const QString &listen,
                                 const QString &settings) {
        // The process object is used for one seeder after the other; start() does nothing on one
        // that is still running, so the old one is ended first.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        process.start(self,
                      {QStringLiteral("child-seed"), torrentPath, savePath, listen, settings});
        QByteArray said;
        // Output can arrive in parts, so it is gathered until the first line is complete. Since
        // the seeder prints it after checking the files, the limit of 60 s per wait has to cover
        // that check.
        while (!said.contains('\n') && process.waitForReadyRead(60000))
            said += process.readAllStandardOutput();
        // Its first counters may come in the same read.
        const QByteArray first = said.left(said.indexOf('\n')).trimmed();
        // Anything but a PORT line, nothing included, gives 0, which the callers take as not
        // started.
        const int port = first.startsWith("PORT ") ? first.mid(5).toInt() : 0;
        if (port <= 0)
            out << "the seeder on " << listen << " did not start: " << first << Qt::endl;
        return port;
    };
    // The seeder's last counters (it prints them twice a second).
    const auto senderStats = [](QProcess &process) {
        // Waits up to 1.5 s for output, then goes through what came since the PORT line was read
        // and keeps the last STATS line, as the counters add up over the life of the seeder. An
        // empty list means that no such line came.
        process.waitForReadyRead(1500);
        QList<qint64> values;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            if (!line.startsWith("STATS "))
                continue;
            values.clear();
            for (const QByteArray &v : line.mid(6).split(' '))
                values << v.toLongLong();
        }
        return values;
    };

    QMap<QString, QList<Run>> variantRuns;
    if (!linkOnly && rounds > 0) {
        // Only the seeders of the variants below serve from here on.
        seeder.stop();
        v1Seeder.stop();
    }
    QProcess loopSeeder;
    for (int round = 0; round < (linkOnly || clientsOnly || diskOnly ? 0 : rounds); ++round) {
        for (int v = 0; v < variants.size(); ++v) {
            const Variant &variant = variants.at((v + round) % variants.size());
            const int port =
                startSeeder(loopSeeder, torrent.path, seedDir, "127.0.0.1:0", variant.settings);
            if (port <= 0) {
                out << "the loopback seeder did not start" << Qt::endl;
                continue;
            }
            // Inherited by the launcher child, which then connects to this seeder directly and
            // does not depend on what the tracker still lists.
            qputenv("VELTO_BENCH_PEER", QByteArray("127.0.0.1:") + QByteArray::number(port));
            QFile::remove(work + QStringLiteral("/game.verified"));
            QDir(dl).removeRecursively();
            QDir().mkpath(dl);
            // The kernel's counter runs on from one variant to the next: with 100 drops before the
            // run and 130 in its RESULT line, the run had 30.
            const UdpDrops before = udpDrops();
            Run run = timed({self, "child-launcher", variant.mode, torrent.path, dl, settingsDir,
                             variant.settings});
            run.drops -= before.rcvbuf;
            // Has to be read while this seeder still runs; the next startSeeder() ends it, and its
            // counters go with it.
            run.sender = senderStats(loopSeeder);
            if (run.ok &&
                !testsupport::compareTrees(payload, dl + QStringLiteral("/game")).isEmpty())
                run.ok = false;
            QDir(dl).removeRecursively();
            out << "round " << round + 1 << " | " << variant.name << " | "
                << (run.ok ? run.total : -1) << " s | stall " << run.stall << " s | " << run.peakMiB
                << " MiB | drops " << run.drops << " | sender";
            for (const qint64 value : run.sender)
                out << ' ' << value;
            out << Qt::endl;
            variantRuns[variant.name].append(run);
        }
    }
    // Otherwise children started later would still try to reach the last seeder of this loop.
    qunsetenv("VELTO_BENCH_PEER");
    loopSeeder.kill();
    loopSeeder.waitForFinished(5000);

    // Across a shaped link between two namespaces (bench/shaped): a payload of
    // its own, seeded on side B, fetched by the launcher on side A.
    struct Link
    {
        QString name;
        QString delayMs; // each way
        QString lossPct; // each way
        QString rateMbit;
    };
    // 10 ms each way make the 20 ms round trip in the name; the second link adds 1 % loss in each
    // direction.
    const QList<Link> links{{"20 ms, 200 Mbit/s", "10", "0", "200"},
                            {"20 ms, 200 Mbit/s, 1 % loss", "10", "1", "200"}};
    // As with `variants`, the first entry is the TCP run the others are compared with. The
    // settings here carry no role prefix, so they reach the seeder and the launcher alike.
    QList<Variant> linkVariants{
        {"download-tcp", "TCP (launcher)", ""},
        {"download-utp", "uTP (launcher)", ""},
        // As players run it: uTP first, TCP when uTP fails (the stall guard
        // retries a stalled uTP peer over TCP).
        {"download-utp-tcp", "uTP with TCP allowed (players' default)", ""},
        {"download-utp", "uTP, libtorrent's utp_loss_multiplier=50", "utp_loss_multiplier=50"},
        {"download-utp", "uTP, libtorrent's utp_gain_factor=3000", "utp_gain_factor=3000"},
        {"download-utp", "uTP, utp_loss_multiplier=90", "utp_loss_multiplier=90"},
    };
    // More uTP settings to try across the link: "name=value;...|name=value".
    for (const QString &extra : qEnvironmentVariable("VELTO_BENCH_LINK_VARIANTS")
                                    .split(QLatin1Char('|'), Qt::SkipEmptyParts))
        linkVariants.append({"download-utp", "uTP, " + extra, extra});
    linkVariants = filtered(linkVariants);
    QMap<QString, QList<Run>> linkRuns; // link + variant
    // Says why the link could not be measured; a note alone is enough for the report to show the
    // section.
    QString linkNote;
    const qint64 shapedMiB = parser.value(QStringLiteral("shaped-size")).toLongLong();
    const QString linkDir = work + QStringLiteral("/link");
    const QString shapedSeed = work + QStringLiteral("/shaped");
    const QString shapedPayload = shapedSeed + QStringLiteral("/game");
    const QString shapedScript = QStringLiteral(VELTO_BENCH_SHAPED);
    QProcess linkSeeder;
    if (shapedMiB > 0 && !launcherOnly && !clientsOnly && !diskOnly) {
        const QString shapedStamp = work + QStringLiteral("/shaped-%1MiB").arg(shapedMiB);
        if (!QFile::exists(shapedStamp)) {
            QDir(shapedSeed).removeRecursively();
            testsupport::makePayload(
                shapedPayload, {{QStringLiteral("data/archive.pak"), shapedMiB * 1024 * 1024}});
            QFile(shapedStamp).open(QIODevice::WriteOnly);
        }
        QStringList shapedHashes;
        const testsupport::TorrentFile shapedTorrent = makeShippedTorrent(
            shapedSeed, QStringLiteral("game"), work + QStringLiteral("/shaped.torrent"),
            QStringLiteral("http://127.0.0.1:1/announce"), &shapedHashes, &error);
        QDir().mkpath(linkDir);
        if (shapedTorrent.infoHash.isEmpty()) {
            // A failure here does not end the benchmark: the note goes into the report, and the
            // results gathered so far are still written.
            linkNote = error;
        } else if (QProcess::execute(shapedScript, {QStringLiteral("up"), linkDir}) != 0) {
            linkNote = QStringLiteral("the shaped link could not be built (root and vde2 needed)");
        } else {
            // A seeder per run: a setting under test applies to both ends.
            const auto startLinkSeeder = [&](const QString &settings) {
                const int seederPort = startSeeder(linkSeeder, shapedTorrent.path, shapedSeed,
                                                   QStringLiteral("10.13.0.2:6881"), settings);
                qputenv("VELTO_BENCH_PEER",
                        QByteArray("10.13.0.2:") + QByteArray::number(seederPort));
                return seederPort;
            };
            // A trial start without a variant's settings, to find out once whether side B can
            // serve at all; each run below replaces this seeder by one of its own.
            const int port = startLinkSeeder(QString());
            if (port <= 0)
                linkNote = QStringLiteral("the seeder on side B did not start");
            for (const Link &link : links) {
                if (port <= 0)
                    break;
                QProcess::execute(shapedScript, {QStringLiteral("rate"), linkDir, link.rateMbit});
                for (int round = 0; round < rounds; ++round) {
                    for (int v = 0; v < linkVariants.size(); ++v) {
                        const Variant &variant = linkVariants.at((v + round) % linkVariants.size());
                        QFile::remove(work + QStringLiteral("/shaped.verified"));
                        // A variant whose seeder does not start is left out of this round, so the
                        // number of runs in the table can be lower than that of the rounds.
                        if (startLinkSeeder(variant.settings) <= 0)
                            continue;
                        QDir(dl).removeRecursively();
                        QDir().mkpath(dl);
                        // The script is the command under measurement and gets the launcher's
                        // command line behind "--". spawn() still puts its measuring process in
                        // front of the whole.
                        Run run = timed({shapedScript, "run", linkDir, link.delayMs, link.lossPct,
                                         link.rateMbit, "--", self, "child-launcher", variant.mode,
                                         shapedTorrent.path, dl, settingsDir, variant.settings});
                        run.sender = senderStats(linkSeeder);
                        if (run.ok &&
                            !testsupport::compareTrees(shapedPayload, dl + QStringLiteral("/game"))
                                 .isEmpty())
                            run.ok = false;
                        QDir(dl).removeRecursively();
                        out << link.name << " | round " << round + 1 << " | " << variant.name
                            << " | " << (run.ok ? run.total : -1) << " s | stall " << run.stall
                            << " s | closed " << run.closed << " | " << run.peakMiB
                            << " MiB | drops " << run.drops << " | sender";
                        for (const qint64 value : run.sender)
                            out << ' ' << value;
                        out << Qt::endl;
                        linkRuns[link.name + QLatin1Char('|') + variant.name].append(run);
                    }
                }
            }
            qunsetenv("VELTO_BENCH_PEER");
            linkSeeder.kill();
            linkSeeder.waitForFinished(5000);
            QProcess::execute(shapedScript, {QStringLiteral("down"), linkDir});
        }
    }

    // The table.
    const double size = payloadBytes / MiB;
    // Gives the first successful run of a task and client, or null when it failed or was left out.
    // The pointer is into `rows`, which must not change any more from here on.
    const auto find = [&](const QString &task, const QString &client) -> const Run * {
        for (const Row &r : rows) {
            if (r.task == task && r.client == client && r.run.ok)
                return &r.run;
        }
        return nullptr;
    };
    // MiB/s over the whole payload; 0 for a missing run, which ratio() carries on into the table.
    const auto rate = [&](const Run *r) { return r ? size / r->total : 0.0; };
    QString text;
    QTextStream md(&text);
    md.setRealNumberNotation(QTextStream::FixedNotation);
    md.setRealNumberPrecision(1);
    md << "# Benchmark results\n\n"
       << "Written by `bench/run` on " << QDateTime::currentDateTime().toString(Qt::ISODate)
       << ". Machine: " << cores << " cores, " << QSysInfo::prettyProductName()
       << ". Payload: " << size << " MiB in " << files.size() << " files (" << torrent.pieceCount
       << " pieces of " << torrent.pieceSize / 1024
       << " KiB), one seeding libtorrent session on 127.0.0.1, warm page cache.\n\n"
       << "## Limits of the machine\n\n"
       << "| what | MiB/s |\n|---|---|\n"
       << "| read + SHA-1, 1 core | " << sha1One << " |\n"
       << "| read + SHA-1, " << cores << " cores | " << sha1All << " |\n"
       << "| read + SHA-1 + SHA-256 (what a v1 + v2 check hashes), " << cores << " cores | "
       << bothAll << " |\n"
       << "| loopback TCP copy, one connection | " << loopback << " |\n\n"
       << "## Clients\n\n"
       << "Seconds from adding the torrent to the client's completion (the launcher: its "
          "`success`, which its half-second monitor reports; in brackets libtorrent's own "
          "completion). Peak memory is the process's peak resident set, mapped file pages "
          "included; CPU is the process's user and kernel time. The torrent is the one "
          "`velto-publish torrent` makes (v1 and v2 hashes, pad files, "
       << torrent.pieceSize / 1024
       << " KiB pieces); the v1 row checks the same files with a v1-only torrent.\n\n"
       << "| task | client | settings | seconds | MiB/s | peak MiB | CPU s | CPU s per GiB "
          "|\n|---|---|---|---|---|---|---|---|\n";
    for (const Row &r : rows) {
        md << "| " << r.task << " | " << r.client << " | " << r.settings << " | ";
        // The row stays in the table, with the peak memory, which the measuring process reports
        // for a failed client too.
        if (!r.run.ok) {
            md << "failed | | " << r.run.peakMiB << " | | |\n";
            continue;
        }
        md.setRealNumberPrecision(2);
        md << r.run.total;
        if (r.client == QLatin1String("launcher"))
            md << " (" << r.run.finished << ")";
        md.setRealNumberPrecision(1);
        // size / 1024 is the payload in GiB: 6 s of CPU for 2048 MiB are 3 s per GiB.
        md << " | " << size / r.run.total << " | " << r.run.peakMiB << " | " << r.run.cpu << " | "
           << r.run.cpu / (size / 1024) << " |\n";
    }

    // The texts have to match those given to measure() above; one that does not gives null and a
    // ratio of 0.
    const Run *check = find("re-check", "launcher");
    const Run *checkV1 = find("re-check, v1 torrent", "launcher");
    const Run *checkDefault = find("re-check", "libtorrent defaults");
    const Run *checkAria = find("re-check", "aria2c");
    const Run *tcp = find("download TCP", "launcher");
    const Run *tcpDefault = find("download TCP", "libtorrent defaults");
    const Run *tcpAria = find("download TCP", "aria2c");
    const Run *utp = find("download uTP", "launcher");
    // 0 when the divisor is missing, so that a failed or skipped run shows as 0.00 and does not
    // divide by zero.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    md.setRealNumberPrecision(2);
    // For rates a value above 1 means that the first one named is faster; the two rows marked time
    // and CPU divide seconds, so there more than 1 means that the shipped torrent costs more.
    md << "\n## Ratios (launcher)\n\n| ratio | value | target |\n|---|---|---|\n"
       << "| re-check to SHA-1 on all cores | " << ratio(rate(check), sha1All) << " | |\n"
       << "| re-check to SHA-1 + SHA-256 on all cores | " << ratio(rate(check), bothAll) << " | |\n"
       << "| re-check, shipped torrent to v1 torrent (time) | "
       << ratio(check ? check->total : 0, checkV1 ? checkV1->total : 0) << " | reported |\n"
       << "| re-check, shipped torrent to v1 torrent (CPU) | "
       << ratio(check ? check->cpu : 0, checkV1 ? checkV1->cpu : 0) << " | reported |\n"
       << "| re-check to libtorrent defaults | " << ratio(rate(check), rate(checkDefault))
       << " | at least 4 |\n"
       << "| re-check to aria2c | " << ratio(rate(check), rate(checkAria)) << " | |\n"
       << "| TCP download to loopback copy | " << ratio(rate(tcp), loopback) << " | |\n"
       << "| TCP download to libtorrent defaults | " << ratio(rate(tcp), rate(tcpDefault))
       << " | |\n"
       << "| TCP download to aria2c | " << ratio(rate(tcp), rate(tcpAria)) << " | at least 2 |\n"
       << "| uTP download to TCP download | " << ratio(rate(utp), rate(tcp)) << " | reported |\n"
       << "| peak memory, re-check (MiB) | " << (check ? check->peakMiB : 0) << " | under 200 |\n"
       << "| peak memory, TCP download (MiB) | " << (tcp ? tcp->peakMiB : 0) << " | under 200 |\n"
       << "| peak memory, uTP download (MiB) | " << (utp ? utp->peakMiB : 0) << " | under 200 |\n";
    if (!checkSection.isEmpty())
        md << '\n' << checkSection;

    // The socket buffer variants: medians over the rounds.
    const auto medianOf = [](QList<double> values) {
        if (values.isEmpty())
            return 0.0;
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    if (!diskRuns.isEmpty()) {
        // CPU per GiB downloaded against aria2c's in the same rounds.
        const auto medians = [&](const QString &key, double *secs, double *cpu, int *ok) {
            QList<double> s, c;
            for (const Run &r : diskRuns.value(key)) {
                if (r.ok) {
                    s << r.total;
                    c << r.cpu;
                }
            }
            *secs = medianOf(s);
            *cpu = medianOf(c);
            *ok = int(s.size());
        };
        double ariaSecs = 0, ariaCpu = 0;
        int ariaOk = 0;
        medians(QStringLiteral("download TCP|aria2c"), &ariaSecs, &ariaCpu, &ariaOk);
        const double gib = size / 1024;
        md << "\n## Disk threads (launcher, loopback)\n\n"
           << "The launcher's disk settings (`aio_threads` and what else was tried), each once "
              "per round in rotating order, "
           << rounds
           << " rounds, medians; hashing threads one per core. CPU: user and kernel time of the "
              "process. Cold: the payload's pages evicted (`fdatasync`, "
              "`posix_fadvise(DONTNEED)`) before the check. aria2c downloads the v1 torrent over "
              "TCP once per round beside them (it cannot take the shipped one: it knows no pad "
              "files).\n\n"
           << "| task | settings | seconds | MiB/s | CPU s | CPU s per GiB | CPU to aria2c's "
              "| runs |\n|---|---|---|---|---|---|---|---|\n";
        for (const QString &task : diskTasks) {
            for (const QString &variant : diskVariants) {
                double secs = 0, cpu = 0;
                int ok = 0;
                medians(task + QLatin1Char('|') + variant, &secs, &cpu, &ok);
                // For the checks the column against aria2c is 0.00, as the aria2c run beside them
                // is a download and would be no fair measure.
                md << "| " << task << " | " << variant << " | " << secs << " | "
                   << (secs > 0 ? size / secs : 0.0) << " | " << cpu << " | " << cpu / gib << " | "
                   << (task.startsWith(QLatin1String("download")) ? ratio(cpu, ariaCpu) : 0.0)
                   << " | " << ok << " of " << rounds << " |\n";
            }
        }
        md << "| download TCP | aria2c | " << ariaSecs << " | "
           << (ariaSecs > 0 ? size / ariaSecs : 0.0) << " | " << ariaCpu << " | " << ariaCpu / gib
           << " | 1.00 | " << ariaOk << " of " << rounds << " |\n";
    }
    // Medians of the UDP drops and of the sender's packets, losses and
    // time-outs over a variant's runs, as table cells.
    const auto counters = [](const QList<Run> &runs) {
        QStringList cells;
        // -1 stands for the receiver's drops, 0 to 2 for the places in the seeder's STATS line:
        // packets, losses, time-outs. A run without counters is left out of those three medians,
        // and a field without a value gives an empty cell, so that the row keeps its four cells.
        for (int field : {-1, 0, 1, 2}) {
            QList<qint64> values;
            for (const Run &r : runs) {
                if (field < 0)
                    values << r.drops;
                else if (field < r.sender.size())
                    values << r.sender.at(field);
            }
            std::sort(values.begin(), values.end());
            cells << (values.isEmpty() ? QString() : QString::number(values.at(values.size() / 2)));
        }
        return cells.join(QStringLiteral(" | "));
    };
    QMap<QString, double> variantSeconds;
    if (!variantRuns.isEmpty())
        md << "\n## Socket buffers (launcher, loopback)\n\n"
           << "Download of the payload into an empty folder; median seconds of " << rounds
           << " rounds, the variants interleaved; the ratio is the variant's rate over the "
              "launcher's "
              "TCP rate in the same run.\n\n"
           << "UDP drops: datagrams the kernel dropped for a full receive buffer (the namespace's "
              "RcvbufErrors); losses and time-outs: the seeder's uTP counters (a loss cuts the "
              "window, a time-out resets it to one packet); medians over the rounds.\n\n"
           << "| variant | seconds | runs | ratio to launcher TCP | longest stall s | peak MiB | "
              "UDP "
              "drops | uTP packets sent | losses | time-outs |\n"
           << "|---|---|---|---|---|---|---|---|---|---|\n";
    // A pass of its own before the rows are written, as each row needs the time of the first
    // variant.
    for (const Variant &variant : variants) {
        QList<double> secs;
        double peak = 0;
        for (const Run &r : variantRuns.value(variant.name)) {
            if (r.ok)
                secs << r.total;
            peak = qMax(peak, r.peakMiB);
        }
        variantSeconds[variant.name] = medianOf(secs);
    }
    const double tcpSeconds = variantSeconds.value(variants.first().name);
    // Without runs the loop goes over an empty list, so a skipped part writes neither heading nor
    // rows.
    for (const Variant &variant : variantRuns.isEmpty() ? QList<Variant>() : variants) {
        const double secs = variantSeconds.value(variant.name);
        double peak = 0;
        double stall = 0;
        int ok = 0;
        for (const Run &r : variantRuns.value(variant.name)) {
            // Memory and stall are the worst of all runs, failed ones included; only the seconds
            // are a median of the successful ones.
            peak = qMax(peak, r.peakMiB);
            stall = qMax(stall, r.stall);
            ok += r.ok ? 1 : 0;
        }
        // Time over time gives the ratio of the rates: 10 s for TCP and 12.5 s for a variant make
        // 0.80.
        md << "| " << variant.name << " | " << secs << " | " << ok << " of "
           << variantRuns.value(variant.name).size() << " | "
           << (secs > 0 ? tcpSeconds / secs : 0.0) << " | " << stall << " | " << peak << " | "
           << counters(variantRuns.value(variant.name)) << " |\n";
    }
    if (!linkRuns.isEmpty() || !linkNote.isEmpty()) {
        md << "\n## uTP and TCP across a shaped link\n\n"
           << "A " << shapedMiB
           << " MiB payload from a seeder in one network namespace to the launcher in another, "
              "joined by bench/shaped (tbf for the rate, wirefilter for delay and loss); median "
              "seconds of "
           << rounds
           << " rounds, variants interleaved, a variant's settings on both ends (the sender runs "
              "uTP's congestion control); the ratio is the variant's rate over TCP's on the same "
              "link; the stall is the longest time without payload in any run, and the runs "
              "with a stall over 5 s are counted (the launcher closes a connection that delivers "
              "nothing for 5 s while it waits on it; \"closed\" counts those connections over "
              "all runs).\n\n";
        if (!linkNote.isEmpty())
            md << linkNote << "\n";
        md << "| link | variant | seconds | ratio to TCP | longest stall s | stalls over 5 s | "
              "closed | runs | peak MiB | UDP drops | uTP packets sent | losses | time-outs |\n"
           << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const Link &link : links) {
            // Collects one variant on the current link: the return value is the median of the
            // successful runs, the rest goes out through the pointers, where stalls, closings and
            // memory cover failed runs as well. The outputs are reset first, so that one set of
            // variables serves all calls.
            const auto stats = [&](const Variant &variant, double *stall, int *stalls, int *closed,
                                   double *peak, int *ok) {
                QList<double> secs;
                *stall = 0;
                *stalls = 0;
                *closed = 0;
                *peak = 0;
                *ok = 0;
                for (const Run &r : linkRuns.value(link.name + QLatin1Char('|') + variant.name)) {
                    if (r.ok) {
                        secs << r.total;
                        ++*ok;
                    }
                    *stall = qMax(*stall, r.stall);
                    if (r.stall > 5)
                        ++*stalls;
                    *closed += r.closed;
                    *peak = qMax(*peak, r.peakMiB);
                }
                return medianOf(secs);
            };
            double stall = 0, peak = 0;
            int stalls = 0, closed = 0, ok = 0;
            // Called for its return value alone; the other results are overwritten by the first
            // call in the loop.
            const double tcpSecs =
                stats(linkVariants.first(), &stall, &stalls, &closed, &peak, &ok);
            for (const Variant &variant : linkVariants) {
                const double secs = stats(variant, &stall, &stalls, &closed, &peak, &ok);
                md << "| " << link.name << " | " << variant.name << " | " << secs << " | "
                   << (secs > 0 ? tcpSecs / secs : 0.0) << " | " << stall << " | " << stalls
                   << " | " << closed << " | " << ok << " of "
                   << linkRuns.value(link.name + QLatin1Char('|') + variant.name).size() << " | "
                   << peak << " | "
                   << counters(linkRuns.value(link.name + QLatin1Char('|') + variant.name))
                   << " |\n";
            }
        }
    }
    if (!readySection.isEmpty())
        md << '\n' << readySection;
    md.flush();

    out << Qt::endl << text;
    QFile results(parser.value(QStringLiteral("out")));
    // bench/swarm keeps its figures in the same file, after these.
    QByteArray swarm;
    // The old file is read before it is truncated. What starts at the swarm heading goes behind
    // the new text unchanged, together with the newline in front of the heading.
    if (results.open(QIODevice::ReadOnly)) {
        const QByteArray old = results.readAll();
        const qsizetype at = old.indexOf("\n# Swarm benchmark results");
        if (at >= 0)
            swarm = old.mid(at);
        results.close();
    }
    if (results.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        results.write(text.toUtf8() + swarm);
        out << "written to " << results.fileName() << Qt::endl;
    }
    return 0;
}
