// Synchronisation under faults: disks that fill up or refuse writes, swarms
// that deliver nothing or damaged data, game files that grew. Real tracker,
// real peers, a real HTTP server as the web seed, real mounts in a mount
// namespace of the test's own.
#include "app/launchercontext.h"
#include "settings/fsfixture.h"
#include "support/catalogueprobe.h"
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <csignal>
#include <memory>

#include <sys/resource.h>

namespace lt = libtorrent;
using testsupport::HttpFixture;
using testsupport::LogCapture;
using namespace fsfixture;

namespace {

constexpr int syncTimeout = 60000;

enum class Fault {
    DiskTooSmall,    // the game cannot fit from the start
    DiskFillsUp,     // the bytes fit, the pages they fill do not
    ReadOnlyDisk,    // the data directory's file system refuses every write
    FileIsDirectory, // a game file that cannot be opened
    FileTooLarge,    // a game file larger than the data directory takes
};

enum class Swarm {
    TrackerRefuses,
    TrackerUnreachable,
    NobodySeeds,
    PeerLacksTheSameData,
};

// The sources of a swarm whose data arrives damaged.
enum class Damaged {
    PeerBesideHonestSeeder,    // a seeder whose files were damaged after its check
    WebSeedBesideHonestSeeder, // a web seed serving damaged files
    PeerAlone,
};

} // namespace
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Swarm)
Q_DECLARE_METATYPE(Damaged)

namespace {

lt::torrent_status onlyTorrent(TorrentClient &client)
{
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    if (handles.size() != 1)
        return lt::torrent_status();
    return handles.front().status();
}

// The report's lines of the one torrent's block that start with the label.
QStringList reportLines(TorrentClient &client, const QString &label)
{
    QStringList found;
    const QStringList lines = client.getDebug().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(label))
            found << line.mid(label.size());
    }
    return found;
}

// Slow enough that the launcher asks the damaged source for data too before
// the honest seeder has sent the whole game.
constexpr int honestRate = 512 * 1024;

} // namespace

class TestSyncFaults : public QObject
{
    Q_OBJECT

public:
    static void initMain()
    {
        // Single-threaded still: the mounts of this process stay its own.
        enterPrivateMountNamespace();
    }

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void storageFailure_data();
    void storageFailure();
    void stalledSwarm_data();
    void stalledSwarm();
    void damagedSource_data();
    void damagedSource();
    void overlongFiles_data();
    void overlongFiles();

private:
    QString freshDirectory();
    bool open(TorrentClient &client) { return client.openSession(); }

    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    QList<testsupport::PayloadFile> payloadFiles;
    testsupport::TorrentFile torrent;     // seeded
    testsupport::TorrentFile orphan;      // known to the tracker, seeded by nobody
    testsupport::TorrentFile unlisted;    // the tracker refuses it
    testsupport::TorrentFile deadTracker; // its tracker never answers
    // A game of its own, one swarm per kind of damaged source: nobody else
    // seeds them.
    QString cleanRoot;
    QHash<Damaged, testsupport::TorrentFile> damagedSwarms;
    std::unique_ptr<HttpFixture> webServer;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    int directoryCount = 0;
    // Every storage and swarm state these faults bring on must speak German.
    testsupport::CatalogueProbe catalogue;
};

