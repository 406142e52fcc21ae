/*
 * Drives a TorrentClient through its life: opening a session, adding a torrent, syncing, pausing
 * or seeding, and closing, and also checks the plain helpers that format sizes, name states and
 * build settings. One payload, a tracker and a seeder are set up once and shared, while each
 * client test builds its own client and, where it syncs, its own destination directory. A sync
 * test calls openSession, then openTorrent, then lets the event loop run until success arrives,
 * since the work is done on timer ticks. Signal spies and recorders have to be attached before the
 * call whose signals they judge. The outcome is then read from four sides: signals, captured log
 * lines, the native libtorrent session and the files on disk.
 */
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/sessionsettings.h"
#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

namespace lt = libtorrent;
// QtTest carries data columns as QVariant, so the libtorrent enum must be known to the meta-type
// system before stateText_data can declare a column of it.
Q_DECLARE_METATYPE(lt::torrent_status::state_t)
using testsupport::LogCapture;

namespace {

// Milliseconds. It is only an upper bound: a spy's wait returns as soon as the signal arrives, so
// a generous value costs time only when a test fails.
constexpr int syncTimeout = 60000;

// Everything the client tells the window, in the order it was told.
class Recorder
{
public:
    // The lambdas capture this and stay connected as long as the client lives, so a recorder must
    // not be copied or moved, and must exist for as long as the client emits.
    explicit Recorder(TorrentClient &client)
    {
        QObject::connect(&client, &TorrentClient::message, &client, [this](const QString &text) {
            events << QStringLiteral("message:") + text;
        });
        // Kept twice: as text to check its place among the other events, and as a number so the
        // range can be checked without parsing.
        QObject::connect(&client, &TorrentClient::progress, &client, [this](int value) {
            events << QStringLiteral("progress:") + QString::number(value);
            progressValues << value;
        });
        QObject::connect(&client, &TorrentClient::success, &client, [this](bool complete) {
            events << QStringLiteral("success:") +
                          (complete ? QStringLiteral("true") : QStringLiteral("false"));
        });
        QObject::connect(&client, &TorrentClient::error, &client,
                         [this] { events << QStringLiteral("error"); });
    }

    // Counts whole strings, so the prefix belongs in the argument, as in "message:Game
    // Syncronized".
    int count(const QString &event) const { return int(events.count(event)); }

    QStringList events;
    QList<int> progressValues;
};

// Asks the event dispatcher of the calling thread instead of trusting the ids the client stores,
// so a timer that was started twice or left running shows up even when its id has been
// overwritten. It needs a running application object and the thread the client lives in.
int registeredTimers(QObject *object)
{
    return int(QAbstractEventDispatcher::instance()->registeredTimers(object).size());
}

// Gives a default-constructed status unless the session holds exactly one torrent, so a caller
// that goes on to use the handle inside must know the torrent has been added. The client must have
// an open session, as its pointer is followed without a check.
lt::torrent_status onlyTorrent(TorrentClient &client)
{
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    if (handles.size() != 1)
        return lt::torrent_status();
    return handles.front().status();
}

} // namespace

// QtTest runs the private slots in the order they are declared: initTestCase once, init before
// each function and each data row, cleanupTestCase at the end. A slot ending in _data supplies the
// rows for the slot of the same name without the suffix.
class TestTorrentClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void formatSize_data();
    void formatSize();
    void stateText_data();
    void stateText();

    void sessionSettingsFromStore_data();
    void sessionSettingsFromStore();
    void applySettingsReachTheSession();
    void listenFailure();
    void openTorrentFailures_data();
    void openTorrentFailures();
    void unknownTimer();

    void downloadIntoEmptyDirectory();
    void completeDataIsCheckedNotDownloaded();
    void corruptedByteIsRepaired();
    void seedingOffPausesAtCompletion();
    void secondOpenTorrentKeepsOneTimer();
    void stalledSyncLogsItsProgressOnce();
    void debugReport();

private:
    // Opens the session, failing the test when it does not listen.
    bool open(TorrentClient &client);
    QString freshDirectory();

    // Declared before the tracker and the seeder, so it is destroyed after them and the directory
    // they work in outlasts them.
    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot; // <sandbox>/seed/<name>
    QString savedPayload;
    testsupport::TorrentFile torrent;
    // Describes the same payload as torrent, with an announce address where nothing listens.
    testsupport::TorrentFile deadTrackerTorrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    // Numbers the destinations so that no two tests of a run share one and find each other's data.
    int directoryCount = 0;
};

