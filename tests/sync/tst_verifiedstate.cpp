// Starting from the record of verified game data: what is trusted, what is
// read again, what is fetched again, against a real loopback swarm.
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"
#include "sync/verifiedstate.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace lt = libtorrent;
using testsupport::LogCapture;

namespace {

constexpr int syncTimeout = 60000;
constexpr int pieceSize = 16 * 1024;

// Copies the modification and access times of one file to another, as
// `touch -r` does.
bool copyTimes(const QString &from, const QString &to)
{
    struct stat st;
    if (::stat(QFile::encodeName(from).constData(), &st) != 0)
        return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0) == 0;
}

bool flipByte(const QString &path, qint64 offset)
{
    QFile file(path);
    char byte = 0;
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || !file.getChar(&byte) ||
        !file.seek(offset))
        return false;
    return file.putChar(char(byte ^ 0x5a));
}

qint64 downloaded(TorrentClient &client)
{
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    return handles.size() == 1 ? handles.front().status().total_payload_download : -1;
}

// Runs the launcher's client in this program's own child process, so that it
// can be killed as a player's machine kills it: argv "download <torrent>
// <dir> <settings> [quit]". Loopback peers are rate limited like remote ones, so
// the download lasts long enough to be interrupted.
int childDownload(const QStringList &args)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, args.value(4));
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("RecordChild"));
    {
        QSettings user;
        UserSettings::downloadLimitEnabled.setValue(user, true);
        UserSettings::downloadLimitValue.setValue(user, 64);
    }
    TorrentClient client(launcherContext());
    if (!client.openSession())
        return 2;
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    client.nativeSession()->set_peer_class_filter(classes);
    QObject::connect(&client, &TorrentClient::progress, [&client] {
        const auto handles = client.nativeSession()->get_torrents();
        if (handles.size() == 1)
            std::printf("DONE %lld\n", static_cast<long long>(handles.front().status().total_done));
        std::fflush(stdout);
    });
    if (!client.openTorrent(args.value(2), args.value(3)))
        return 2;
    // Asked to quit: once the first record is written, as a player closes
    // the window.
    QTimer quit;
    QObject::connect(&quit, &QTimer::timeout, [&] {
        if (QFile::exists(VerifiedState::recordPath(args.value(2))))
            QCoreApplication::quit();
    });
    if (args.value(5) == QLatin1String("quit"))
        quit.start(200);
    return QCoreApplication::exec();
}

const QByteArray recordGameCfg("[global]\nname=Record\n");

// The files of a release, by path under the torrent's folder.
using Tree = QMap<QString, QByteArray>;

// The torrent of the folder `root` (its name is the torrent's), in memory:
// hybrid, or with v1 piece hashes only.
std::shared_ptr<const lt::torrent_info> torrentOf(const QString &root, bool hybrid)
{
    const QFileInfo folder(root);
    lt::file_storage storage;
    lt::add_files(storage, folder.absoluteFilePath().toStdString());
    lt::create_torrent creator(storage, pieceSize,
                               hybrid ? lt::create_flags_t{} : lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, folder.absolutePath().toStdString());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), creator.generate());
    return std::make_shared<const lt::torrent_info>(
        lt::span<const char>(bytes.data(), std::ptrdiff_t(bytes.size())), lt::from_span);
}

QByteArray bytesOf(int seed, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + i / 997) & 0xff);
    return bytes;
}

bool put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace

class TestVerifiedState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void startFromRecord_data();
    void startFromRecord();
    void unusableRecordMeansFullCheck_data();
    void unusableRecordMeansFullCheck();
    void fullCheckOnRequest_data();
    void fullCheckOnRequest();
    void verifyWhileChecking_data();
    void verifyWhileChecking();
    void recordFollowsRenamedData();
    void changedWhileDownloading();
    void readyOnlyWithEveryByteOnDisk();
    void interruptedDownloadResumes_data();
    void interruptedDownloadResumes();
    void trustAcrossReleases_data();
    void trustAcrossReleases();