void TestSyncFaults::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("SyncFaultTest"));

    payloadRoot = sandbox->path() + "/seed/game";
    payloadFiles = {{"readme.txt", 700},
                    {"bin/game.exe", 300 * 1024 + 123},
                    {"data/maps/a/level1.pak", 2 * 1024 * 1024 + 77},
                    {"data/maps/b/level2.pak", 65 * 1024 + 3},
                    {"data/sounds/click.wav", 16 * 1024 + 5}};
    // Small files, each filling a page of its own on a disk that counts pages.
    for (int i = 0; i < 16; ++i)
        payloadFiles.append({QStringLiteral("data/text/line%1.txt").arg(i), 100 + i});
    QVERIFY(testsupport::makePayload(payloadRoot, payloadFiles));

    tracker = std::make_unique<testsupport::Tracker>();
    // The piece size sets the info-hash: one payload, four swarms.
    torrent = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/game.torrent",
                                       tracker->announceUrl(), 16 * 1024);
    orphan = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/orphan.torrent",
                                      tracker->announceUrl(), 32 * 1024);
    unlisted = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/unlisted.torrent",
                                        tracker->announceUrl(), 64 * 1024);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString deadUrl = QStringLiteral("http://127.0.0.1:%1/announce").arg(closed.serverPort());
    closed.close();
    deadTracker = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/dead.torrent", deadUrl,
                                           128 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty() && !orphan.infoHash.isEmpty() &&
            !unlisted.infoHash.isEmpty() && !deadTracker.infoHash.isEmpty());
    QCOMPARE(
        QSet<QString>({torrent.infoHash, orphan.infoHash, unlisted.infoHash, deadTracker.infoHash})
            .size(),
        4);

    // The same files and one more: info-hashes no other swarm has.
    cleanRoot = sandbox->path() + "/clean/game";
    QVERIFY(testsupport::makePayload(
        cleanRoot, testsupport::smallGame() +
                       QList<testsupport::PayloadFile>{{"data/sounds/damaged.wav", 40 * 1024}}));
    const QString webRoot = sandbox->path() + "/web";
    QVERIFY(testsupport::copyTree(cleanRoot, webRoot + "/game"));
    QVERIFY(testsupport::damageTree(webRoot));
    webServer = std::make_unique<HttpFixture>();
    QVERIFY(webServer->listen());
    webServer->setHandler([webRoot](const HttpFixture::Request &request) {
        return HttpFixture::webSeedFile(webRoot, request);
    });
    // Pieces of several blocks where a peer sends beside another, so that
    // pieces are shared before parole gives a suspect whole pieces of its own.
    damagedSwarms[Damaged::PeerBesideHonestSeeder] = testsupport::makeTorrent(
        cleanRoot, sandbox->path() + "/damaged-peer.torrent", tracker->announceUrl(), 64 * 1024);
    damagedSwarms[Damaged::WebSeedBesideHonestSeeder] = testsupport::makeTorrent(
        cleanRoot, sandbox->path() + "/damaged-web-seed.torrent", tracker->announceUrl(), 32 * 1024,
        webServer->url(QStringLiteral("/web/")));
    damagedSwarms[Damaged::PeerAlone] = testsupport::makeTorrent(
        cleanRoot, sandbox->path() + "/damaged-alone.torrent", tracker->announceUrl(), 16 * 1024);
    QStringList whitelist = testsupport::announcedHashes({torrent, orphan});
    for (const testsupport::TorrentFile &made : std::as_const(damagedSwarms)) {
        QVERIFY(!made.infoHash.isEmpty());
        whitelist << made.announcedHashes;
    }

    QString error;
    QVERIFY2(tracker->start(whitelist, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    QVERIFY2(seeder->start(torrent.path, sandbox->path() + "/seed", &error), qPrintable(error));
}

// The largest file this process may write: the limit of a file system that
// cannot hold large files, for one test. Writes beyond it fail as "File too
// large" instead of ending the process.
static void limitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, bytes == RLIM_INFINITY ? SIG_DFL : SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

void TestSyncFaults::cleanup()
{
    limitFileSize(RLIM_INFINITY);
    unmountAll();
    QSettings().clear();
    VELTO_VERIFY_CATALOGUE(catalogue);
}

void TestSyncFaults::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
    webServer.reset();
    unmountAll();
}

QString TestSyncFaults::freshDirectory()
{
    const QString path = sandbox->path() + QStringLiteral("/dest%1").arg(++directoryCount);
    QDir().mkpath(path);
    return path;
}