void TestTorrentClient::initTestCase()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("SyncTest"));

    // Leaving here keeps the tracker and seeder null and both torrents empty. The tests that touch
    // them start with VELTO_REQUIRE_NETNS, and a new test using them has to do the same.
    if (!testsupport::inPrivateNetworkNamespace())
        return; // the swarm is only for the functions that need the namespace

    payloadRoot = sandbox->path() + "/seed/game";
    QVERIFY(testsupport::makePayload(payloadRoot, testsupport::smallGame()));

    // The torrent needs the announce address and the tracker needs the torrent's hashes, so the
    // tracker object comes first, then the torrent, and start() is called last.
    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/game.torrent",
                                       tracker->announceUrl());
    QVERIFY(!torrent.infoHash.isEmpty());
    // The repair test tells one refetched piece from a full download by allowing two pieces of
    // traffic, which only means something when the game has many more.
    QVERIFY(torrent.pieceCount > 100);

    // Same info-hash, but its tracker never answers: the launcher can only
    // finish from the data on disk.
    QTcpServer closed;
    // Listening without a port number makes the system pick a free one. Closing the socket
    // afterwards leaves a port that refuses connections at once, so an announce fails quickly
    // instead of timing out.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString deadUrl = QStringLiteral("http://127.0.0.1:%1/announce").arg(closed.serverPort());
    closed.close();
    deadTrackerTorrent =
        testsupport::makeTorrent(payloadRoot, sandbox->path() + "/dead.torrent", deadUrl);
    // The announce address lies outside the info dictionary that is hashed, so both files must
    // name the same torrent. A difference here would mean the payload was described differently
    // the second time.
    QCOMPARE(deadTrackerTorrent.infoHash, torrent.infoHash);

    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    // The seeder gets the parent of payloadRoot, because the torrent's own name is the directory
    // below it: files are looked up as seed/game/... and not game/...
    QVERIFY2(seeder->start(torrent.path, sandbox->path() + "/seed", &error), qPrintable(error));
}

void TestTorrentClient::init()
{
    // Settings are written by several tests, for instance seeding switched off, and would
    // otherwise leak into the next function or data row. After this, a key that a test doesn't set
    // has its default.
    QSettings().clear();
}

// The seeder goes first, while the tracker named in its torrent still exists. Resetting a null
// pointer does nothing, so this also works after initTestCase returned early.
void TestTorrentClient::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
}

// Returns a result instead of using QVERIFY itself, because QVERIFY only leaves the function it
// stands in. Callers wrap the call in QVERIFY so that the test function is the one that stops.
bool TestTorrentClient::open(TorrentClient &client)
{
    if (!client.openSession()) {
        qWarning("openSession failed");
        return false;
    }
    return true;
}

// The path ends in a slash, which callers rely on when they append the torrent's name directly.
// The counter is raised before use, so the first directory is dest1.
QString TestTorrentClient::freshDirectory()
{
    const QString path = sandbox->path() + QStringLiteral("/dest%1/").arg(++directoryCount);
    QDir().mkpath(path);
    return path;
}

// The rows pin two rules: a unit is left only when the value is above 1024, and fractions are cut
// off. So 1048576 bytes is 1024 KiB, which is not above 1024 and stays, while 1049600 bytes is
// 1025 KiB and becomes 1 MiB.
void TestTorrentClient::formatSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << qint64(0) << "0B";
    QTest::newRow("1024-stays-bytes") << qint64(1024) << "1024B";
    QTest::newRow("1025") << qint64(1025) << "1KiB";
    QTest::newRow("2047-truncates") << qint64(2047) << "1KiB";
    QTest::newRow("1MiB-stays-KiB") << qint64(1048576) << "1024KiB";
    QTest::newRow("1MiB+1KiB") << qint64(1049600) << "1MiB";
    QTest::newRow("1.5MiB") << qint64(1572864) << "1MiB";
    QTest::newRow("1.5GiB-beyond-32-bit") << qint64(1610612736) << "1GiB";
    // The cast comes first so that the product is computed in 64 bits: 3 * 1024 * 1024 * 1024 is
    // 3221225472, more than an int can hold.
    QTest::newRow("3GiB") << qint64(3) * 1024 * 1024 * 1024 << "3GiB";
    // TiB is the last unit, so 2^50 bytes divided by 2^40 is printed as 1024 of them.
    QTest::newRow("1PiB-caps-at-TiB") << (qint64(1) << 50) << "1024TiB";
    QTest::newRow("negative") << qint64(-5) << "-5B";
}

void TestTorrentClient::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // The leading colons are needed: inside this class the plain name means the test slot, which
    // hides the free function.
    QCOMPARE(::formatSize(bytes), text);
}

void TestTorrentClient::stateText_data()
{
    QTest::addColumn<lt::torrent_status::state_t>("state");
    QTest::addColumn<QString>("text");

    QTest::newRow("checking") << lt::torrent_status::checking_files << "checking local files";
    QTest::newRow("metadata") << lt::torrent_status::downloading_metadata << "fetching meta";
    QTest::newRow("downloading") << lt::torrent_status::downloading << "downloading";
    QTest::newRow("finished") << lt::torrent_status::finished << "finished";
    QTest::newRow("seeding") << lt::torrent_status::seeding << "seeding";
    QTest::newRow("resume") << lt::torrent_status::checking_resume_data << "checking resume";
    // These two constants don't come from lt::torrent_status like the ones above, but they must
    // have the same type, as QtTest checks each value against its column.
    QTest::newRow("queued") << queuedForCheckingState << "queued";
    QTest::newRow("allocating") << allocatingState << "allocating";
}

void TestTorrentClient::stateText()
{
    QFETCH(lt::torrent_status::state_t, state);
    QFETCH(QString, text);
    QCOMPARE(torrentStateText(state), text);
}