private:
    // A copy of the payload in a fresh directory, verified once, so that its
    // record lies beside the torrent. Returns the directory ("" on failure).
    QString verifiedCopy();
    // Opens the torrent at dir in a new client and waits for completion;
    // reports the blocks read back to hash (one a piece) and the payload fetched.
    bool syncOnce(const QString &dir, qint64 *readBack, qint64 *fetched,
                  QStringList *messages = nullptr, bool verifyAfter = false);
    QString game(const QString &dir, const QString &file) const
    {
        return dir + torrent.name + QLatin1Char('/') + file;
    }

    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    QString record;
    testsupport::TorrentFile torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    int directoryCount = 0;
};

void TestVerifiedState::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("RecordTest"), recordGameCfg);

    // Files under one piece and over many, each file's pieces its own.
    payloadRoot = sandbox->path() + "/seed/game";
    QVERIFY(testsupport::makePayload(payloadRoot, testsupport::smallGame()));
    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/game.torrent",
                                       tracker->announceUrl(), pieceSize);
    QVERIFY(!torrent.infoHash.isEmpty());
    record = VerifiedState::recordPath(torrent.path);
    QCOMPARE(record, sandbox->path() + "/game.verified");
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    QVERIFY2(seeder->start(torrent.path, sandbox->path() + "/seed", &error), qPrintable(error));
}

void TestVerifiedState::init()
{
    QSettings().clear();
    testsupport::setUpPaths(sandbox->path() + "/root", recordGameCfg);
}

void TestVerifiedState::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
}

bool TestVerifiedState::syncOnce(const QString &dir, qint64 *readBack, qint64 *fetched,
                                 QStringList *messages, bool verifyAfter)
{
    TorrentClient client(launcherContext());
    if (!client.openSession())
        return false;
    QStringList told;
    QObject::connect(&client, &TorrentClient::message, &client,
                     [&told](const QString &text) { told << text; });
    QSignalSpy success(&client, &TorrentClient::success);
    if (!client.openTorrent(torrent.path, dir) || !success.wait(syncTimeout))
        return false;
    if (verifyAfter) {
        client.verifyFiles();
        if (!success.wait(syncTimeout))
            return false;
    }
    // The log timer refreshes the counters every half second.
    const int readBackIndex = lt::find_metric_idx("disk.num_read_back");
    client.internals().counters = {};
    if (!QTest::qWaitFor([&] { return !client.internals().counters.values.empty(); }, 5000))
        return false;
    // The launcher's own check reads what libtorrent would have read back.
    *readBack = client.internals().counter(readBackIndex) + client.internals().checkedPieces;
    *fetched = downloaded(client);
    if (messages)
        *messages = told;
    return true;
}

QString TestVerifiedState::verifiedCopy()
{
    const QString dir = sandbox->path() + QStringLiteral("/dest%1/").arg(++directoryCount);
    QFile::remove(record);
    qint64 readBack = 0;
    qint64 fetched = 0;
    if (!testsupport::copyTree(payloadRoot, dir + torrent.name) ||
        !syncOnce(dir, &readBack, &fetched) ||
        !QTest::qWaitFor([this] { return QFile::exists(record); }, 5000)) {
        qWarning("no record of %s", qPrintable(dir));
        return QString();
    }
    return dir;
}

void TestVerifiedState::startFromRecord_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("fetchesPieces"); // else: reads it again, fetches nothing

    QTest::newRow("nothing") << "none"
                             << "" << false;
    QTest::newRow("byte flipped, mtime restored")
        << "flip"
        << "bin/game.exe" << true; // only the change time tells
    QTest::newRow("replaced by an equal copy") << "replace"
                                               << "bin/game.exe" << false;
    QTest::newRow("cut short") << "truncate"
                               << "data/maps/a/level1.pak" << true;
    QTest::newRow("deleted") << "delete"
                             << "data/sounds/click.wav" << true;
}