void TestSyncFaults::storageFailure_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("cause"); // in the status line
    QTest::addColumn<QString>("file");  // named there too, relative to the data directory
    // What the player is told to do, for a cause that waiting cannot clear;
    // such a cause is not retried. Empty: retried until it goes away.
    QTest::addColumn<QString>("advice");

    QTest::newRow("disk-too-small") << Fault::DiskTooSmall << "Not enough free space in"
                                    << ""
                                    << "";
    QTest::newRow("disk-fills-up") << Fault::DiskFillsUp << "No space left on device"
                                   << "game/"
                                   << "";
    QTest::newRow("read-only-file-system") << Fault::ReadOnlyDisk << "Read-only file system"
                                           << "game/"
                                           << "";
    // A folder of the player's where a game file goes: not removed.
    QTest::newRow("file-cannot-be-opened") << Fault::FileIsDirectory << "Is a directory"
                                           << "game/data/maps/a/level1.pak"
                                           << "then choose \"Verify game files\" in the settings.";
    QTest::newRow("file-too-large") << Fault::FileTooLarge << "File too large"
                                    << "game/data/maps/a/level1.pak"
                                    << "choose another game directory in the settings.";
}

void TestSyncFaults::storageFailure()
{
    QFETCH(Fault, fault);
    QFETCH(QString, cause);
    QFETCH(QString, file);
    QFETCH(QString, advice);
    if (fault != Fault::FileIsDirectory && fault != Fault::FileTooLarge && !mountsAvailable())
        QSKIP("needs root and a private mount namespace for a small file system");

    const QString destination = freshDirectory();
    switch (fault) {
    case Fault::DiskTooSmall:
        QVERIFY(mountTmpfs(destination, "1m"));
        break;
    case Fault::DiskFillsUp: {
        // Room for every byte, so the check before downloading passes, but not
        // for the partly filled last page of every file.
        qint64 bytes = 0;
        qint64 pagesNeeded = 0;
        for (const testsupport::PayloadFile &entry : std::as_const(payloadFiles)) {
            bytes += entry.size;
            pagesNeeded += (entry.size + 4095) / 4096;
        }
        const qint64 pages = (bytes + 4095) / 4096;
        QVERIFY(pages < pagesNeeded);
        QVERIFY(mountTmpfs(destination, QByteArray::number(pages * 4) + "k"));
        break;
    }
    case Fault::ReadOnlyDisk:
        // The game's folders are there, so that creating the first file is
        // what fails, not a directory on the way.
        QVERIFY(mountTmpfs(destination, "64m"));
        for (const testsupport::PayloadFile &entry : std::as_const(payloadFiles))
            QVERIFY(QDir().mkpath(QFileInfo(destination + "/game/" + entry.path).absolutePath()));
        QVERIFY(remountTmpfs(destination, "ro"));
        break;
    case Fault::FileIsDirectory:
        writeFile(destination + "/game/data/maps/a/level1.pak/mine.txt", "mine\n");
        break;
    case Fault::FileTooLarge:
        limitFileSize(1024 * 1024);
        break;
    }

    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QStringList messages;
    connect(&client, &TorrentClient::message, this,
            [&messages](const QString &text) { messages << text; });
    QSignalSpy failures(&client, &TorrentClient::error);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination + "/"));

    // Told: once, with the cause and the file on the status line, in the
    // report and in the log.
    QVERIFY(failures.wait(30000));
    const QString told = messages.last();
    QVERIFY2(told.contains(cause), qPrintable(told));
    QVERIFY2(told.endsWith(advice), qPrintable(told));
    if (file.isEmpty())
        QVERIFY2(told.contains(destination), qPrintable(told));
    else
        QVERIFY2(told.contains(destination + "/" + file), qPrintable(told));
    const QStringList errorLine = reportLines(client, QStringLiteral("Error:"));
    QCOMPARE(errorLine.size(), 1);
    QVERIFY2(errorLine.first().contains(cause), qPrintable(errorLine.first()));
    const QStringList logged =
        log.lines(QStringLiteral("critical")) + log.lines(QStringLiteral("warning"));
    QVERIFY2(!logged.filter(cause.section(' ', 0, 2)).isEmpty() ||
                 !logged.filter(QStringLiteral("not enough free space")).isEmpty(),
             qPrintable(logged.join('\n')));
    if (fault == Fault::DiskTooSmall) {
        // Held before anything was written: the disk is not filled to the brim.
        QCOMPARE(regularBytes(destination), qint64(0));
    }

    // The cause stays for a while: retried unless waiting cannot clear it,
    // still said, never told again.
    QTest::qWait(5000);
    QCOMPARE(failures.size(), 1);
    QVERIFY2(messages.last().contains(cause), qPrintable(messages.last()));
    QCOMPARE(success.size(), 0);
    if (!advice.isEmpty()) {
        QVERIFY2(
            log.lines().filter(QStringLiteral("StorageRecovery::tick() trying again")).isEmpty() &&
                log.lines().filter(QStringLiteral("restarting the torrent")).isEmpty(),
            qPrintable(log.lines().join('\n')));
    }

    // The player makes room or fixes the drive; the running client goes on,
    // or, for a cause it does not retry, once the player has the game files
    // verified.
    switch (fault) {
    case Fault::DiskTooSmall:
    case Fault::DiskFillsUp:
        QVERIFY(remountTmpfs(destination, "size=64m"));
        break;
    case Fault::ReadOnlyDisk:
        QVERIFY(remountTmpfs(destination, "rw"));
        break;
    case Fault::FileIsDirectory:
        QVERIFY(QDir(destination + "/game/data/maps/a/level1.pak").removeRecursively());
        break;
    case Fault::FileTooLarge:
        limitFileSize(RLIM_INFINITY);
        break;
    }
    if (!advice.isEmpty())
        client.verifyFiles();
    // Within the longest back-off and a restart of the torrent after it: once
    // an error stopped the check, libtorrent takes that long to call its peers
    // (seen up to 85 s on a loaded machine).
    QVERIFY(success.wait(150000));
    QCOMPARE(failures.size(), 1);
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + "/game"), QString());
    QCOMPARE(reportLines(client, QStringLiteral("Error:")), QStringList{QString()});
    QVERIFY(!(onlyTorrent(client).flags & lt::torrent_flags::upload_mode));
}