// Limits are stored in KiB per second and handed to libtorrent in bytes per second, where 0 means
// no limit. Each row lists only the keys it stores, and the rest must come out as defaults.
void TestTorrentClient::sessionSettingsFromStore_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<int>("upload");
    QTest::addColumn<int>("download");
    QTest::addColumn<bool>("utp");
    QTest::addColumn<int>("connections");

    QTest::newRow("defaults") << QVariantMap() << 0 << 0 << true << 32;
    QTest::newRow("limits-off-ignore-values")
        << QVariantMap{{UserSettings::uploadLimitEnabled.key(), false},
                       {UserSettings::uploadLimitValue.key(), 500},
                       {UserSettings::downloadLimitEnabled.key(), "false"},
                       {UserSettings::downloadLimitValue.key(), 700}}
        << 0 << 0 << true << 32;
    // 32 * 1024 gives 32768. No download value is stored, so its default of 128 applies, and 128 *
    // 1024 gives 131072. The enabling flag is given once as a bool and once as text, and both have
    // to count as on.
    QTest::newRow("upload-32-download-default")
        << QVariantMap{{UserSettings::uploadLimitEnabled.key(), true},
                       {UserSettings::uploadLimitValue.key(), 32},
                       {UserSettings::downloadLimitEnabled.key(), "true"}}
        << 32768 << 131072 << true << 32;
    // Text that can't be read as a number must end as 0, which is unlimited, even though the limit
    // is switched on.
    QTest::newRow("not-a-number-is-unlimited")
        << QVariantMap{{UserSettings::downloadLimitEnabled.key(), true},
                       {UserSettings::downloadLimitValue.key(), "fast"}}
        << 0 << 0 << true << 32;
    // 1000000 * 1024 is 1024000000, which still fits the int that settings_pack stores; the limit
    // is 2147483647.
    QTest::newRow("largest-dialog-value")
        << QVariantMap{{UserSettings::uploadLimitEnabled.key(), true},
                       {UserSettings::uploadLimitValue.key(), 1000000}}
        << 1024000000 << 0 << true << 32;
    QTest::newRow("utp-off-connections-80")
        << QVariantMap{{UserSettings::utpEnabled.key(), false},
                       {UserSettings::connectionsLimitValue.key(), 80}}
        << 0 << 0 << false << 80;
}

void TestTorrentClient::sessionSettingsFromStore()
{
    QFETCH(QVariantMap, stored);
    QFETCH(int, upload);
    QFETCH(int, download);
    QFETCH(bool, utp);
    QFETCH(int, connections);

    QSettings user;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        user.setValue(it.key(), it.value());
    // Goes through the same two steps with no client involved: the store is read into user
    // settings, and those are turned into a libtorrent pack. That is why this test needs no
    // network namespace.
    const lt::settings_pack s = sessionSettings(readUserSettings(user));

    QCOMPARE(s.get_int(lt::settings_pack::upload_rate_limit), upload);
    QCOMPARE(s.get_int(lt::settings_pack::download_rate_limit), download);
    // One stored switch governs both directions of uTP.
    QCOMPARE(s.get_bool(lt::settings_pack::enable_incoming_utp), utp);
    QCOMPARE(s.get_bool(lt::settings_pack::enable_outgoing_utp), utp);
    QCOMPARE(s.get_int(lt::settings_pack::connections_limit), connections);
    QCOMPARE(s.get_str(lt::settings_pack::user_agent), std::string("VeltoLauncher/2"));
    QVERIFY(s.get_bool(lt::settings_pack::always_send_user_agent));
    QCOMPARE(s.get_int(lt::settings_pack::stop_tracker_timeout), 1);
    QCOMPARE(s.get_int(lt::settings_pack::file_pool_size), 32);
}

// Changes the store while a session is open and then reads the settings back from libtorrent, so
// it covers the path from store to live session and not just the conversion. The download limit
// has no stored value and must arrive as the default, 128 * 1024.
void TestTorrentClient::applySettingsReachTheSession()
{
    VELTO_REQUIRE_NETNS();
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QSettings user;
    user.setValue(UserSettings::uploadLimitEnabled.key(), true);
    user.setValue(UserSettings::uploadLimitValue.key(), 32);
    user.setValue(UserSettings::downloadLimitEnabled.key(), true);
    user.setValue(UserSettings::utpEnabled.key(), false);
    user.setValue(UserSettings::connectionsLimitValue.key(), 80);
    client.applySettings();

    const lt::settings_pack s = client.nativeSession()->get_settings();
    QCOMPARE(s.get_int(lt::settings_pack::upload_rate_limit), 32768);
    QCOMPARE(s.get_int(lt::settings_pack::download_rate_limit), 131072);
    QCOMPARE(s.get_bool(lt::settings_pack::enable_incoming_utp), false);
    QCOMPARE(s.get_bool(lt::settings_pack::enable_outgoing_utp), false);
    // With uTP off, TCP is the transport left for peers, so it has to stay on in both directions.
    QVERIFY(s.get_bool(lt::settings_pack::enable_incoming_tcp));
    QVERIFY(s.get_bool(lt::settings_pack::enable_outgoing_tcp));
    QCOMPARE(s.get_int(lt::settings_pack::connections_limit), 80);
    QCOMPARE(s.get_str(lt::settings_pack::user_agent), std::string("VeltoLauncher/2"));
    QVERIFY(s.get_bool(lt::settings_pack::always_send_user_agent));
    QCOMPARE(s.get_int(lt::settings_pack::stop_tracker_timeout), 1);
    QCOMPARE(s.get_int(lt::settings_pack::file_pool_size), 32);
    // What the session was opened with survives a settings change.
    QCOMPARE(s.get_int(lt::settings_pack::alert_mask),
             int(lt::alert_category::error | lt::alert_category::status |
                 lt::alert_category::file_progress | lt::alert_category::peer));
    QVERIFY(s.get_bool(lt::settings_pack::enable_dht));
    QCOMPARE(s.get_int(lt::settings_pack::disk_write_mode), int(lt::settings_pack::always_pwrite));
    // At least two hashing threads are expected, or one where the machine reports a single core.
    QVERIFY(s.get_int(lt::settings_pack::hashing_threads) >= qMin(2, QThread::idealThreadCount()));
    // The session must have taken one of the nine ports from 56881 to 56889, the same range that
    // listenFailure occupies.
    QVERIFY(client.nativeSession()->listen_port() >= 56881);
    QVERIFY(client.nativeSession()->listen_port() <= 56889);
}

