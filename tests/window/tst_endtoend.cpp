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
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

using testsupport::HttpFixture;
using testsupport::readFile;

namespace {
// What the launcher is doing when the signal comes.
enum class QuitWhen { GameRunning, Ready, BoxOpen };
} // namespace
Q_DECLARE_METATYPE(QuitWhen)

namespace {
// The game: records where and how it was started, waits to be let go.
const QByteArray kGameScript = R"(#!/bin/sh
[ -n "$GAME_PID" ] && echo $$ > "$GAME_PID"
pwd > "$GAME_RECORD"
for arg in "$@"; do printf '%s\n' "$arg" >> "$GAME_RECORD"; done
echo started >> "$GAME_STARTS"
while [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
rm -f "$GAME_HOLD"
)";
const QString kGame = QStringLiteral("End To End");
const QString kTitle = kGame; // the window carries the game's name
// The unskinned window's buttons.
const QPoint kPlay(166, 326);
const QPoint kClose(336, 16);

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
    void signalQuitsInOrder_data();
    void signalQuitsInOrder();
    void keyboardPlaysAndNeverQuits();

private:
    QString file(const QString &name) const { return work.filePath(name); }
    // Plays one round: waits until Play takes a click, checks the window hides
    // while the game runs and comes back after, then quits the launcher.
    void playOnce(LauncherProcess &launcher, int startsBefore);
    // A game that a failed test or the launcher left running is the test's to
    // stop, or it holds on to the files and ports the next tests need.
    void stopGameLeftBehind() const;

    QTemporaryDir work;
    QByteArray published;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<HttpFixture> http;
};

void TestEndToEnd::initTestCase()
{
    VELTO_REQUIRE_DESKTOP();

    PublishedGame game = publishGame(work.path(),
                                     {{QStringLiteral("data/world.pak"), 3 * 1024 * 1024},
                                      {QStringLiteral("data/maps/a.map"), 5000},
                                      {QStringLiteral("readme.txt"), 100}},
                                     kGameScript);
    QVERIFY2(game.error.isEmpty(), qPrintable(game.error));
    published = game.torrent;
    tracker = std::move(game.tracker);
    seeder = std::move(game.seeder);
    http = std::move(game.http);

    qputenv("GAME_RECORD", QFile::encodeName(file(QStringLiteral("record"))));
    qputenv("GAME_STARTS", QFile::encodeName(file(QStringLiteral("starts"))));
    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
    qputenv("GAME_PID", QFile::encodeName(file(QStringLiteral("pid"))));
}

void TestEndToEnd::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
    http.reset();
}

void TestEndToEnd::stopGameLeftBehind() const
{
    const QByteArray pid = readFile(file(QStringLiteral("pid"))).trimmed();
    if (!pid.isEmpty() && QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)))
        ::kill(pid_t(pid.toLongLong()), SIGKILL);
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

void TestEndToEnd::signalQuitsInOrder_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QuitWhen>("when");

    QTest::newRow("SIGTERM-while-the-game-runs") << int(SIGTERM) << QuitWhen::GameRunning;
    QTest::newRow("SIGINT-when-ready") << int(SIGINT) << QuitWhen::Ready;
    QTest::newRow("SIGHUP-over-a-box") << int(SIGHUP) << QuitWhen::BoxOpen;
}

