// The launch as the player sees it: from the freshly built window through the
// update check and the synchronisation to an enabled Play button, against a
// real update server, tracker and seeder on loopback.
#include "app/launchercontext.h"
#include "support/httpfixture.h"
#include "support/modalanswerer.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "update/updateserver.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::HttpFixture;
using testsupport::readFile;

namespace {
const QString kReady = QStringLiteral("Ready, Press Play button to begin!");
const QString kCheckTitle = QStringLiteral("Unable to check update server");
// The status line while a first install waits to check the update server again.
const QRegularExpression kRetryCountdown(QStringLiteral(
    "^The game's servers cannot be reached,\ntrying again in (\\d+) s: press F5 to try now$"));

// Lists the first argument of each recorded emission in the order they came. value(0) gives an
// invalid QVariant for an emission without arguments, which becomes an empty string instead of an
// out-of-range access.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result.append(args.value(0).toString());
    return result;
}
} // namespace

// The tracker, the seeder and the published torrent are set up once and serve all the tests. The
// HTTP server, the box answerer, the window and its spies belong to one row: they are members, so
// that cleanup() can release them in order even when a failed check leaves the test function
// early.
class TestLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void stateTable_data();
    void stateTable();
    void retry_data();
    void retry();
    void launcherTooOld();
    void sessionFailed();

private:
    QString gameData() const { return sandbox.filePath(QStringLiteral("data/game_data")); }
    QString seedRoot() const { return sandbox.filePath(QStringLiteral("seed")); }
    // Empty `retryDelays` keeps the launcher's own.
    void startWindow(bool playOnError, const QList<int> &retryDelays = {});
    // Finds the button by its object name in the current window, so it can be used only between
    // startWindow() and the window's reset.
    QPushButton *play() const
    {
        return window->findChild<QPushButton *>(QStringLiteral("playButton"));
    }
    QString status() const
    {
        return window->findChild<QLabel *>(QStringLiteral("reportLabel"))->text();
    }

    // Declared before the other members and so destroyed after them: the directory is still there
    // while anything that uses files in it goes away.
    QTemporaryDir sandbox;
    testsupport::TorrentFile torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<HttpFixture> http;
    std::unique_ptr<testsupport::ModalAnswerer> boxes;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<QSignalSpy> updateSpy;
    std::unique_ptr<QSignalSpy> syncSpy;
};

void TestLaunch::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    testsupport::isolateUserEnvironment(QStringLiteral("Launch Game"));
    // The payload sits in a "linux" directory below the seed root. The torrent is made from that
    // directory, while the seeder gets its parent, so the same relative paths hold on both sides
    // when the trees are compared.
    QVERIFY(testsupport::makePayload(seedRoot() + QStringLiteral("/linux"),
                                     {{QStringLiteral("game"), 3000},
                                      {QStringLiteral("data/level1.pak"), 200000},
                                      {QStringLiteral("data/sub/tiny.txt"), 17}}));
    // The order matters: the torrent needs the tracker's announce URL, and the tracker can start
    // only with the hashes that come out of the finished torrent.
    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(seedRoot() + QStringLiteral("/linux"),
                                       sandbox.filePath(QStringLiteral("published.torrent")),
                                       tracker->announceUrl());
    QVERIFY(!torrent.infoHash.isEmpty());
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    QVERIFY2(seeder->start(torrent.path, seedRoot(), &error), qPrintable(error));
}

void TestLaunch::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
}

void TestLaunch::init()
{
    // Settings, torrent and game data of the row before must be gone. A torrent left behind would
    // change the digest the launcher sends and turn a first install into an update.
    QSettings().clear();
    QDir(sandbox.filePath(QStringLiteral("data"))).removeRecursively();
    http = std::make_unique<HttpFixture>();
    QVERIFY(http->listen());
    boxes = std::make_unique<testsupport::ModalAnswerer>();
}

void TestLaunch::cleanup()
{
    // The spies go before the window whose objects they watch, and the window goes before the
    // answerer and the server, so it never outlives what it talks to.
    syncSpy.reset();
    updateSpy.reset();
    window.reset();
    boxes.reset();
    http.reset();
}