// Occupies the whole port range before opening a session, so listening has to fail. The failure
// must be reported once to the log and once to the window, while the native session stays usable
// for adding a torrent.
void TestTorrentClient::listenFailure()
{
    VELTO_REQUIRE_NETNS();
    QList<QTcpServer *> squatters;
    for (int port = 56881; port <= 56889; ++port) {
        // The test object is the parent, so a server that fails to listen, and thus never reaches
        // the list, is still freed when the function returns early.
        auto *server = new QTcpServer(this);
        QVERIFY2(server->listen(QHostAddress::Any, quint16(port)),
                 qPrintable(server->errorString()));
        squatters << server;
    }

    {
        // The log capture is created before the client, so it outlives it and also catches what is
        // logged during destruction.
        LogCapture log;
        TorrentClient client(launcherContext());
        Recorder recorder(client);
        QVERIFY(!client.openSession());

        const QStringList critical = log.lines(QStringLiteral("critical"));
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().startsWith(QStringLiteral("TorrentClient(0x")),
                 qPrintable(critical.first()));
        QVERIFY2(critical.first().contains(QStringLiteral("in use")), qPrintable(critical.first()));
        QCOMPARE(recorder.events, QStringList{QStringLiteral("message:Unable to start listening")});
        QVERIFY(client.nativeSession());
        // -1 stands for no timer. The dispatcher is asked as well, so a timer that runs without
        // being recorded would also be caught.
        QCOMPARE(client.internals().logTimer, -1);
        QCOMPARE(registeredTimers(&client), 0);
        const lt::settings_pack s = client.nativeSession()->get_settings();
        // A session that can't listen must have every one of these discovery and port mapping
        // services switched off.
        QVERIFY(!s.get_bool(lt::settings_pack::enable_dht));
        QVERIFY(!s.get_bool(lt::settings_pack::enable_lsd));
        QVERIFY(!s.get_bool(lt::settings_pack::enable_upnp));
        QVERIFY(!s.get_bool(lt::settings_pack::enable_natpmp));

        // Relocation adds the torrent without looking at the listen result.
        QVERIFY(client.openTorrent(torrent.path, freshDirectory()));
        QVERIFY(client.internals().syncTimer != -1);
        // Here the sync timer is still running, so this also shows that closing stops it and drops
        // the session in the middle of a sync.
        client.closeSession();
        QVERIFY(!client.nativeSession());
        QCOMPARE(registeredTimers(&client), 0);
    }
    // The client is gone by now, as its block has ended, so the ports are not released while it
    // could still try them.
    qDeleteAll(squatters);
}

// Each row must leave the client as it was: the opening message, one message for the reason, no
// timer and no torrent. Only the unreadable file is expected to pass without a critical log line.
void TestTorrentClient::openTorrentFailures_data()
{
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<QByteArray>("torrentBytes"); // null: no file at all
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("logPrefix"); // empty: no critical line

    QTest::newRow("no-session") << false << QByteArray("unused") << "/tmp/x/"
                                << "Programming error, bt-session is not started"
                                << "Programming error, session not started";
    QTest::newRow("missing-file") << true << QByteArray() << "/tmp/x/"
                                  << "Game torrent is not readable"
                                  << "";
    QTest::newRow("not-a-torrent")
        << true << QByteArray("<html>502 Bad Gateway</html>") << "/tmp/x/"
        << "Unable to get torrent info"
        << "Unable to get torrent info. TRR error: \"";
    QTest::newRow("empty-file") << true << QByteArray("") << "/tmp/x/"
                                << "Unable to get torrent info"
                                << "Unable to get torrent info. TRR error: \"";
}

