// A download whose sources go away and come back: the tracker, the web seed,
// the only seeder. Whatever was down and for how long, the download moves again
// soon after the source is back, without a restart. Real tracker, real web seed
// (the tests' HTTP server), real seeder on loopback.
#include "app/launchercontext.h"
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

namespace lt = libtorrent;
using testsupport::HttpFixture;

namespace {

// What goes away for the outage.
enum class Outage {
    TrackerAndWebSeed, // the only sources of a torrent nobody else seeds
    Tracker,           // the seeder is there, but only the tracker names it
    Seeder,            // the only seeder, in the middle of the download, and it
                       // cannot call the launcher
};

// The launcher must be moving again this soon after the source is back.
constexpr int healMs = 60000;

lt::torrent_status onlyTorrent(TorrentClient &client)
{
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    if (handles.size() != 1)
        return lt::torrent_status();
    return handles.front().status();
}

} // namespace
Q_DECLARE_METATYPE(Outage)

class TestSourceRecovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sourceReturns_data();
    void sourceReturns();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<HttpFixture> webServer;
    QHash<Outage, testsupport::TorrentFile> torrents;
    int directoryCount = 0;
};

void TestSourceRecovery::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("SourceRecoveryTest"));

    payloadRoot = sandbox->path() + "/seed/game";
    QVERIFY(testsupport::makePayload(payloadRoot, testsupport::smallGame()));
    tracker = std::make_unique<testsupport::Tracker>();
    webServer = std::make_unique<HttpFixture>();
    QVERIFY(webServer->listen());
    const QString seedRoot = QFileInfo(payloadRoot).path();
    webServer->setHandler([seedRoot](const HttpFixture::Request &request) {
        return HttpFixture::webSeedFile(seedRoot, request);
    });

    // The piece size sets the info-hash: one payload, a swarm per row.
    torrents[Outage::TrackerAndWebSeed] =
        testsupport::makeTorrent(payloadRoot, sandbox->path() + "/web.torrent",
                                 tracker->announceUrl(), 16 * 1024, webServer->url("/web/"));
    torrents[Outage::Tracker] = testsupport::makeTorrent(
        payloadRoot, sandbox->path() + "/tracker.torrent", tracker->announceUrl(), 32 * 1024);
    torrents[Outage::Seeder] = testsupport::makeTorrent(
        payloadRoot, sandbox->path() + "/seeder.torrent", tracker->announceUrl(), 64 * 1024);
    QStringList whitelist;
    for (const testsupport::TorrentFile &made : std::as_const(torrents)) {
        QVERIFY(!made.infoHash.isEmpty());
        whitelist << made.announcedHashes;
    }
    QString error;
    QVERIFY2(tracker->start(whitelist, &error), qPrintable(error));
}

void TestSourceRecovery::cleanup()
{
    QSettings().clear();
}

void TestSourceRecovery::sourceReturns_data()
{
    QTest::addColumn<Outage>("outage");
    QTest::addColumn<int>("downMs");
    // Longer than libtorrent's own retries last: its tracker back-off has
    // reached two minutes after 75 s, and three failed connections within
    // its reconnect time drop a peer.
    QTest::newRow("tracker-and-web-seed-down-80s") << Outage::TrackerAndWebSeed << 80000;
    QTest::newRow("tracker-down-80s") << Outage::Tracker << 80000;
    QTest::newRow("only-seeder-down-40s") << Outage::Seeder << 40000;
}

void TestSourceRecovery::sourceReturns()
{
    QFETCH(Outage, outage);
    QFETCH(int, downMs);
    const testsupport::TorrentFile &chosen = torrents.value(outage);
    const QString whitelistFile = tracker->whitelistFile();
    const QStringList whitelist = QString::fromLatin1(testsupport::readFile(whitelistFile))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    QString error;
    testsupport::Seeder seeder;
    if (outage != Outage::TrackerAndWebSeed) {
        QVERIFY2(seeder.start(chosen.path, QFileInfo(payloadRoot).path(), &error),
                 qPrintable(error));
    }
    // Down before the launcher asks: in the tracker's place an HTTP server
    // answers every announce with 503 and counts them; the web seed refuses
    // connections.
    HttpFixture deadTracker;
    const quint16 webPort = webServer->port();
    if (outage != Outage::Seeder) {
        tracker->stop();
        QVERIFY(deadTracker.listen(quint16(tracker->port())));
        deadTracker.setReply(HttpFixture::reply(503, QByteArray()));
    }
    if (outage == Outage::TrackerAndWebSeed)
        webServer->close();
    if (outage == Outage::Seeder)
        seeder.setUploadLimit(64 * 1024);

    const QString destination = sandbox->path() + QStringLiteral("/dest%1").arg(++directoryCount);
    QVERIFY(QDir().mkpath(destination));
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QStringList messages;
    connect(&client, &TorrentClient::message, this,
            [&messages](const QString &text) { messages << text; });
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(chosen.path, destination + "/"));

    if (outage == Outage::Seeder) {
        // In the middle of the download: some payload is in, most is not.
        QTRY_VERIFY_WITH_TIMEOUT(onlyTorrent(client).total_wanted_done > 0, 30000);
        seeder.stop();
    }
    QElapsedTimer down;
    down.start();
    QTest::qWait(downMs);
    QVERIFY(success.isEmpty());
    const qint64 doneBefore = onlyTorrent(client).total_wanted_done;
    QVERIFY(doneBefore < chosen.totalSize);

    if (outage != Outage::Seeder) {
        const int announces = int(deadTracker.requests().size());
        qInfo("%d announces in %lld s of the tracker's outage", announces, down.elapsed() / 1000);
        // A tracker that stays away costs an announce every few tens of
        // seconds, not one per tick: one for each info-hash it is told of.
        const int hashes = int(chosen.announcedHashes.size());
        QVERIFY2(announces >= hashes && announces <= (downMs / 20000 + 1) * hashes,
                 qPrintable(QString::number(announces)));
        deadTracker.close();
        QVERIFY2(tracker->start(whitelist, &error), qPrintable(error));
    }
    if (outage == Outage::TrackerAndWebSeed)
        QVERIFY(webServer->listen(webPort));
    if (outage == Outage::Tracker)
        seeder.reannounce();
    if (outage == Outage::Seeder) {
        // The launcher may be out of the seeder's reach: it must call.
        QVERIFY2(seeder.restart(false, &error), qPrintable(error));
    }

    QElapsedTimer back;
    back.start();
    QVERIFY2(success.wait(healMs), qPrintable(messages.value(messages.size() - 1)));
    qInfo("complete %lld s after the source came back", back.elapsed() / 1000);
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + "/game"), QString());
}

QTEST_GUILESS_MAIN(TestSourceRecovery)
#include "tst_sourcerecovery.moc"