// Writes the configuration, builds the window on it and attaches the spies. init() must have run,
// because the channel URL comes from the listening HTTP fixture, and a handler or reply has to be
// set before the event loop next runs.
void TestLaunch::startWindow(bool playOnError, const QList<int> &retryDelays)
{
    testsupport::setUpPaths(
        sandbox.path(),
        "[global]\nname=Launch Game\nchannel=" + http->url("/channel/").toUtf8() +
            "\nexecutable=linux/game\nplay_on_error=" + (playOnError ? "yes" : "false") + "\n");
    window = std::make_unique<MainWindow>(launcherContext(), qApp, nullptr);
    // The first check waits for the event loop.
    window->findChild<LaunchSequence *>()->setRetryDelays(retryDelays);
    // Both spies are attached before control returns to the event loop, so the first "Connecting
    // to update server" is recorded too.
    updateSpy =
        std::make_unique<QSignalSpy>(window->findChild<UpdateServer *>(), &UpdateServer::message);
    syncSpy =
        std::make_unique<QSignalSpy>(window->findChild<TorrentClient *>(), &TorrentClient::message);
    window->show();
}

void TestLaunch::stateTable_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<bool>("playOnError");
    QTest::addColumn<bool>("torrentAtHand");
    QTest::addColumn<bool>("dataAtHand");
    QTest::addColumn<QStringList>("updateTexts");
    QTest::addColumn<QString>("box"); // "critical", "warning" or empty
    QTest::addColumn<bool>("ready");

    const QString connecting = QStringLiteral("Connecting to update server");
    const QString failed = QStringLiteral("Error connectin to update server");
    // The bare "UPDATE:" is only a prefix: stateTable() appends the bytes of the published torrent
    // to it.
    QTest::newRow("update-then-download")
        << 200 << QByteArray("UPDATE:") << false << false << false
        << QStringList{connecting, QStringLiteral("Applying update to game BT-info"),
                       QStringLiteral("BT-info updated")}
        << QString() << true;
    QTest::newRow("fresh-with-data-at-hand")
        << 200 << QByteArray("FRESH") << false << true << true
        << QStringList{connecting, QStringLiteral("No updates avaliable")} << QString() << true;
    // A torrent is at hand, but play_on_error is off, so the failed check ends the launch with a
    // critical box.
    QTest::newRow("check-failed") << 500 << QByteArray() << false << true << false
                                  << QStringList{connecting, failed} << "critical" << false;
    QTest::newRow("check-failed-going-on") << 500 << QByteArray() << true << true << false
                                           << QStringList{connecting, failed} << "warning" << true;
    // play_on_error is on here, yet without a torrent there is nothing to go on with, so the box
    // is critical all the same.
    QTest::newRow("check-failed-no-torrent")
        << 500 << QByteArray() << true << false << false << QStringList{connecting, failed}
        << "critical" << false;
    // A damaged update is a failed check: the torrent at hand still serves.
    QTest::newRow("damaged-update-going-on")
        << 200 << QByteArray("UPDATE:d4:infod") << true << true << false
        << QStringList{connecting, QStringLiteral("Applying update to game BT-info"),
                       QStringLiteral("BT-info update is damaged")}
        << "warning" << true;
    // The verdict is matched by case: "fresh" is not "FRESH", and an answer the launcher does not
    // know counts as a failed check.
    QTest::newRow("insane-server")
        << 200 << QByteArray("fresh") << false << true << false
        << QStringList{connecting, QStringLiteral("Update server is insane.")} << "critical"
        << false;
}