void TestSyncFaults::stalledSwarm_data()
{
    QTest::addColumn<Swarm>("swarm");
    QTest::addColumn<QString>("reason"); // the status line's first line starts so
    QTest::addColumn<QString>("answer"); // the report's tracker answer starts so
    QTest::addColumn<int>("peers");      // known at least, in the report

    QTest::newRow("tracker-refuses")
        << Swarm::TrackerRefuses << "Syncing game: the game's server refused the download ("
        << "refused: " << 0;
    QTest::newRow("tracker-unreachable")
        << Swarm::TrackerUnreachable << "Syncing game: the game's servers cannot be reached ("
        << "unreachable: " << 0;
    QTest::newRow("nobody-seeds") << Swarm::NobodySeeds
                                  << "Syncing game: no download source is online, still trying"
                                  << "answered, 0 seeds, 1 downloading" << 0;
    QTest::newRow("peer-lacks-the-same-data")
        << Swarm::PeerLacksTheSameData
        << "Syncing game: no download source has the missing data yet, still trying"
        << "answered, 0 seeds, 2 downloading" << 1;
}

void TestSyncFaults::stalledSwarm()
{
    QFETCH(Swarm, swarm);
    QFETCH(QString, reason);
    QFETCH(QString, answer);
    QFETCH(int, peers);

    const testsupport::TorrentFile &chosen = swarm == Swarm::TrackerRefuses       ? unlisted
                                             : swarm == Swarm::TrackerUnreachable ? deadTracker
                                                                                  : orphan;
    const QString destination = freshDirectory();
    std::unique_ptr<testsupport::Seeder> partialPeer;
    if (swarm == Swarm::PeerLacksTheSameData) {
        // Both have all but one file: neither can give the other anything.
        QVERIFY(testsupport::copyTree(payloadRoot, destination + "/game"));
        QVERIFY(QFile::remove(destination + "/game/data/maps/b/level2.pak"));
        const QString peerData = freshDirectory();
        QVERIFY(testsupport::copyTree(destination + "/game", peerData + "/game"));
        partialPeer = std::make_unique<testsupport::Seeder>();
        QString error;
        QVERIFY2(partialPeer->startPartial(chosen.path, peerData, &error), qPrintable(error));
    }

    LogCapture log;
    TorrentClient client(launcherContext());
    client.internals().swarm.setStallLimit(3000);
    QVERIFY(open(client));
    QStringList messages;
    connect(&client, &TorrentClient::message, this,
            [&messages](const QString &text) { messages << text; });
    QVERIFY(client.openTorrent(chosen.path, destination + "/"));

    QTRY_VERIFY2_WITH_TIMEOUT(!messages.isEmpty() && messages.last().startsWith(reason),
                              qPrintable(messages.value(messages.size() - 1)), 30000);
    const QString said = messages.last();
    QVERIFY2(said.section('\n', 1).contains(QStringLiteral(" speed: ")), qPrintable(said));
    QVERIFY2(log.lines(QStringLiteral("warning")).join('\n').contains(reason.mid(14)),
             qPrintable(log.lines(QStringLiteral("warning")).join('\n')));

    const QStringList answers = reportLines(client, QStringLiteral("Tracker:"));
    QCOMPARE(answers.size(), 1);
    QVERIFY2(answers.first().startsWith(
                 QString::fromStdString(onlyTorrent(client).handle.trackers().front().url) + ' ' +
                 answer),
             qPrintable(answers.first()));
    QCOMPARE(reportLines(client, QStringLiteral("Peers:")).size(), 1);
    const QStringList known = reportLines(client, QStringLiteral("Peers known:"));
    QCOMPARE(known.size(), 1);
    QVERIFY2(known.first().toInt() >= peers, qPrintable(known.first()));

    // Still at it: not paused, nothing given up, still said.
    QTest::qWait(1500);
    const lt::torrent_status status = onlyTorrent(client);
    QVERIFY(!(status.flags & lt::torrent_flags::paused));
    QCOMPARE(int(status.state), int(lt::torrent_status::downloading));
    QVERIFY2(messages.last().startsWith(reason), qPrintable(messages.last()));
}