void TestTorrentClient::openTorrentFailures()
{
    QFETCH(bool, withSession);
    QFETCH(QByteArray, torrentBytes);
    QFETCH(QString, destination);
    QFETCH(QString, status);
    QFETCH(QString, logPrefix);
    // Only rows that open a session need the namespace, so the row without one can run anywhere.
    if (withSession)
        VELTO_REQUIRE_NETNS();

    QString path = sandbox->path() + "/failure.torrent";
    // The path is the same for all rows, so the file written by one row must go before the next.
    // Otherwise the missing-file row would find the bytes left by the row before it.
    QFile::remove(path);
    // Tests for null and not for empty, so that a row with zero bytes still gets a file and is
    // told apart from the row with no file.
    if (!torrentBytes.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(torrentBytes);
    }

    TorrentClient client(launcherContext());
    if (withSession)
        QVERIFY(open(client));
    // Attached after the session is open, so the exact list compared below holds only what
    // openTorrent itself reports.
    Recorder recorder(client);
    LogCapture log;
    QVERIFY(!client.openTorrent(path, destination));

    QCOMPARE(recorder.events,
             (QStringList{QStringLiteral("message:Syncing game files"), "message:" + status}));
    const QStringList critical = log.lines(QStringLiteral("critical"));
    if (logPrefix.isEmpty()) {
        QVERIFY2(critical.isEmpty(), qPrintable(critical.join('\n')));
    } else {
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().startsWith(logPrefix), qPrintable(critical.first()));
    }
    QCOMPARE(client.internals().syncTimer, -1);
    if (withSession)
        QVERIFY(client.nativeSession()->get_torrents().empty());
}

void TestTorrentClient::unknownTimer()
{
    TorrentClient client(launcherContext());
    LogCapture log;
    // No timer was started, so this id can't match one of the client's. sendEvent delivers the
    // event directly, so the log line is there when it returns, without an event loop.
    QTimerEvent stray(123456);
    QCoreApplication::sendEvent(&client, &stray);
    QCOMPARE(log.lines(QStringLiteral("critical")),
             QStringList{QStringLiteral("TorrentClient::timerEvent(): programming error")});
}

// The full path: nothing on disk, everything fetched from the seeder. It checks the order in which
// the window is told, the files that result, and that the client falls silent afterwards while the
// torrent goes on seeding.
void TestTorrentClient::downloadIntoEmptyDirectory()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    Recorder recorder(client);
    QSignalSpy success(&client, &TorrentClient::success);
    QSignalSpy fetching(&client, &TorrentClient::fetching);

    QVERIFY(client.openTorrent(torrent.path, destination));
    // The wait only notices a signal emitted while it runs, so this relies on openTorrent
    // returning before success is sent from a later tick.
    QVERIFY(success.wait(syncTimeout));
    QCOMPARE(success.size(), 1);
    QCOMPARE(success.first().first().toBool(), true);
    // Told once, when the check found nothing there: the whole game to fetch.
    QCOMPARE(fetching.size(), 1);
    QCOMPARE(fetching.first().first().toLongLong(), torrent.totalSize);
    QCOMPARE(client.internals().syncTimer, -1);
    QCOMPARE(registeredTimers(&client), 1); // only the log timer is left

    // compareTrees describes the differences, so an empty string means the trees are equal. The
    // destination already ends in a slash.
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + torrent.name), QString());

    // The last tick's progress and status text reach the window before the
    // completion text replaces them.
    const QStringList &events = recorder.events;
    // One opening message plus the four closing events taken as the tail below.
    QVERIFY(events.size() >= 5);
    QCOMPARE(events.at(0), QStringLiteral("message:Syncing game files"));
    const QStringList tail = events.mid(events.size() - 4);
    // Progress is sent in steps of a ten-thousandth, so 10000 is the complete game.
    QCOMPARE(tail.at(0), QStringLiteral("progress:10000"));
    const QString total = ::formatSize(torrent.totalSize);
    // The last tick may catch the torrent as finished or already as seeding, so both are accepted.
    // Received and total size must be equal, and the speed may carry a minus sign.
    const QRegularExpression status(QStringLiteral("^message:Syncing game: (finished|seeding)\n") +
                                    QRegularExpression::escape(total + " of " + total) +
                                    QStringLiteral(" speed: -?\\d+(B|KiB|MiB|GiB)/s$"));
    QVERIFY2(status.match(tail.at(1)).hasMatch(), qPrintable(tail.at(1)));
    QCOMPARE(tail.at(2), QStringLiteral("message:Game Syncronized"));
    QCOMPARE(tail.at(3), QStringLiteral("success:true"));
    QCOMPARE(recorder.count("message:Game Syncronized"), 1);
    for (int value : recorder.progressValues)
        QVERIFY(value >= 0 && value <= 10000);
    QVERIFY(!events.contains(QStringLiteral("error")));

    // The monitor is done: later ticks say nothing.
    const int told = events.size();
    // qWait keeps the event loop running, so a monitor timer that was still alive would get to
    // fire and add events.
    QTest::qWait(1200);
    QCOMPARE(recorder.events.size(), told);

    // Seeding stays on by default.
    const lt::torrent_status st = onlyTorrent(client);
    QVERIFY(st.flags & lt::torrent_flags::auto_managed);
    QVERIFY(!(st.flags & lt::torrent_flags::paused));
}

