/*
 * Builds what a download test on one machine needs: payload files, torrents of them, a tracker
 * process and seeding peers. Each step feeds the next. A Tracker picks its port when constructed,
 * makeTorrent writes the announce URL into the torrent, Tracker::start takes the hashes from
 * announcedHashes as its whitelist, and a Seeder counts as started only once a tracker has
 * answered its announce. Both start calls block until ready or timed out, and both destructors
 * stop what is still running.
 */
#include "support/swarm.h"

#include "tools/publish/torrentmaker.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <csignal>
#include <fstream>
#include <iterator>

namespace lt = libtorrent;

namespace testsupport {

namespace {

QString hex(const lt::sha1_hash &hash)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(hash.data()), int(hash.size())).toHex());
}

// A port that is free for both TCP and UDP on 127.0.0.1 right now.
int freeLoopbackPort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            continue;
        QUdpSocket udp;
        // The TCP server still holds the number while UDP tries the same one; both let go of it on
        // return.
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort()))
            return tcp.serverPort();
    }
    return 0;
}

} // namespace

// Sizes such as 700 bytes or 300 KiB plus 123 are no multiple of 1 KiB, so those files end inside
// a piece whatever piece size in KiB a test picks. The total is 2,488,196 bytes.
QList<PayloadFile> smallGame()
{
    return {{"readme.txt", 700},
            {"bin/game.exe", 300 * 1024 + 123},
            {"data/maps/a/level1.pak", 2 * 1024 * 1024 + 77},
            {"data/maps/b/level2.pak", 65 * 1024},
            {"data/sounds/click.wav", 16 * 1024}};
}

bool makePayload(const QString &root, const QList<PayloadFile> &files)
{
    for (const PayloadFile &entry : files) {
        const QString path = root + QLatin1Char('/') + entry.path;
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // Seeded from path and size, so the same list gives the same bytes again within a run, and
        // a second payload can serve as the expected copy of the first.
        QRandomGenerator random(qHash(entry.path) ^ quint32(entry.size));
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        qint64 left = entry.size;
        while (left > 0) {
            const int n = int(qMin<qint64>(left, chunk.size()));
            // Rounded up to whole 32-bit words: 307,323 bytes need 76,831 words, which fill
            // 307,324 bytes. The extra bytes stay inside the chunk, because its size is a multiple
            // of 4, and are not written to the file.
            random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), (n + 3) / 4);
            if (file.write(chunk.constData(), n) != n)
                return false;
            left -= n;
        }
    }
    return true;
}

// Returns an empty string when every file under expectedRoot has an equal twin, otherwise the
// first difference found. It looks one way only: files that exist only under actualRoot go
// unreported, and an expectedRoot without files matches anything. Call it with the roots swapped
// as well to find extra files.
QString compareTrees(const QString &expectedRoot, const QString &actualRoot)
{
    QDirIterator it(expectedRoot, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString expectedPath = it.next();
        const QString relative = QDir(expectedRoot).relativeFilePath(expectedPath);
        QFile expected(expectedPath);
        QFile actual(actualRoot + QLatin1Char('/') + relative);
        if (!actual.open(QIODevice::ReadOnly))
            return QStringLiteral("missing ") + relative;
        if (!expected.open(QIODevice::ReadOnly) || expected.size() != actual.size())
            return QStringLiteral("differs ") + relative;
        // The sizes are equal here, so both files are read in step and end together.
        while (!expected.atEnd()) {
            if (expected.read(1 << 20) != actual.read(1 << 20))
                return QStringLiteral("differs ") + relative;
        }
    }
    return QString();
}

bool copyTree(const QString &source, const QString &target)
{
    // Only files are visited, so empty folders are not carried over. After a failure the files
    // copied so far stay in the target.
    QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString to = target + QLatin1Char('/') + QDir(source).relativeFilePath(from);
        if (!QDir().mkpath(QFileInfo(to).absolutePath()))
            return false;
        // QFile::copy refuses to overwrite, so an older file has to go first.
        QFile::remove(to);
        if (!QFile::copy(from, to))
            return false;
    }
    return true;
}