void TestSyncFaults::damagedSource_data()
{
    QTest::addColumn<Damaged>("damaged");
    QTest::addColumn<QString>("stall"); // the status line's start; empty: the download completes

    QTest::newRow("peer-beside-honest-seeder") << Damaged::PeerBesideHonestSeeder << QString();
    QTest::newRow("web-seed-beside-honest-seeder")
        << Damaged::WebSeedBesideHonestSeeder << QString();
    QTest::newRow("peer-alone")
        << Damaged::PeerAlone
        << "Syncing game: damaged data arrived and is fetched again, still trying";
}

void TestSyncFaults::damagedSource()
{
    QFETCH(Damaged, damaged);
    QFETCH(QString, stall);
    const testsupport::TorrentFile chosen = damagedSwarms.value(damaged);

    // Every source on 127.0.0.1, as the launcher itself: one address, several ports.
    QString error;
    testsupport::Seeder honest;
    if (damaged != Damaged::PeerAlone) {
        QVERIFY2(honest.start(chosen.path, QFileInfo(cleanRoot).path(), &error), qPrintable(error));
        honest.setUploadLimit(honestRate);
    }
    testsupport::Seeder peer;
    if (damaged != Damaged::WebSeedBesideHonestSeeder) {
        const QString data = freshDirectory();
        QVERIFY(testsupport::copyTree(cleanRoot, data + "/game"));
        QVERIFY2(peer.start(chosen.path, data, &error), qPrintable(error));
        // Checked as complete, it goes on sending what no longer matches.
        QVERIFY(testsupport::damageTree(data));
    }
    const QString destination = freshDirectory();

    LogCapture log;
    TorrentClient client(launcherContext());
    client.internals().swarm.setStallLimit(3000);
    QVERIFY(open(client));
    QStringList messages;
    connect(&client, &TorrentClient::message, this,
            [&messages](const QString &text) { messages << text; });
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(chosen.path, destination + "/"));

    if (stall.isEmpty()) {
        QVERIFY2(success.wait(syncTimeout), qPrintable(messages.value(messages.size() - 1)));
        QCOMPARE(testsupport::compareTrees(cleanRoot, destination + "/game"), QString());
        // Both were asked, though they share an address.
        if (damaged == Damaged::PeerBesideHonestSeeder)
            QVERIFY(peer.uploadedPayload() > 0);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(!messages.isEmpty() && messages.last().startsWith(stall),
                                  qPrintable(messages.value(messages.size() - 1)), 30000);
        QCOMPARE(success.size(), 0);
    }

    // The ban names the damaged source; the honest one on the same address
    // is not named at all.
    const QString source = damaged == Damaged::WebSeedBesideHonestSeeder
                               ? webServer->url(QStringLiteral("/web/"))
                               : QStringLiteral("127.0.0.1:%1").arg(peer.port());
    const QStringList warnings = log.lines(QStringLiteral("warning"));
    QVERIFY2(!warnings
                  .filter(QStringLiteral("TorrentClient::drainAlerts() banned \"%1\" for sending "
                                         "data that failed the hash check")
                              .arg(source))
                  .isEmpty(),
             qPrintable(warnings.join('\n')));
    if (damaged != Damaged::PeerAlone)
        QVERIFY2(warnings.filter(QStringLiteral(":%1\"").arg(honest.port())).isEmpty(),
                 qPrintable(warnings.join('\n')));
}