// All data is in place and the tracker is dead, so success can only come from checking the files
// on disk. The session is also paused right after the torrent is opened, which the client has to
// undo by itself.
void TestTorrentClient::completeDataIsCheckedNotDownloaded()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    QVERIFY(testsupport::copyTree(payloadRoot, destination + torrent.name));

    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    Recorder recorder(client);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(deadTrackerTorrent.path, destination));
    // Something paused the whole session: the next tick resumes it.
    client.nativeSession()->pause();

    QVERIFY(success.wait(syncTimeout));
    QCOMPARE(success.size(), 1);
    QVERIFY(!client.nativeSession()->is_paused());
    QVERIFY(log.contains(QStringLiteral("TorrentClient::timerSync() true ")));
    // No payload at all may have been downloaded; a single refetched piece would show here.
    QCOMPARE(onlyTorrent(client).total_payload_download, qint64(0));
    QCOMPARE(
        recorder.events.mid(recorder.events.size() - 2),
        (QStringList{QStringLiteral("message:Game Syncronized"), QStringLiteral("success:true")}));
    // The launcher checked the copied data itself, shown as libtorrent's check
    // is shown, and found every byte.
    const QString checked = QStringLiteral("message:Syncing game: checking local files\n") +
                            ::formatSize(torrent.totalSize) + QStringLiteral(" of ") +
                            ::formatSize(torrent.totalSize) + QStringLiteral(" speed: ");
    QVERIFY2(std::any_of(recorder.events.cbegin(), recorder.events.cend(),
                         [&checked](const QString &event) { return event.startsWith(checked); }),
             qPrintable(recorder.events.join(QLatin1Char('\n'))));

    // The dead tracker's error reaches the log through the log timer, the
    // statistics the client asks for itself do not.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("TorrentClient::timerLog():")), 20000);
    // Looks only at lines the log timer wrote. The client's own requests for statistics would
    // otherwise fill the log without telling anything.
    for (const QString &line : log.lines(QStringLiteral("debug"))) {
        if (line.startsWith(QStringLiteral("TorrentClient::timerLog():")))
            QVERIFY2(!line.contains(QStringLiteral("session stats")) &&
                         !line.contains(QStringLiteral("added torrent")),
                     qPrintable(line));
    }
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + torrent.name), QString());
}

void TestTorrentClient::corruptedByteIsRepaired()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    QVERIFY(testsupport::copyTree(payloadRoot, destination + torrent.name));
    {
        // The inner block closes the file before the client starts, so the changed byte is written
        // out and not still sitting in a buffer when the check reads it.
        QFile file(destination + torrent.name + "/data/maps/a/level1.pak");
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(1024 * 1024 + 5));
        char byte = 0;
        QVERIFY(file.getChar(&byte));
        // Reading the byte moved the position one further, so the offset is set again before
        // writing.
        QVERIFY(file.seek(1024 * 1024 + 5));
        // XOR with a value other than zero changes the byte whatever it was, so the damage can't
        // be lost by chance.
        QVERIFY(file.putChar(char(byte ^ 0x5a)));
    }
    // Proves that the damage is visible before the repair; without this, the comparison at the end
    // could pass with nothing repaired.
    QVERIFY(!testsupport::compareTrees(payloadRoot, destination + torrent.name).isEmpty());

    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination));
    QVERIFY(success.wait(syncTimeout));
    QCOMPARE(success.size(), 1);
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + torrent.name), QString());
    // Only the damaged piece travelled, not the game.
    const qint64 downloaded = onlyTorrent(client).total_payload_download;
    // More than zero shows that something was fetched, and the upper bound allows the one damaged
    // piece plus another piece's worth of traffic.
    QVERIFY2(downloaded > 0 && downloaded <= 2 * torrent.pieceSize,
             qPrintable(QString::number(downloaded)));
}

void TestTorrentClient::seedingOffPausesAtCompletion()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    QVERIFY(testsupport::copyTree(payloadRoot, destination + torrent.name));
    // Set before the client is created, and after init has cleared the store, so the choice holds
    // for the whole sync.
    QSettings().setValue(UserSettings::seedEnabled.key(), false);

    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    // Both flags start at the opposite of what is expected, so the test also fails when the slot
    // isn't called.
    bool pausedAtSuccess = false;
    bool managedAtSuccess = true;
    // Runs inside the emission and reads the flags at that very moment, so the torrent has to be
    // paused before success is sent and not some time later.
    connect(&client, &TorrentClient::success, this, [&] {
        const lt::torrent_status st = onlyTorrent(client);
        pausedAtSuccess = bool(st.flags & lt::torrent_flags::paused);
        managedAtSuccess = bool(st.flags & lt::torrent_flags::auto_managed);
    });
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination));
    // Switching seeding off while the data is still being checked must not
    // stop the synchronisation itself.
    client.applySettings();
    QVERIFY(success.wait(syncTimeout));
    QVERIFY(pausedAtSuccess);
    QVERIFY(!managedAtSuccess);

    // The queue must not start it again behind the player's back.
    QTest::qWait(1500);
    // Being paused is not enough: libtorrent's queue may resume an auto-managed torrent on its
    // own, so that flag has to be cleared as well.
    lt::torrent_status st = onlyTorrent(client);
    QVERIFY(st.flags & lt::torrent_flags::paused);
    QVERIFY(!(st.flags & lt::torrent_flags::auto_managed));

    QSettings().setValue(UserSettings::seedEnabled.key(), true);
    client.applySettings();
    // The flags are polled because the change reaches the torrent on libtorrent's own thread,
    // after applySettings has returned.
    QTRY_VERIFY(!(onlyTorrent(client).flags & lt::torrent_flags::paused));
    st = onlyTorrent(client);
    QVERIFY(st.flags & lt::torrent_flags::auto_managed);
    // Starting to seed again is not a new sync, so success must not be sent a second time.
    QCOMPARE(success.size(), 1);
}