bool damageTree(const QString &root)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Rewritten in place, never truncated: a seeder may have the file
        // mapped, and a mapping past the end of a file is a SIGBUS.
        QFile file(it.next());
        if (!file.open(QIODevice::ReadWrite))
            return false;
        QByteArray bytes = file.readAll();
        // Inverting all bits changes every byte, 0x41 to 0xBE for instance, and keeps the size. A
        // second call restores the content.
        for (char &byte : bytes)
            byte = char(~byte);
        if (!file.seek(0) || file.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

namespace {

// Bytes of a v1-only torrent of payloadRoot; throws what libtorrent throws.
std::vector<char> v1OnlyTorrent(const QString &payloadRoot, const QString &trackerUrl,
                                int pieceSize, const QString &webSeedUrl)
{
    const QFileInfo root(payloadRoot);
    lt::file_storage storage;
    lt::add_files(storage, root.absoluteFilePath().toStdString());
    lt::create_torrent creator(storage, pieceSize, lt::create_torrent::v1_only);
    creator.add_tracker(trackerUrl.toStdString());
    if (!webSeedUrl.isEmpty())
        creator.add_url_seed(webSeedUrl.toStdString());
    // The entries in storage begin with the root folder's name, such as linux/readme.txt for a
    // payload in /tmp/x/linux, so hashing has to start from the parent, /tmp/x. It must come
    // before generate(), which writes the hashes out.
    lt::set_piece_hashes(creator, root.absolutePath().toStdString());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), creator.generate());
    return bytes;
}

} // namespace

QStringList announcedHashes(const QList<TorrentFile> &torrents)
{
    QStringList hashes;
    for (const TorrentFile &torrent : torrents)
        hashes += torrent.announcedHashes;
    return hashes;
}

// Makes the torrent by one of two routes, writes it to torrentPath and fills the result from the
// finished bytes. On failure infoHash is left empty, and that is what a caller should test.
// payloadRoot must not end in a slash: Qt would then give an empty folder name and the folder
// itself as its parent.
TorrentFile makeTorrent(const QString &payloadRoot, const QString &torrentPath,
                        const QString &trackerUrl, int pieceSize, const QString &webSeedUrl,
                        TorrentFormat format)
{
    TorrentFile result;
    try {
        std::vector<char> bytes;
        if (format == TorrentFormat::V1Only) {
            bytes = v1OnlyTorrent(payloadRoot, trackerUrl, pieceSize, webSeedUrl);
        } else {
            // The size is handed on in whole KiB, 65536 becoming 64, so a remainder would be lost
            // in the division.
            if (pieceSize % 1024 != 0) {
                qWarning() << "makeTorrent: the publisher takes piece sizes in KiB, not"
                           << pieceSize;
                return result;
            }
            // The publisher makes the torrent of <game dir>/<platform>, named
            // after the platform: the payload's folder and its parent.
            const QFileInfo root(payloadRoot);
            publish::TorrentOptions options;
            options.gameDir = root.absolutePath();
            options.platform = root.fileName();
            options.trackers = QStringList{trackerUrl};
            if (!webSeedUrl.isEmpty())
                options.webSeeds = QStringList{webSeedUrl};
            options.pieceSizeKiB = pieceSize / 1024;
            QByteArray built;
            publish::TorrentSummary summary;
            if (const QString reason = publish::buildTorrent(options, {}, &built, &summary);
                !reason.isEmpty()) {
                qWarning() << "makeTorrent:" << reason;
                return result;
            }
            bytes.assign(built.begin(), built.end());
        }
        // The torrent appears under its final name only on commit(), so a failed write leaves no
        // partial file there.
        QSaveFile out(torrentPath);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !out.commit())
            return result;

        // Parsed back from the bytes just written, so name, sizes and hashes are those a client
        // will see, whichever route made them.
        const lt::torrent_info info(
            lt::span<const char>(bytes.data(), std::ptrdiff_t(bytes.size())), lt::from_span);
        result.path = torrentPath;
        result.name = QString::fromStdString(info.name());
        // A hybrid torrent yields two hashes here, the v1 one and the v2 one cut to 20 bytes. It
        // is announced under both, so the tracker's whitelist needs both.
        info.info_hashes().for_each([&result](const lt::sha1_hash &hash, lt::protocol_version) {
            result.announcedHashes.append(hex(hash));
        });
        const lt::file_storage &files = info.files();
        for (const lt::file_index_t index : files.file_range()) {
            // Padding only aligns files to piece boundaries and never reaches the disk, so it does
            // not count towards the payload.
            if (!files.pad_file_at(index))
                result.totalSize += files.file_size(index);
        }
        result.pieceSize = info.piece_length();
        result.pieceCount = info.num_pieces();
        result.infoHash = hex(info.info_hashes().v1);
    } catch (const std::exception &e) {
        qWarning() << "makeTorrent" << e.what();
        // An exception can come after other fields were filled; the empty hash still marks the
        // result as failed.
        result.infoHash.clear();
    }
    return result;
}