void TestVerifiedState::startFromRecord()
{
    QFETCH(QString, change);
    QFETCH(QString, file);
    QFETCH(bool, fetchesPieces);
    const QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    const QString path = game(dir, file);
    const qint64 size = QFileInfo(path).size();
    if (change == QLatin1String("flip")) {
        const QString times = sandbox->path() + "/times";
        QVERIFY(QFile::copy(path, times));
        QVERIFY(flipByte(path, 100 * 1024));
        QVERIFY(copyTimes(times, path));
        QFile::remove(times);
    } else if (change == QLatin1String("replace")) {
        QVERIFY(QFile::copy(path, path + ".new"));
        QVERIFY(copyTimes(path, path + ".new"));
        QVERIFY(::rename(QFile::encodeName(path + ".new").constData(),
                         QFile::encodeName(path).constData()) == 0);
    } else if (change == QLatin1String("truncate")) {
        QVERIFY(QFile::resize(path, size / 4));
    } else if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(path));
    }

    LogCapture log;
    qint64 readBack = -1;
    qint64 fetched = -1;
    QStringList messages;
    QVERIFY(syncOnce(dir, &readBack, &fetched, &messages));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
    QVERIFY(log.contains(QStringLiteral("VerifiedState::read() record used")));
    for (const QString &text : messages)
        QVERIFY2(!text.contains(QStringLiteral("checking local files")), qPrintable(text));

    // A changed file costs its own pieces, never the game: no piece holds
    // bytes of two files. libtorrent may read a piece or two of what it
    // fetched back from the disk to hash it.
    const qint64 filePieces = (size + pieceSize - 1) / pieceSize;
    const qint64 readAgain = 2;
    if (change == QLatin1String("none")) {
        QCOMPARE(readBack, qint64(0));
        QCOMPARE(fetched, qint64(0));
        return;
    }
    QVERIFY2(readBack <= filePieces + readAgain, qPrintable(QString::number(readBack)));
    if (fetchesPieces)
        QVERIFY2(fetched > 0 && fetched <= filePieces * pieceSize,
                 qPrintable(QString::number(fetched)));
    else
        QCOMPARE(fetched, qint64(0));
    if (change == QLatin1String("flip"))
        QCOMPARE(fetched, qint64(pieceSize));
    if (change == QLatin1String("truncate")) {
        // The head that is still there is read, not fetched again: all but
        // the piece the cut runs through.
        const qint64 missing = size - size / 4;
        QVERIFY2(fetched <= missing + pieceSize, qPrintable(QString::number(fetched)));
        QVERIFY2(readBack >= size / 4 / pieceSize, qPrintable(QString::number(readBack)));
    }
}

void TestVerifiedState::changedWhileDownloading()
{
    const QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    // Something to download, so that records are written while the rest of
    // the game is already vouched for.
    QVERIFY(QFile::remove(game(dir, QStringLiteral("data/sounds/click.wav"))));
    const QString changed = game(dir, QStringLiteral("bin/game.exe"));
    {
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QSignalSpy success(&client, &TorrentClient::success);
        QVERIFY(client.openTorrent(torrent.path, dir));
        // The game, a tool or a second copy writes into a vouched file
        // while the launcher downloads: the record written at completion
        // must not vouch for the new bytes.
        const QString times = sandbox->path() + "/times";
        QFile::remove(times);
        QVERIFY(QFile::copy(changed, times));
        QVERIFY(flipByte(changed, 200 * 1024));
        QVERIFY(copyTimes(times, changed));
        QVERIFY(success.wait(syncTimeout));
        QVERIFY(QFile::exists(record));
    }

    LogCapture log;
    qint64 readBack = -1;
    qint64 fetched = -1;
    QVERIFY(syncOnce(dir, &readBack, &fetched));
    const QStringList changes = log.lines().filter(QStringLiteral("VerifiedState::read() changed"));
    QVERIFY2(changes.size() == 1, qPrintable(changes.join(QLatin1Char('\n'))));
    QVERIFY2(changes.front().contains(QStringLiteral("bin/game.exe")), qPrintable(changes.front()));
    QCOMPARE(fetched, qint64(pieceSize));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
}

