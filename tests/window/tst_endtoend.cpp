// The whole job of the installed launcher, driven from outside as a player
// would: a fresh HOME, a loopback update server that sends a new torrent, a
// tracker and a seeder; then a second start that only re-checks.
#include "launcherprocess.h"
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

using testsupport::HttpFixture;

namespace {
// The game: records where and how it was started, waits to be let go.
const QByteArray kGameScript = R"(#!/bin/sh
pwd > "$GAME_RECORD"
for arg in "$@"; do printf '%s\n' "$arg" >> "$GAME_RECORD"; done
echo started >> "$GAME_STARTS"
while [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
rm -f "$GAME_HOLD"
)";
const QString kGame = QStringLiteral("End To End");
const QString kTitle = QStringLiteral("Velto Launcher");
// The unskinned window's buttons.
const QPoint kPlay(166, 326);
const QPoint kClose(336, 16);

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList lines(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void downloadPlayAndRecheck();

private:
    QString file(const QString &name) const { return work.filePath(name); }
    // Plays one round: waits until Play takes a click, checks the window hides
    // while the game runs and comes back after, then quits the launcher.
    void playOnce(LauncherProcess &launcher, int startsBefore);

    QTemporaryDir work;
    QByteArray published;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<HttpFixture> http;
};

void TestEndToEnd::initTestCase()
{
    VELTO_REQUIRE_DESKTOP();

    const QString payload = file(QStringLiteral("seed/linux"));
    QVERIFY(testsupport::makePayload(payload, {{QStringLiteral("data/world.pak"), 3 * 1024 * 1024},
                                               {QStringLiteral("data/maps/a.map"), 5000},
                                               {QStringLiteral("readme.txt"), 100}}));
    QFile game(payload + QStringLiteral("/game"));
    QVERIFY(game.open(QIODevice::WriteOnly));
    game.write(kGameScript);
    game.close();

    tracker = std::make_unique<testsupport::Tracker>();
    const testsupport::TorrentFile torrent = testsupport::makeTorrent(
        payload, file(QStringLiteral("published.torrent")), tracker->announceUrl(), 64 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty());
    published = readFile(torrent.path);
    QString error;
    QVERIFY2(tracker->start({torrent.infoHash}, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    QVERIFY2(seeder->start(torrent.path, file(QStringLiteral("seed")), &error), qPrintable(error));

    // FRESH for the published torrent's digest, the torrent for any other.
    const QByteArray current = QCryptographicHash::hash(published, QCryptographicHash::Md5).toHex();
    http = std::make_unique<HttpFixture>();
    QVERIFY(http->listen());
    http->setHandler([this, current](const HttpFixture::Request &request) {
        if (request.target.endsWith("/latest/" + current))
            return HttpFixture::reply(200, "FRESH");
        return HttpFixture::reply(200, "UPDATE:" + published);
    });

    qputenv("GAME_RECORD", QFile::encodeName(file(QStringLiteral("record"))));
    qputenv("GAME_STARTS", QFile::encodeName(file(QStringLiteral("starts"))));
    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
}

void TestEndToEnd::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
    http.reset();
}

void TestEndToEnd::playOnce(LauncherProcess &launcher, int startsBefore)
{
    const quint64 window = launcher.waitForWindow(kTitle);
    QVERIFY2(window, qPrintable(launcher.standardError()));

    // Play is disabled until the data is complete; a player keeps clicking.
    QDeadlineTimer deadline(90000);
    while (lines(file(QStringLiteral("starts"))).size() == startsBefore && !deadline.hasExpired()) {
        launcher.click(window, kPlay.x(), kPlay.y());
        QTest::qWait(500);
    }
    QVERIFY2(lines(file(QStringLiteral("starts"))).size() == startsBefore + 1,
             qPrintable(QStringLiteral("%1 requests; launcher said:\n%2")
                            .arg(http->requests().size())
                            .arg(launcher.standardError())));

    QTRY_VERIFY_WITH_TIMEOUT(launcher.visibleWindow(kTitle) == 0, 10000);
    QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
    QVERIFY(launcher.waitForWindow(kTitle, 10000));

    QVERIFY(launcher.click(window, kClose.x(), kClose.y()));
    QVERIFY(launcher.waitForExit(15000));
    QCOMPARE(launcher.exitCode(), 0);
}

void TestEndToEnd::downloadPlayAndRecheck()
{
    LauncherSandbox sandbox("[global]\nname=" + kGame.toUtf8() +
                            "\nchannel=" + http->url(QStringLiteral("/channel/")).toUtf8() +
                            "\nexecutable=linux/game\nargs=-windowed, --name Player One\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString data = sandbox.dataDir(kGame);

    {
        LauncherProcess first(sandbox);
        QVERIFY(first.start());
        playOnce(first, 0);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(readFile(data + QStringLiteral("/game.torrent")), published);
    QCOMPARE(testsupport::compareTrees(file(QStringLiteral("seed")),
                                       data + QStringLiteral("/game_data")),
             QString());
    QCOMPARE(lines(file(QStringLiteral("record"))),
             (QStringList{data + QStringLiteral("/game_data/linux"), QStringLiteral("-windowed"),
                          QStringLiteral("--name Player One")}));

    // The second start finds its torrent current and its data complete.
    const qint64 uploaded = seeder->uploadedPayload();
    {
        LauncherProcess second(sandbox);
        QVERIFY(second.start());
        playOnce(second, 1);
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(http->requests().size(), 2);
    const QByteArray digest = QCryptographicHash::hash(published, QCryptographicHash::Md5).toHex();
    QVERIFY(http->requests().at(1).target.endsWith("/latest/" + digest));
    QCOMPARE(seeder->uploadedPayload(), uploaded);
    QCOMPARE(http->requests().at(1).header("User-Agent"), QByteArray("VeltoLauncher/2"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