// The port is chosen once and kept for the object's life. The announce URL is therefore known
// before start(), when the torrents are made, and still holds after a restart.
Tracker::Tracker()
    : trackerPort(freeLoopbackPort())
{
}

Tracker::~Tracker()
{
    stop();
    if (!directory.isEmpty())
        QDir(directory).removeRecursively();
}

QString Tracker::announceUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/announce").arg(trackerPort);
}

bool Tracker::start(const QStringList &infoHashes, QString *error, int timeoutMs)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (trackerPort == 0)
        return fail(QStringLiteral("no free loopback port"));

    // opentracker chroots into its directory and reads the whitelist from
    // there after dropping to "nobody", so both must be readable by everyone.
    // A tracker started again begins with an empty memory, as opentracker does.
    stop();
    if (!directory.isEmpty())
        QDir(directory).removeRecursively();
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velto-tracker-XXXXXX"));
    // The local object goes out of scope while opentracker still uses the folder. Its path is kept
    // in directory, and the next start() or the destructor removes it.
    dir.setAutoRemove(false);
    directory = dir.path();
    // QTemporaryDir creates the folder for its owner alone.
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                         QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                         QFileDevice::ExeGroup);
    QFile list(directory + QStringLiteral("/whitelist"));
    if (!list.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write the whitelist"));
    for (const QString &hash : infoHashes)
        list.write(hash.toLower().toLatin1() + '\n');
    // Closing flushes the list to disk before the tracker is launched to read it.
    list.close();
    list.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                        QFileDevice::ReadGroup);

    const QString port = QString::number(trackerPort);
    // Puts error output into the same stream, so that the message for an early exit below can
    // quote it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("opentracker"),
                  {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port,
                   QStringLiteral("-P"), port, QStringLiteral("-d"), directory,
                   QStringLiteral("-w"), QStringLiteral("whitelist")});
    if (!process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("opentracker did not start: ") + process.errorString());

    // The time starts afresh here, so launch and wait together can take up to twice timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (process.state() != QProcess::Running)
            return fail(QStringLiteral("opentracker exited: ") +
                        QString::fromLocal8Bit(process.readAll()));
        // A running process may not be listening yet; only an accepted connection shows that it
        // is.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(trackerPort));
        if (probe.waitForConnected(100))
            return true;
        // Besides pausing between probes, this lets QProcess notice an exit without an event loop,
        // which the state check above relies on.
        process.waitForFinished(50); // returns early only if it died
    }
    stop();
    return fail(QStringLiteral("opentracker did not accept connections"));
}