void TestVerifiedState::readyOnlyWithEveryByteOnDisk()
{
    // Read the moment Ready is told, before anything else runs: every file
    // holds its bytes, and so does the record's view of them.
    for (int round = 0; round < 8; ++round) {
        const QString dir = sandbox->path() + QStringLiteral("/dest%1/").arg(++directoryCount);
        QFile::remove(record);
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QString difference = QStringLiteral("no success");
        QObject::connect(&client, &TorrentClient::success, &client, [&] {
            difference = testsupport::compareTrees(payloadRoot, dir + torrent.name);
            if (difference.isEmpty() && !QFile::exists(record))
                difference = QStringLiteral("no record");
        });
        QSignalSpy success(&client, &TorrentClient::success);
        QVERIFY(client.openTorrent(torrent.path, dir));
        QVERIFY(success.wait(syncTimeout));
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(difference)));
    }
}

void TestVerifiedState::unusableRecordMeansFullCheck_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");

    QTest::newRow("byte flipped") << "flip"
                                  << "damaged";
    QTest::newRow("cut short") << "cut"
                               << "not a record";
    QTest::newRow("another torrent") << "foreign"
                                     << "another torrent";
    QTest::newRow("another directory") << "elsewhere"
                                       << "another data directory";
}

void TestVerifiedState::unusableRecordMeansFullCheck()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    if (damage == QLatin1String("flip")) {
        QVERIFY(flipByte(record, QFileInfo(record).size() - 40));
    } else if (damage == QLatin1String("cut")) {
        QVERIFY(QFile::resize(record, 10));
    } else if (damage == QLatin1String("foreign")) {
        // A record some other game's torrent left under this name.
        const QString other = sandbox->path() + "/other";
        QVERIFY(testsupport::makePayload(other + "/game", {{"x.bin", 40000}}));
        const testsupport::TorrentFile foreign = testsupport::makeTorrent(
            other + "/game", other + "/game.torrent", tracker->announceUrl(), pieceSize);
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QSignalSpy success(&client, &TorrentClient::success);
        QVERIFY(client.openTorrent(foreign.path, other + "/"));
        QVERIFY(success.wait(syncTimeout));
        QTRY_VERIFY(QFile::exists(VerifiedState::recordPath(foreign.path)));
        client.closeSession();
        QVERIFY(QFile::remove(record));
        QVERIFY(QFile::copy(VerifiedState::recordPath(foreign.path), record));
    } else if (damage == QLatin1String("elsewhere")) {
        const QString copy = sandbox->path() + QStringLiteral("/dest%1/").arg(++directoryCount);
        QVERIFY(testsupport::copyTree(dir + torrent.name, copy + torrent.name));
        dir = copy;
    }

    LogCapture log;
    qint64 readBack = -1;
    qint64 fetched = -1;
    QVERIFY(syncOnce(dir, &readBack, &fetched));
    QVERIFY2(log.contains(QStringLiteral("VerifiedState::read() record ignored")),
             qPrintable(log.lines().join('\n')));
    QVERIFY(log.contains(QLatin1Char('"') + reason + QLatin1Char('"')));
    // Every block of the game was read and hashed.
    QCOMPARE(readBack, qint64(torrent.pieceCount));
    QCOMPARE(fetched, qint64(0));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
}

void TestVerifiedState::fullCheckOnRequest_data()
{
    QTest::addColumn<QByteArray>("gameCfg");
    QTest::addColumn<bool>("verifyButton");
    QTest::addColumn<bool>("seeding");

    QTest::newRow("global/full_check=yes")
        << QByteArray("[global]\nfull_check=yes\n") << false << true;
    QTest::newRow("Verify game files") << QByteArray("[global]\nname=Record\n") << true << true;
    // Seeding off pauses the complete torrent, which must not keep it from
    // being checked.
    QTest::newRow("Verify game files, seeding off")
        << QByteArray("[global]\nname=Record\n") << true << false;
}

void TestVerifiedState::fullCheckOnRequest()
{
    QFETCH(QByteArray, gameCfg);
    QFETCH(bool, verifyButton);
    QFETCH(bool, seeding);
    QSettings user;
    UserSettings::seedEnabled.setValue(user, seeding);
    const QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    testsupport::setUpPaths(sandbox->path() + "/root", gameCfg);

    qint64 readBack = -1;
    qint64 fetched = -1;
    QVERIFY(syncOnce(dir, &readBack, &fetched, nullptr, verifyButton));
    // The record would vouch for every file; the full check reads every block.
    QCOMPARE(readBack, qint64(torrent.pieceCount));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
}