// Prepares the disk and the server's answer as the row says, starts the window and waits for one
// of two ends: Ready with the files in place, or a box and a disabled Play button. The messages,
// the request and the box are then checked for both.
void TestLaunch::stateTable()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, verdict);
    QFETCH(bool, playOnError);
    QFETCH(bool, torrentAtHand);
    QFETCH(bool, dataAtHand);
    QFETCH(QStringList, updateTexts);
    QFETCH(QString, box);
    QFETCH(bool, ready);

    const QByteArray published = readFile(torrent.path);
    QByteArray body = verdict;
    // Only the exact prefix is completed. The damaged row brings its own broken tail and must
    // reach the launcher unchanged.
    if (verdict == "UPDATE:")
        body += published;
    http->setReply(HttpFixture::reply(httpStatus, body));

    QDir().mkpath(sandbox.filePath(QStringLiteral("data")));
    // QFile::copy() does not overwrite, so this relies on init() having removed the data
    // directory.
    if (torrentAtHand)
        QVERIFY(QFile::copy(torrent.path, sandbox.filePath(QStringLiteral("data/game.torrent"))));
    if (dataAtHand)
        QVERIFY(testsupport::copyTree(seedRoot(), gameData()));
    // The seeder is shared by the rows and its counter carries on between them, so only the
    // difference says something about this row.
    const qint64 uploadedBefore = seeder->uploadedPayload();

    startWindow(playOnError);
    // The event loop has not run since the window was built, so this is the state before the first
    // check.
    QCOMPARE(status(), QStringLiteral("Loading Game Information"));
    QVERIFY(!play()->isEnabled());

    if (ready) {
        QTRY_COMPARE_WITH_TIMEOUT(status(), kReady, 60000);
        QVERIFY(play()->isEnabled());
        QCOMPARE(testsupport::compareTrees(seedRoot(), gameData()), QString());
        QCOMPARE(readFile(getGameTorrentFile()), published);
        QVERIFY(texts(*syncSpy).startsWith(QStringLiteral("Syncing game files")));
        QCOMPARE(texts(*syncSpy).last(), QStringLiteral("Game Syncronized"));
        // With complete data on disk the launcher has only to check it. An unchanged counter shows
        // that it fetched no payload from the seeder.
        if (dataAtHand)
            QCOMPARE(seeder->uploadedPayload(), uploadedBefore);
    } else {
        QTRY_COMPARE(boxes->boxes().size(), 1);
        // Nothing else is going to happen: the sequence stopped for good or,
        // with nothing to start from, waits half a minute to check again.
        QTest::qWait(1000);
        QVERIFY(!play()->isEnabled());
        if (torrentAtHand) {
            QCOMPARE(status(), updateTexts.last());
        } else {
            const QRegularExpressionMatch waiting = kRetryCountdown.match(status());
            QVERIFY2(waiting.hasMatch(), qPrintable(status()));
            // The first wait is 30 s and the pause above takes one of them, so the line shows 30
            // or 29.
            QVERIFY(waiting.captured(1).toInt() >= 29);
        }
        QVERIFY(syncSpy->isEmpty());
    }
    QCOMPARE(texts(*updateSpy), updateTexts);
    QCOMPARE(http->requests().size(), 1);
    // The request ends in the MD5 of the torrent the launcher already has. With none at hand it is
    // the digest of empty input, so the target has the same form in both cases.
    const QByteArray digest =
        QCryptographicHash::hash(torrentAtHand ? published : QByteArray(), QCryptographicHash::Md5)
            .toHex();
    QCOMPARE(http->requests().first().target, "/channel/linux/latest/" + digest);

    if (box.isEmpty()) {
        QVERIFY(boxes->boxes().isEmpty());
        return;
    }
    QCOMPARE(boxes->boxes().size(), 1);
    const testsupport::SeenBox seen = boxes->boxes().first();
    QCOMPARE(seen.title, kCheckTitle);
    QVERIFY(seen.hadParent);
    // The icon tells the two outcomes apart: a warning when the launch goes on with the current
    // version, a critical box when it cannot.
    if (box == QLatin1String("warning")) {
        QCOMPARE(seen.icon, QMessageBox::Warning);
        QCOMPARE(seen.text,
                 QStringLiteral("Unable to check update server.\n\nLet's imagine that our "
                                "current version is known as latest one."));
    } else {
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.text,
                 QStringLiteral("Unable to check update server.\n\nCheck network and try again."));
    }
}

void TestLaunch::retry_data()
{
    QTest::addColumn<bool>("refused"); // no server at first, rather than one that fails
    QTest::addColumn<QString>("then"); // after the first failure: "wait", "f5" or "close"

    QTest::newRow("refused-back-by-itself") << true << "wait";
    QTest::newRow("failing-f5") << false << "f5";
    QTest::newRow("window-closed-while-waiting") << false << "close";
}