// Checks how repeated log lines are folded: the first of a run is written at once, and the rest
// are written as one line with a count when the run ends. Two logs are covered, tracker errors
// from the log timer and progress from the sync timer.
void TestTorrentClient::stalledSyncLogsItsProgressOnce()
{
    VELTO_REQUIRE_NETNS();
    // Nobody to download from: every tick finds the same progress.
    const QString destination = freshDirectory();
    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QVERIFY(client.openTorrent(deadTrackerTorrent.path, destination));
    // The tracker is down: it fails again at every announce.
    const QRegularExpression refused(QStringLiteral(
        R"re(^TorrentClient::timerLog\(\): ".*\[127\.0\.0\.1:\d+\] v1 Connection refused \\"\\" \((\d+)\)")re"
        R"re(( \(repeated (\d+) times\))?$)re"));
    // Reads the log anew on each call, which the retrying comparison below needs. Of the pattern's
    // groups, the first is the failure number given by libtorrent and the third is the repeat
    // count.
    const auto refusals = [&log, &refused] {
        return log.lines(QStringLiteral("debug")).filter(refused);
    };
    QTRY_COMPARE_WITH_TIMEOUT(refusals().size(), 1, 10000);
    for (int i = 0; i < 3; ++i) {
        // Zero seconds and index -1 ask for an immediate announce to all trackers. The flag is
        // needed because the minimum interval would otherwise hold the announce back.
        onlyTorrent(client).handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        QTest::qWait(700);
    }
    QTest::qWait(1000);
    // Closing writes out the runs that are still open, so it must come before the log is read for
    // the counts.
    client.closeSession();

    // The first failure, then the last with the count of those in between.
    const QStringList announces = refusals();
    QCOMPARE(announces.size(), 2);
    QCOMPARE(refused.match(announces.at(0)).captured(1), QStringLiteral("1"));
    const QRegularExpressionMatch last = refused.match(announces.at(1));
    QVERIFY2(last.hasCaptured(3), qPrintable(announces.at(1)));
    QVERIFY(last.captured(3).toInt() >= 2);
    // The repeat count leaves out the first line. If all three forced announces fail and nothing
    // else does, the last line carries failure 4 and repeated 3 times, and 3 + 1 is 4.
    QCOMPARE(last.captured(1).toInt(), last.captured(3).toInt() + 1);

    // Group 1 is the flag, group 2 the progress and group 4 the repeat count. The number between
    // flag and progress is matched but not captured, as it plays no part in deciding whether two
    // lines are the same.
    const QRegularExpression progressLine(
        QStringLiteral("^TorrentClient::timerSync\\(\\) (true|false) -?\\d+ ([0-9.e-]+)"
                       "( \\(repeated (\\d+) times\\))?$"));
    QStringList seen;
    QString previous;
    int ticks = 0;
    int folded = 0;
    // Adds the folded lines back up to ticks. For example, a line A, then A repeated 3 times, then
    // B gives 1 + 3 + 1 = 5 ticks from 3 lines, with one fold.
    for (const QString &line : log.lines(QStringLiteral("debug"))) {
        if (!line.startsWith(QStringLiteral("TorrentClient::timerSync() ")))
            continue;
        const QRegularExpressionMatch match = progressLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const QString key = match.captured(1) + QLatin1Char(' ') + match.captured(2);
        seen.append(line);
        if (match.hasCaptured(4)) {
            // A count closes the run of the line before it.
            QVERIFY2(key == previous, qPrintable(seen.join(QLatin1Char('\n'))));
            ticks += match.captured(4).toInt();
            ++folded;
        } else {
            // A line without a count must start something new; the same flag and progress twice in
            // a row should have been folded.
            QVERIFY2(key != previous, qPrintable(seen.join(QLatin1Char('\n'))));
            ++ticks;
        }
        previous = key;
    }
    // Six ticks or so, written as a line or two each time something moved.
    QVERIFY2(folded >= 1 && ticks >= 4 && seen.size() < ticks,
             qPrintable(seen.join(QLatin1Char('\n'))));
    // The run still going when the session closed is written with its count.
    QVERIFY2(seen.last().endsWith(QLatin1String(" times)")),
             qPrintable(seen.join(QLatin1Char('\n'))));
}