void TestVerifiedState::verifyWhileChecking_data()
{
    // What comes while the check runs: "open", the first start's own check
    // is running when Verify is asked; "verify", a second Verify; "close",
    // the session closes.
    QTest::addColumn<QString>("during");

    // Without a record the launcher checks every file before the torrent is
    // in the session; that check must still end in the torrent added.
    QTest::newRow("Verify while the first check runs") << "open";
    // The second one stops the first one's check and begins it again, with
    // what was complete before the first.
    QTest::newRow("Verify while a Verify's check runs") << "verify";
    // The torrent is out of the session then; the next start finds no record
    // and checks everything.
    QTest::newRow("session closed while a Verify's check runs") << "close";
}

void TestVerifiedState::verifyWhileChecking()
{
    QFETCH(QString, during);
    const QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    // Inside pieces of its own, so that no neighbour counts as mended.
    const QString damaged = QStringLiteral("data/maps/a/level1.pak");

    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QSignalSpy success(&client, &TorrentClient::success);
    QSignalSpy verified(&client, &TorrentClient::verified);
    if (during == QLatin1String("open"))
        QVERIFY(QFile::remove(record));
    QVERIFY(client.openTorrent(torrent.path, dir));
    if (during == QLatin1String("open")) {
        QVERIFY(!client.verifyFiles());
    } else {
        QVERIFY(success.wait(syncTimeout));
        success.clear();
        QFile file(game(dir, damaged));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(1024 * 1024));
        file.write(QByteArray(4096, 'X'));
        file.close();
        QVERIFY(client.verifyFiles());
        QVERIFY(!QFile::exists(record));
        if (during == QLatin1String("verify")) {
            QVERIFY(client.verifyFiles());
        } else {
            client.closeSession();
            // What the stopped check would still have delivered.
            QTest::qWait(200);
            QVERIFY(!QFile::exists(record));
            QVERIFY(client.openSession());
            QVERIFY(client.openTorrent(torrent.path, dir));
        }
    }
    QVERIFY(success.wait(syncTimeout));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
    QVERIFY(QTest::qWaitFor([this] { return QFile::exists(record); }, 5000));
    if (during == QLatin1String("verify")) {
        QCOMPARE(verified.size(), 1);
        QCOMPARE(verified.first().first().toStringList(),
                 QStringList{torrent.name + QLatin1Char('/') + damaged});
    } else {
        QCOMPARE(verified.size(), 0);
    }
    QCOMPARE(success.size(), 1);
    QCOMPARE(client.nativeSession()->get_torrents().size(), std::size_t(1));
}

void TestVerifiedState::recordFollowsRenamedData()
{
    const QString dir = verifiedCopy();
    QVERIFY(!dir.isEmpty());
    const QString moved = sandbox->path() + QStringLiteral("/moved%1/").arg(++directoryCount);
    QVERIFY(QDir().rename(dir, moved));
    QVERIFY(VerifiedState::follow(torrent.path, dir, moved));

    LogCapture log;
    qint64 readBack = -1;
    qint64 fetched = -1;
    QVERIFY(syncOnce(moved, &readBack, &fetched));
    QVERIFY(log.contains(QStringLiteral("VerifiedState::read() record used")));
    QCOMPARE(readBack, qint64(0));
    QCOMPARE(fetched, qint64(0));
}

void TestVerifiedState::interruptedDownloadResumes_data()
{
    QTest::addColumn<bool>("kill");

    // Both end with the seeder still holding the old uTP connection unless
    // it was closed: a restart must not wait for it to die.
    QTest::newRow("kill -9") << true;
    QTest::newRow("quit") << false;
}