// Has a running tracker read the whitelist file again, without losing the peers it knows. A file
// the test has rewritten may lack the read permission for others, so it is set again first. True
// means that the signal was sent, not that the new list is already in force.
bool Tracker::reloadWhitelist()
{
    if (process.state() != QProcess::Running)
        return false;
    QFile::setPermissions(whitelistFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadOther | QFileDevice::ReadGroup);
    return ::kill(pid_t(process.processId()), SIGHUP) == 0;
}

// Asks politely first and kills after 5 seconds, so it can block for about 10 seconds at worst.
// The folder stays, for start() or the destructor to remove.
void Tracker::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Session and handle live from startPeer to stop(); the other fields outlast stop() so that
// restart() can repeat the start. A port of 0 lets the system choose, and a successful start
// replaces it with the port in use.
struct Seeder::Private
{
    std::unique_ptr<lt::session> session;
    lt::torrent_handle handle;
    // What the last start was given, for a restart.
    QString torrentPath;
    QString savePath;
    bool complete = true;
    int port = 0;
    bool callsOut = true;
};

Seeder::Seeder()
    : d(std::make_unique<Private>())
{
}

Seeder::~Seeder()
{
    stop();
}

bool Seeder::start(const QString &torrentPath, const QString &savePath, QString *error,
                   int timeoutMs)
{
    d->port = 0;
    d->callsOut = true;
    return startPeer(torrentPath, savePath, true, error, timeoutMs);
}

bool Seeder::startPartial(const QString &torrentPath, const QString &savePath, QString *error,
                          int timeoutMs)
{
    d->port = 0;
    d->callsOut = true;
    return startPeer(torrentPath, savePath, false, error, timeoutMs);
}

// Common path of start, startPartial and restart, which set port and callsOut beforehand. It
// returns true only when the payload has been checked and the tracker has replied; otherwise the
// session is torn down again and error gets the reason.
bool Seeder::startPeer(const QString &torrentPath, const QString &savePath, bool complete,
                       QString *error, int timeoutMs)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    d->torrentPath = torrentPath;
    d->savePath = savePath;
    d->complete = complete;
    try {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(d->port));
        // With these four off, peers are not found by DHT or local discovery and no router is
        // asked to map ports; the tracker is what brings peers together.
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        // With callsOut false this peer only accepts connections, so the other side has to make
        // the first move.
        pack.set_bool(lt::settings_pack::enable_outgoing_tcp, d->callsOut);
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, d->callsOut);
        // The wait below lives on these: status brings the finished and state alerts, tracker the
        // replies and errors.
        pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error |
                                                        lt::alert_category::status |
                                                        lt::alert_category::tracker);
        // Closing a session waits for the tracker's answer to the stopped announce; one second
        // keeps stop() short even when the tracker is gone.
        pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
        // As the publisher's seeder: a killed peer's uTP connection is
        // dropped after 10 s of silence, not kept for a minute, and uTP's
        // window shrinks and regrows as gently after a loss.
        pack.set_int(lt::settings_pack::peer_timeout, 10);
        pack.set_int(lt::settings_pack::utp_gain_factor, 12000);
        pack.set_int(lt::settings_pack::utp_loss_multiplier, 80);
        d->session = std::make_unique<lt::session>(lt::session_params(std::move(pack)));

        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(torrentPath.toStdString());
        params.save_path = savePath.toStdString();
        // Otherwise the torrent could start paused or wait for the session's queue to let it run.
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        d->handle = d->session->add_torrent(std::move(params));
    } catch (const std::exception &e) {
        stop();
        return fail(QString::fromStdString(e.what()));
    }

    // Seeding first, then the announce that registers this peer: a
    // downloader that announces after start() returned is sure to hear of it.
    bool seeding = false;
    bool announced = false;
    QString lastError = QStringLiteral("timed out");
    const QDeadlineTimer deadline(timeoutMs);
    while (!(seeding && announced) && !deadline.hasExpired()) {
        // At least 1 ms, since the deadline can pass between the loop's test and this call and
        // leave 0.
        d->session->wait_for_alert(lt::milliseconds(qMax<qint64>(1, deadline.remainingTime())));
        std::vector<lt::alert *> alerts;
        // The alerts belong to the session and are valid only until the next pop_alerts, so their
        // texts are copied out within this round.
        d->session->pop_alerts(&alerts);
        for (const lt::alert *alert : alerts) {
            if (lt::alert_cast<lt::torrent_finished_alert>(alert) ||
                (lt::alert_cast<lt::state_changed_alert>(alert) &&
                 lt::alert_cast<lt::state_changed_alert>(alert)->state ==
                     lt::torrent_status::seeding))
                seeding = true;
            else if (lt::alert_cast<lt::tracker_reply_alert>(alert))
                announced = true;
            else if (const auto *failed = lt::alert_cast<lt::tracker_error_alert>(alert))
                lastError = QString::fromStdString(failed->message());
            else if (alert->category() & lt::alert_category::error)
                lastError = QString::fromStdString(alert->message());
        }
        // Asks for the state directly as well, so readiness does not hang on having seen one
        // particular alert. Errors do not end the wait: a failed announce may be retried, and the
        // last message is used only if time runs out.
        const lt::torrent_status status = d->handle.status({});
        if (!seeding && status.is_seeding)
            seeding = true;
        if (!complete && status.state == lt::torrent_status::downloading)
            seeding = true; // checked, and as ready as it will get
    }
    if (!(seeding && announced)) {
        stop();
        return fail(QStringLiteral("seeder not ready: ") + lastError);
    }
    // Remembered so that restart() listens on the same port and peers that know the address find
    // it again.
    d->port = d->session->listen_port();
    return true;
}