void TestSyncFaults::overlongFiles_data()
{
    QTest::addColumn<bool>("alsoMissing"); // another file must be fetched as well

    QTest::newRow("complete-game") << false;
    QTest::newRow("with-a-missing-file") << true;
}

void TestSyncFaults::overlongFiles()
{
    QFETCH(bool, alsoMissing);

    const QString destination = freshDirectory();
    const QString game = destination + "/game";
    QVERIFY(testsupport::copyTree(payloadRoot, game));
    const QString grown = game + "/data/maps/a/level1.pak";
    const qint64 size = QFileInfo(grown).size();
    {
        QFile file(grown);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(QByteArray(1000, 'x')), qint64(1000));
    }
    if (alsoMissing)
        QVERIFY(QFile::remove(game + "/readme.txt"));
    // Not next to the grown file: libtorrent sizes a file it opens for writing.
    // The player's own files beside the game, one of them in its folder.
    writeFile(game + "/saves/slot1.sav", QByteArray(5000, 's'));
    writeFile(destination + "/notes.txt", "mine\n");
    QVERIFY(QFile::link(game + "/saves/slot1.sav", game + "/saves/latest.sav"));
    const QMap<QString, QString> before = snapshot(game + "/saves");

    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    qint64 sizeAtSuccess = -1;
    connect(&client, &TorrentClient::success, this,
            [&] { sizeAtSuccess = QFileInfo(grown).size(); });
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination + "/"));
    QVERIFY(success.wait(syncTimeout));

    // Cut back before completion was reported, and said so.
    QCOMPARE(sizeAtSuccess, size);
    QCOMPARE(testsupport::compareTrees(payloadRoot, game), QString());
    QVERIFY2(log.contains(QStringLiteral(
                              "StorageRecovery::trimOverlongFiles() cut back \"%1\" from %2 to %3 "
                              "bytes")
                              .arg(grown)
                              .arg(size + 1000)
                              .arg(size)),
             qPrintable(log.lines().join('\n')));
    QCOMPARE(log.lines().filter(QStringLiteral("cut back")).size(), 1);
    // Nothing else touched.
    QCOMPARE(snapshot(game + "/saves"), before);
    QCOMPARE(QFileInfo(destination + "/notes.txt").size(), qint64(5));
}

QTEST_GUILESS_MAIN(TestSyncFaults)
#include "tst_syncfaults.moc"