void TestVerifiedState::interruptedDownloadResumes()
{
    QFETCH(bool, kill);
    const QString dir = sandbox->path() + QStringLiteral("/dest%1/").arg(++directoryCount);
    QDir().mkpath(dir);
    QFile::remove(record);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("download"), torrent.path, dir, sandbox->path() + "/child",
                 kill ? QString() : QStringLiteral("quit")});
    QVERIFY(child.waitForStarted());
    // Wait past the first record, then kill it as a crash would.
    qint64 done = 0;
    const bool recorded = QTest::qWaitFor(
        [&] {
            while (child.canReadLine()) {
                const QByteArray line = child.readLine().trimmed();
                if (line.startsWith("DONE "))
                    done = line.mid(5).toLongLong();
            }
            return QFile::exists(record) &&
                   QFileInfo(record).lastModified().msecsTo(QDateTime::currentDateTime()) > 1500;
        },
        30000);
    QVERIFY(recorded);
    if (kill)
        ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.state() == QProcess::NotRunning || child.waitForFinished(10000));
    while (child.canReadLine()) {
        const QByteArray line = child.readLine().trimmed();
        if (line.startsWith("DONE "))
            done = line.mid(5).toLongLong();
    }
    QVERIFY2(done > 0 && done < torrent.totalSize, qPrintable(QString::number(done)));

    qint64 readBack = -1;
    qint64 fetched = -1;
    QVERIFY(syncOnce(dir, &readBack, &fetched));
    QCOMPARE(testsupport::compareTrees(payloadRoot, dir + torrent.name), QString());
    // What was done at the kill and had been recorded is not fetched again;
    // at most ten seconds at 64 KiB/s, and the piece in flight, come again.
    const qint64 again = fetched - (torrent.totalSize - done);
    QVERIFY2(again <= 10 * 64 * 1024 + 2 * pieceSize,
             qPrintable(QStringLiteral("fetched again %1 of %2 done").arg(again).arg(done)));
    QVERIFY(fetched < torrent.totalSize);
}

void TestVerifiedState::trustAcrossReleases_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("hybrid");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QStringList>("checked"); // files of the new release not trusted

    QTest::newRow("nothing changed") << "none" << true << true << QStringList{};
    QTest::newRow("another root in the release")
        << "release" << true << true << QStringList{"game/b.bin"};
    QTest::newRow("same root, facts changed since the record")
        << "hand" << true << true << QStringList{"game/a.bin"};
    QTest::newRow("same root, written by the update")
        << "written" << true << true << QStringList{"game/c.bin"};
    QTest::newRow("same root, missing") << "missing" << true << true << QStringList{"game/b.bin"};
    QTest::newRow("renamed whole by the update") << "renamed" << true << true << QStringList{};
    // Only the update's own account of a rename ties the new path to the
    // old facts.
    QTest::newRow("renamed by someone else")
        << "moved" << true << true << QStringList{"game/sub/c2.bin"};
    // v1 pieces straddle files: no file has pieces of its own to trust.
    QTest::newRow("v1 only") << "release" << false << false << QStringList{};
    QTest::newRow("record of another release") << "foreign" << true << false << QStringList{};
}