// Needs an earlier start, whose paths and kind it reuses. The old session must be gone first,
// because the new one binds the same port.
bool Seeder::restart(bool callsOut, QString *error, int timeoutMs)
{
    stop();
    d->callsOut = callsOut;
    return startPeer(d->torrentPath, d->savePath, d->complete, error, timeoutMs);
}

// Index -1 means all trackers, and the flag overrides the minimum interval a tracker has asked
// for. It does not wait for the reply, and after stop() it does nothing.
void Seeder::reannounce()
{
    if (d->handle.is_valid())
        d->handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
}

void Seeder::stop()
{
    // The handle refers into the session, so it is dropped first. Destroying the session blocks
    // until it has shut down.
    d->handle = lt::torrent_handle();
    d->session.reset();
}

// Applies to the running session only: without one it does nothing, and a restart begins with no
// limit again. In libtorrent 0 means unlimited.
void Seeder::setUploadLimit(int bytesPerSecond)
{
    if (!d->session)
        return;
    // Peers on this machine are exempt from rate limits unless they are put
    // in the global class as well.
    lt::ip_filter classes;
    // The filter maps address ranges to a bit mask in which bit n stands for peer class n. The two
    // rules below span all IPv4 and all IPv6 addresses.
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    classes.add_rule(lt::make_address("::"),
                     lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    d->session->set_peer_class_filter(classes);
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    d->session->apply_settings(std::move(pack));
}

// The Seeder keeps ownership. The pointer is null while stopped, and stop() or a restart makes an
// older one invalid.
lt::session *Seeder::nativeSession() const
{
    return d->session.get();
}

// The live port, 0 while stopped, unlike the stored one that restart() goes by.
int Seeder::port() const
{
    return d->session ? d->session->listen_port() : 0;
}

// Counts payload bytes without protocol overhead, and only those of the current session: a restart
// begins at 0, so read it before stop().
std::int64_t Seeder::uploadedPayload() const
{
    if (!d->handle.is_valid())
        return 0;
    return d->handle.status({}).total_payload_upload;
}

} // namespace testsupport