// Opens the same torrent twice in a row, then closes twice, then starts over with the same object.
// Both calls to openTorrent must succeed, yet leave one torrent, one monitor and one success.
void TestTorrentClient::secondOpenTorrentKeepsOneTimer()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    QVERIFY(testsupport::copyTree(payloadRoot, destination + torrent.name));

    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QCOMPARE(registeredTimers(&client), 1);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination));
    QVERIFY(client.openTorrent(torrent.path, destination));
    // Added once the launcher's check of the copied data is through.
    QTRY_COMPARE(client.nativeSession()->get_torrents().size(), std::size_t(1));
    // The log timer and at most one monitor, which may be over already.
    QVERIFY(registeredTimers(&client) <= 2);

    // Polls the spy instead of waiting for a signal, because success may already have come while
    // the event loop ran for the checks above, and a wait would then miss it.
    QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty(), syncTimeout);
    // Gives a second monitor, if there were one, the time to report success again before the count
    // is checked.
    QTest::qWait(1200);
    QCOMPARE(success.size(), 1);
    QCOMPARE(registeredTimers(&client), 1);

    client.closeSession();
    QVERIFY(!client.nativeSession());
    QCOMPARE(client.internals().logTimer, -1);
    QCOMPARE(registeredTimers(&client), 0);
    client.closeSession(); // closing twice is harmless

    // The same object opens a new session, as relocation does.
    QVERIFY(open(client));
    QVERIFY(client.openTorrent(torrent.path, destination));
    QVERIFY(success.wait(syncTimeout));
    // The spy stays attached across sessions, so this is the one from before plus one for the new
    // session.
    QCOMPARE(success.size(), 2);
}

// Checks the text report line by line. The dead tracker keeps the swarm empty, so the seed and
// peer counts are known to be 0.
void TestTorrentClient::debugReport()
{
    VELTO_REQUIRE_NETNS();
    const QString destination = freshDirectory();
    QVERIFY(testsupport::copyTree(payloadRoot, destination + torrent.name));

    TorrentClient client(launcherContext());
    QVERIFY(open(client));
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(deadTrackerTorrent.path, destination));
    QVERIFY(success.wait(syncTimeout));
    // Success may come while the torrent is still in the finished state, so the test waits for
    // seeding before it takes the report that prints the state.
    QTRY_COMPARE(int(onlyTorrent(client).state), int(lt::torrent_status::seeding));

    const QString report = client.getDebug();
    QVERIFY(report.endsWith('\n'));
    QStringList lines = report.split('\n');
    // The report ends in a newline, so splitting leaves one empty string at the end, which would
    // upset the line counts below.
    lines.removeLast();

    const QString heading(27, '=');
    QStringList expected{"Host:", heading};
    for (const QHostAddress &address : QNetworkInterface::allAddresses())
        expected << "Interface: " + address.toString();
    // Taken before the session heading is appended, so it is the index of the blank line after the
    // host part. With a single address it is 3, and the first session figure, three lines on, is
    // at index 6.
    const int hostLines = int(expected.size());
    QVERIFY(expected.contains(QStringLiteral("Interface: 127.0.0.1")));
    expected << ""
             << "Session:" << heading;
    QCOMPARE(lines.mid(0, expected.size()), expected);

    const QRegularExpression number(QStringLiteral("^\\d+$"));
    QVERIFY(lines.at(hostLines + 3).startsWith(QStringLiteral("uTP Connections: ")));
    // The label "uTP Connections: " is 17 characters long, so what is left has to be the bare
    // number.
    QVERIFY(number.match(lines.at(hostLines + 3).mid(17)).hasMatch());
    QVERIFY(number.match(lines.at(hostLines + 4).section(QStringLiteral("DWQ: "), 1)).hasMatch());
    QVERIFY(number.match(lines.at(hostLines + 5).section(QStringLiteral("RWQ: "), 1)).hasMatch());
    const QStringList block = lines.mid(hostLines + 6);
    // Three lines of heading, ten for the torrent from its name to its error, and two appended at
    // the end. A line added to the report changes this sum and the indexes below.
    QCOMPARE(block.size(), 3 + 10 + 2);
    QCOMPARE(block.mid(0, 3), (QStringList{"", "Payloads:", heading}));
    QCOMPARE(block.at(3), torrent.name);
    QCOMPARE(block.at(4), QString(27, '-'));
    QCOMPARE(block.at(5), "Size:" + QString::number(torrent.totalSize));
    // The state is printed as libtorrent's number, where 5 is seeding.
    QCOMPARE(block.at(6), QStringLiteral("State:5"));
    QVERIFY(block.at(7).startsWith(QStringLiteral("DL rate:")));
    QVERIFY(block.at(8).startsWith(QStringLiteral("UL rate:")));
    QCOMPARE(block.at(9), QStringLiteral("Seeds:0"));
    QCOMPARE(block.at(10), QStringLiteral("Peers:0"));
    // Here progress is libtorrent's fraction, so complete is 1 and not the 10000 sent to the
    // window.
    QCOMPARE(block.at(11), QStringLiteral("Progress:1"));
    QCOMPARE(block.at(12), QStringLiteral("Error:"));
    // Appended after the fixed block: the tracker's last answer and the swarm.
    QVERIFY2(
        block.at(13).startsWith(
            "Tracker:" + QString::fromStdString(onlyTorrent(client).handle.trackers().front().url)),
        qPrintable(block.at(13)));
    QCOMPARE(block.at(14), QStringLiteral("Peers known:0"));
}

// Creates an application object without a GUI, so no display is needed, while timers, signals and
// the event dispatcher still work. The moc file is included below because the class with Q_OBJECT
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTorrentClient)
#include "tst_torrentclient.moc"