void TestVerifiedState::trustAcrossReleases()
{
    QFETCH(QString, change);
    QFETCH(bool, hybrid);
    QFETCH(bool, usable);
    QFETCH(QStringList, checked);

    const QString base = sandbox->path() + QStringLiteral("/across%1").arg(++directoryCount);
    const Tree before{
        {"a.bin", bytesOf(1, 40000)}, {"b.bin", bytesOf(2, 70000)}, {"c.bin", bytesOf(3, 25000)}};
    Tree after = before;
    if (change == QLatin1String("release") || change == QLatin1String("foreign"))
        after["b.bin"] = bytesOf(4, 70000);
    if (change == QLatin1String("renamed") || change == QLatin1String("moved"))
        after["sub/c2.bin"] = after.take("c.bin");
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY(put(base + "/old/game/" + it.key(), it.value()));
        QVERIFY(put(base + "/player/game/" + it.key(), it.value()));
    }
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        QVERIFY(put(base + "/new/game/" + it.key(), it.value()));
    const auto previous = torrentOf(base + "/old/game", hybrid);
    const auto next = torrentOf(base + "/new/game", hybrid);

    // The record of the old release, as the client writes it once complete.
    const QString torrentFile = base + "/game.torrent";
    const QString dir = base + "/player";
    lt::add_torrent_params complete;
    complete.info_hashes = previous->info_hashes();
    complete.have_pieces.resize(previous->num_pieces(), true);
    QVERIFY(VerifiedState::write(torrentFile, dir, *previous, complete,
                                 VerifiedState::factsOfFiles(*previous, dir)));

    VerifiedState::Carried carried;
    carried.previous = change == QLatin1String("foreign") ? next : previous;
    const QString game = dir + "/game/";
    if (change == QLatin1String("hand")) {
        // A byte changed with the modification time put back: only the
        // change time tells.
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(game + "a.bin").constData(), &st) == 0);
        QVERIFY(flipByte(game + "a.bin", 100));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(game + "a.bin").constData(), times, 0) ==
                0);
    } else if (change == QLatin1String("written")) {
        carried.written << "game/c.bin";
    } else if (change == QLatin1String("missing")) {
        QVERIFY(QFile::remove(game + "b.bin"));
    } else if (change == QLatin1String("renamed") || change == QLatin1String("moved")) {
        const VerifiedState::FileFacts was = VerifiedState::factsOfFile(game + "c.bin");
        QVERIFY(QDir().mkpath(game + "sub"));
        QVERIFY(QFile::rename(game + "c.bin", game + "sub/c2.bin"));
        int oldIndex = -1;
        int newIndex = -1;
        for (const lt::file_index_t i : previous->files().file_range())
            if (previous->files().file_path(i) == "game/c.bin")
                oldIndex = static_cast<int>(i);
        for (const lt::file_index_t i : next->files().file_range())
            if (next->files().file_path(i) == "game/sub/c2.bin")
                newIndex = static_cast<int>(i);
        QVERIFY(oldIndex >= 0 && newIndex >= 0);
        if (change == QLatin1String("renamed"))
            carried.renamed.push_back(
                {newIndex, oldIndex, was, VerifiedState::factsOfFile(game + "sub/c2.bin")});
    }

    LogCapture log;
    lt::add_torrent_params params;
    params.ti = std::const_pointer_cast<lt::torrent_info>(next);
    params.save_path = dir.toStdString();
    VerifiedState::Vouched trusted;
    VerifiedState::Facts seen;
    QCOMPARE(VerifiedState::readAcross(torrentFile, dir, *next, carried, params, &trusted, &seen),
             usable);
    if (!usable) {
        QVERIFY(params.have_pieces.empty());
        QVERIFY(log.contains(QStringLiteral("VerifiedState::readAcross() record ignored")));
        return;
    }
    QVERIFY(params.ti == next);
    QCOMPARE(params.have_pieces.size(), next->num_pieces());

    // Each file of the new release: trusted, with every piece had; or
    // checked, with no piece had, every piece read again when the file is
    // there in full and fetched when it is not.
    const lt::file_storage &files = next->files();
    for (const lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i))
            continue;
        const QString path = QString::fromStdString(files.file_path(i));
        const bool isChecked = checked.contains(path);
        const bool there = QFileInfo(dir + '/' + path).size() == files.file_size(i);
        QCOMPARE(trusted[std::size_t(static_cast<int>(i))].has_value(), !isChecked);
        const lt::piece_index_t first = files.map_file(i, 0, 0).piece;
        const lt::piece_index_t last = files.map_file(i, files.file_size(i) - 1, 0).piece;
        for (lt::piece_index_t p = first; p <= last; ++p) {
            const QString where = QStringLiteral("%1 piece %2").arg(path).arg(static_cast<int>(p));
            QVERIFY2(params.have_pieces.get_bit(p) == !isChecked, qPrintable(where));
            const auto unfinished = params.unfinished_pieces.find(p);
            QVERIFY2((unfinished != params.unfinished_pieces.end()) == (isChecked && there),
                     qPrintable(where));
            if (unfinished != params.unfinished_pieces.end())
                QVERIFY2(unfinished->second.all_set(), qPrintable(where));
        }
    }
    QVERIFY2(log.contains(QStringLiteral("%1 files trusted across releases, %2 checked")
                              .arg(after.size() - checked.size())
                              .arg(checked.size())),
             qPrintable(log.lines().join('\n')));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("download"))
        return childDownload(app.arguments());
    TestVerifiedState test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_verifiedstate.moc"