// A first install whose update server is away at first: once it answers, the
// launch goes on as any other start.
void TestLaunch::retry()
{
    QFETCH(bool, refused);
    QFETCH(QString, then);

    const QByteArray published = readFile(torrent.path);
    int answers = 0;
    // The first request that reaches a server that is there fails.
    http->setHandler([&answers, &published, refused](const HttpFixture::Request &) {
        return ++answers == 1 && !refused ? HttpFixture::reply(500, QByteArray())
                                          : HttpFixture::reply(200, "UPDATE:" + published);
    });
    // The F5 row's wait is longer than the test waits for Ready.
    startWindow(false, {then == QLatin1String("f5") ? 120000 : 1500, 120000});
    // The port is noted before the server closes. The configuration names it, so the server has to
    // come back on the same one to be found.
    const quint16 port = http->port();
    if (refused)
        http->close();

    QTRY_COMPARE(boxes->boxes().size(), 1);
    QCOMPARE(boxes->boxes().first().icon, QMessageBox::Critical);
    QTRY_VERIFY2(kRetryCountdown.match(status()).hasMatch(), qPrintable(status()));
    const int requestsBefore = int(http->requests().size());
    QCOMPARE(requestsBefore, refused ? 0 : 1);
    if (refused)
        QVERIFY(http->listen(port));

    if (then == QLatin1String("close")) {
        // The window goes with a check due in 1.5 s. The 2.5 s pause outlasts that, so an
        // unchanged request count shows that the pending check went with it.
        window.reset();
        QTest::qWait(2500);
        QCOMPARE(http->requests().size(), requestsBefore);
        return;
    }
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    if (then == QLatin1String("f5")) {
        // The second press finds the check under way and adds none.
        QTest::keyClick(window.get(), Qt::Key_F5);
        QTest::keyClick(window.get(), Qt::Key_F5);
    }
    QTRY_COMPARE_WITH_TIMEOUT(status(), kReady, 60000);
    QVERIFY(play()->isEnabled());
    QCOMPARE(testsupport::compareTrees(seedRoot(), gameData()), QString());
    QCOMPARE(readFile(getGameTorrentFile()), published);
    // Once running, F5 has nothing to retry.
    QTest::keyClick(window.get(), Qt::Key_F5);
    QTest::qWait(500);
    // One more request than before the retry: 0 + 1 when the server was refused, 1 + 1 when it
    // answered with an error. The launcher announces its attempt either way, so there are two
    // "Connecting" messages in both rows.
    QCOMPARE(http->requests().size(), requestsBefore + 1);
    QCOMPARE(texts(*updateSpy).count(QStringLiteral("Connecting to update server")), 2);
    QCOMPARE(boxes->boxes().size(), 1);
}

// The server answers that the launcher itself is out of date. The reply and the answer to the box
// are both set before the window starts, because the box appears from within the event loop.
void TestLaunch::launcherTooOld()
{
    http->setReply(HttpFixture::reply(200, "LAUNCHER:https://tarnwick.example/launcher"));
    boxes->answer(QStringLiteral("Launcher need to be updated"), QMessageBox::Cancel);
    startWindow(false);
    QTRY_COMPARE(boxes->titles(), QStringList{QStringLiteral("Launcher need to be updated")});
    QTRY_COMPARE(status(), QStringLiteral("Update launcher and try again!"));
    // The sequence goes no further in this run.
    QTest::qWait(1000);
    QVERIFY(syncSpy->isEmpty());
    QVERIFY(!play()->isEnabled());
    QCOMPARE(boxes->boxes().size(), 1);
}

void TestLaunch::sessionFailed()
{
    // Every port the launcher may listen on is taken.
    std::vector<std::unique_ptr<QTcpServer>> taken;
    // Binds all nine ports, 56881 to 56889. The vector keeps the servers alive until the function
    // returns, so no port comes free while the window tries them.
    for (quint16 port = 56881; port <= 56889; ++port) {
        auto server = std::make_unique<QTcpServer>();
        QVERIFY(server->listen(QHostAddress::Any, port));
        taken.push_back(std::move(server));
    }
    // Must exist before the window: the failure is logged while the window is being constructed.
    testsupport::LogCapture log;
    startWindow(false);
    QCOMPARE(status(), QStringLiteral("BT session not started. Report bug to develeper."));
    QVERIFY(log.lines(QStringLiteral("critical"))
                .contains(QStringLiteral("MainWindow::MainWindow() tc->openSession failed")));
    // No check was scheduled.
    QTest::qWait(500);
    QVERIFY(http->requests().isEmpty());
    QVERIFY(!play()->isEnabled());
}

QTEST_MAIN(TestLaunch)
#include "tst_launch.moc"