void TestEndToEnd::signalQuitsInOrder()
{
    QFETCH(int, signalNumber);
    QFETCH(QuitWhen, when);

    // One fixture is channel and tracker both: it hears the stop.
    HttpFixture server;
    QVERIFY(server.listen());
    const QString payload = file(QStringLiteral("quit/linux"));
    if (!QFileInfo::exists(payload)) {
        QVERIFY(testsupport::copyTree(file(QStringLiteral("seed/linux")), payload));
    }
    const testsupport::TorrentFile torrent =
        testsupport::makeTorrent(payload, file(QStringLiteral("quit.torrent")),
                                 server.url(QStringLiteral("/announce")), 64 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty());
    server.setHandler([when](const HttpFixture::Request &request) {
        if (request.target.startsWith("/announce"))
            return HttpFixture::reply(200, "d8:intervali1800e5:peers0:e");
        return when == QuitWhen::BoxOpen ? HttpFixture::reply(500, "down")
                                         : HttpFixture::reply(200, "FRESH");
    });
    const auto announced = [&server](const QByteArray &event) {
        for (const HttpFixture::Request &request : server.requests()) {
            if (request.target.startsWith("/announce") && request.target.contains("event=" + event))
                return true;
        }
        return false;
    };

    LauncherSandbox sandbox("[global]\nname=" + kGame.toUtf8() +
                            "\nchannel=" + server.url(QStringLiteral("/channel/")).toUtf8() +
                            "\nexecutable=linux/game\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    // The data is complete already: the check finds it and Play is offered.
    const QString data = sandbox.dataDir(kGame);
    QVERIFY(
        testsupport::copyTree(file(QStringLiteral("quit")), data + QStringLiteral("/game_data")));
    QVERIFY(QFile::copy(torrent.path, data + QStringLiteral("/game.torrent")));
    QFile::remove(file(QStringLiteral("pid")));

    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    const quint64 window = launcher.waitForWindow(kTitle);
    QVERIFY2(window, qPrintable(launcher.standardError()));
    if (when == QuitWhen::BoxOpen) {
        QVERIFY2(launcher.waitForWindow(QStringLiteral("Unable to check update server")),
                 qPrintable(launcher.standardError()));
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(announced("started"), qPrintable(launcher.standardError()),
                                  20000);
    }
    if (when == QuitWhen::GameRunning) {
        QDeadlineTimer deadline(30000);
        while (!QFileInfo::exists(file(QStringLiteral("pid"))) && !deadline.hasExpired()) {
            launcher.click(window, kPlay.x(), kPlay.y());
            QTest::qWait(500);
        }
        QVERIFY2(QFileInfo::exists(file(QStringLiteral("pid"))),
                 qPrintable(launcher.standardError()));
        QTRY_VERIFY_WITH_TIMEOUT(launcher.visibleWindow(kTitle) == 0, 10000);
    }
    const QByteArray gamePid = readFile(file(QStringLiteral("pid"))).trimmed();
    const QString gameProc = QStringLiteral("/proc/") + QString::fromLatin1(gamePid);
    const auto stopOrphan = qScopeGuard([this] { stopGameLeftBehind(); });

    QVERIFY(launcher.signal(signalNumber));
    QVERIFY2(launcher.waitForExit(15000), qPrintable(launcher.standardError()));
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY2(launcher.standardError().contains(
                 QStringLiteral("QuitOnSignals: signal %1 quits the launcher").arg(signalNumber)),
             qPrintable(launcher.standardError()));
    if (when != QuitWhen::BoxOpen)
        QTRY_VERIFY2_WITH_TIMEOUT(announced("stopped"), "the tracker heard no stop", 5000);
    if (when == QuitWhen::GameRunning) {
        // Ended and reaped by the launcher, not left running on its own.
        QVERIFY2(!QFileInfo::exists(gameProc), gamePid.constData());
    }
}

void TestEndToEnd::keyboardPlaysAndNeverQuits()
{
    LauncherSandbox sandbox("[global]\nname=" + kGame.toUtf8() +
                            "\nchannel=" + http->url(QStringLiteral("/channel/")).toUtf8() +
                            "\nexecutable=linux/game\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const int startsBefore = lines(file(QStringLiteral("starts"))).size();
    // The game downloads in well under a second: until the keys below have
    // been tried, the update server keeps the launcher from having any data.
    const int requestsBefore = http->requests().size();
    QFile::remove(file(QStringLiteral("pid")));
    http->setHeld(true);
    const auto release = qScopeGuard([this] { http->setHeld(false); });
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    const auto stopGame = qScopeGuard([this] { stopGameLeftBehind(); });
    const quint64 window = launcher.waitForWindow(kTitle);
    QVERIFY2(window, qPrintable(launcher.standardError()));
    QTRY_VERIFY(http->requests().size() > requestsBefore);

    // The first key a player tries presses nothing, least of all close.
    QVERIFY(launcher.pressKeys(window, {QStringLiteral("space")}));
    QTest::qWait(500);
    QVERIFY2(launcher.isRunning(), qPrintable(launcher.standardError()));
    QCOMPARE(launcher.visibleWindow(kTitle), window);
    QCOMPARE(lines(file(QStringLiteral("starts"))).size(), startsBefore);
    http->setHeld(false);

    // Return does nothing until the data is complete, then starts the game.
    QDeadlineTimer deadline(90000);
    while (lines(file(QStringLiteral("starts"))).size() == startsBefore && !deadline.hasExpired()) {
        launcher.pressKeys(window, {QStringLiteral("Return")});
        QTest::qWait(500);
    }
    QVERIFY2(lines(file(QStringLiteral("starts"))).size() == startsBefore + 1,
             qPrintable(launcher.standardError()));
    QTRY_VERIFY_WITH_TIMEOUT(launcher.visibleWindow(kTitle) == 0, 10000);
    QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
    QVERIFY(launcher.waitForWindow(kTitle, 10000));

    // Tabbing onto the close button and pressing Space keeps it running.
    QVERIFY(launcher.pressKeys(
        window, {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("space")}));
    QTest::qWait(500);
    QVERIFY2(launcher.isRunning(), qPrintable(launcher.standardError()));
    QCOMPARE(lines(file(QStringLiteral("starts"))).size(), startsBefore + 1);

    QVERIFY(launcher.click(window, kClose.x(), kClose.y()));
    QVERIFY(launcher.waitForExit(15000));
    QCOMPARE(launcher.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
