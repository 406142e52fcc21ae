// A release in one command, as a studio ships it: the tool's release, its
// serve following the channel while players download, opentracker reading
// the whitelist the release wrote, nginx as the web seed, and the launcher's
// own UpdateServer, release check and TorrentClient as the players.
#include "publishtool.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "update/releasegate.h"
#include "update/updateserver.h"

#include "app/launchercontext.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <limits>
#include <memory>

using testsupport::readFile;
using tooltest::runPublish;

namespace {

// Empty parts are dropped, so the newline that ends the output or a whitelist adds no empty last
// entry. last() is then the last printed line, and a whole whitelist compares equal to a plain
// list of hashes.
QStringList lines(const QByteArray &text)
{
    return QString::fromLatin1(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The value after "<key> " on the tool's output lines, in order.
QStringList printed(const QByteArray &out, const QString &key)
{
    // The key may itself hold spaces: with "released linux/ with" the value is the rest of that
    // line. A key that was not printed gives an empty list, so callers either compare the list or
    // use value(0).
    QStringList values;
    for (const QString &line : lines(out)) {
        if (line.startsWith(key + QLatin1Char(' ')))
            values.append(line.mid(key.size() + 1));
    }
    return values;
}

// Sums over the torrents in the client's session. Only payload counts, not protocol traffic, so
// with a client made for one download the sum can be held against a number of pieces.
qint64 payloadDownloaded(const TorrentClient &client)
{
    qint64 total = 0;
    for (const lt::torrent_handle &handle : client.nativeSession()->get_torrents())
        total += handle.status({}).total_payload_download;
    return total;
}

// A key pair from the tool; the public key in *publicKey.
bool makeKey(const QString &file, QString *publicKey)
{
    // The tool prints the public key on standard output, and the trim takes off the newline.
    // *publicKey is written even when the run failed, so callers have to check the result before
    // they use it.
    const tooltest::ToolRun run =
        runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), file});
    *publicKey = QString::fromLatin1(run.out.trimmed());
    return run.exitCode == 0;
}

// A small build as a studio's build makes it: the game program executable.
bool makeBuild(const QString &gameDir, qint64 dataSize)
{
    // The payload has to exist before its permissions are read, hence the order of the two
    // conditions below. Only "game" is given the owner's execute bit here; the row
    // "executable-not-executable" points at data.pak instead.
    const QString program = gameDir + QStringLiteral("/linux/game");
    return testsupport::makePayload(gameDir + QStringLiteral("/linux"),
                                    {{"game", 4096}, {"data.pak", dataSize}}) &&
           QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
}

// Creates the missing folders above the file and replaces any earlier content. A short write
// counts as failure.
bool writeText(const QString &file, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile cfg(file);
    return cfg.open(QIODevice::WriteOnly) && cfg.write(text) == text.size();
}

// Passed to the tool as --piece-size and used again to work out how much
// secondReleaseFetchesOnlyTheChange may download, so both change together.
constexpr int kPieceKiB = 64;
// 524295 bytes, which is 7 more than the file has in release 1. Eight pieces of 64 KiB hold 524288
// bytes, so the last 7 need a ninth piece.
const qint64 kChangedSize = 512 * 1024 + 7;

} // namespace

// Qt Test runs the slots in the order they are declared, and the tests build on each other.
// firstReleaseWhileServing fills the MD5s and hashes, the next three use them and the running
// serve, and webSeedBesidePeers uses the channel and the nginx block that webSeedAlone left. From
// signedReleases on, each test has its own channel and whitelist, and shares only the sandbox, the
// tracker and the builds r1 and r2.
class TestRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void badReleaseInput_data();
    void badReleaseInput();
    // Starts the serve process that runs until graceEnds, and is the only test to set md5One,
    // md5Two, hashesOne and hashesTwo.
    void firstReleaseWhileServing();
    void secondReleaseFetchesOnlyTheChange();
    void republishIsFresh();
    void graceEnds();
    void webSeedAlone();
    void webSeedBesidePeers();
    void signedReleases();
    void refusedReleaseLeavesTheChannel_data();
    void refusedReleaseLeavesTheChannel();
    void remembersTheReleaseSettings();
    void checksRefuseAndLeaveTheChannel_data();
    void checksRefuseAndLeaveTheChannel();

private:
    // Needs the sandbox, so it must not be called before initTestCase has made it.
    QString path(const QString &relative) const { return sandbox->filePath(relative); }
    tooltest::ToolRun release(const QString &gameDir, const QStringList &more = {});
    // The launcher's update check against the channel; true when it updated.
    bool checkUpdates(bool *updated);
    // Downloads the game torrent into dataDir with a fresh client.
    bool download(const QString &torrent, const QString &dataDir, qint64 *payload = nullptr);

    // Null until initTestCase. Declared first, so it is destroyed after the tracker and the serve
    // process, whose files it may hold.
    std::unique_ptr<QTemporaryDir> sandbox;
    testsupport::Tracker tracker;
    tooltest::ServeProcess serve;
    // Chosen before anything listens on it, because the player's game.cfg and the release's URL
    // prefix both need the address in advance.
    quint16 channelPort = 0;
    // MD5 of release 1's torrent, calculated from the copy that the launcher stored. Empty when
    // firstReleaseWhileServing did not get that far, which graceEnds checks first.
    QString md5One;
    // MD5 of release 2's torrent as the tool printed it. The tests after it refuse to run on an
    // empty value.
    QString md5Two;
    // The info-hashes in the order the tool printed them, which is also their order in the
    // whitelist.
    QStringList hashesOne;
    QStringList hashesTwo;
};

tooltest::ToolRun TestRelease::release(const QString &gameDir, const QStringList &more)
{
    // The options in `more` come after the common ones, so a test adds only what is special to it.
    // Every call goes to the same channel and the tracker's own whitelist.
    return runPublish(QStringList{QStringLiteral("release"), path(gameDir), QStringLiteral("-c"),
                                  path(QStringLiteral("channel")), QStringLiteral("-t"),
                                  tracker.announceUrl(), QStringLiteral("--whitelist"),
                                  tracker.whitelistFile(), QStringLiteral("--piece-size"),
                                  QString::number(kPieceKiB)} +
                      more);
}

bool TestRelease::checkUpdates(bool *updated)
{
    // The spies are connected before the check starts. wait() counts only signals that come while
    // it runs, so this relies on the answer arriving through the event loop, after checkUpdates()
    // has returned.
    UpdateServer server(launcherContext());
    QSignalSpy success(&server, &UpdateServer::success);
    QSignalSpy error(&server, &UpdateServer::error);
    server.checkUpdates();
    // *updated is left alone on failure. Callers therefore test the result first, and preset the
    // flag to the value they do not expect.
    if (!success.wait(15000) || !error.isEmpty())
        return false;
    *updated = success.first().first().toBool();
    return true;
}

bool TestRelease::download(const QString &torrent, const QString &dataDir, qint64 *payload)
{
    // Existing files in dataDir are left in place, which is what lets
    // secondReleaseFetchesOnlyTheChange measure an update rather than a full download.
    QDir().mkpath(dataDir);
    TorrentClient client(launcherContext());
    if (!client.openSession())
        return false;
    QSignalSpy success(&client, &TorrentClient::success);
    // The torrent must be opened before the wait begins; the short circuit also spares the two
    // minutes when it cannot be opened.
    if (!client.openTorrent(torrent, dataDir + QLatin1Char('/')) || !success.wait(120000))
        return false;
    // Read while the client still lives, since the counters belong to its session.
    if (payload)
        *payload = payloadDownloaded(client);
    return true;
}

void TestRelease::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    // Without the tool no test can do anything, so a missing or wrong variable ends the run here,
    // with a message that names it.
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    testsupport::isolateUserEnvironment(QStringLiteral("ReleaseTest"));
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());

    // Release 2 changes one file and drops another; the large one stays.
    const QList<testsupport::PayloadFile> one = {{"velto-demo-game", 64 * 1024},
                                                 {"assets/world.pak", 6 * 1024 * 1024},
                                                 {"assets/levels.dat", 512 * 1024},
                                                 {"assets/old.dat", 256 * 1024}};
    // 6976 KiB in four files. The 6 MiB file is the bulk, so that fetching it again for release 2
    // would show at once in the payload count.
    QVERIFY(testsupport::makePayload(path(QStringLiteral("r1/linux")), one));
    // The first two files are described exactly as in release 1. The limit in
    // secondReleaseFetchesOnlyTheChange holds only as long as makePayload gives them the same
    // bytes in both folders.
    QVERIFY(testsupport::makePayload(path(QStringLiteral("r2/linux")),
                                     {one.at(0), one.at(1), {"assets/levels.dat", kChangedSize}}));

    QString error;
    // Comes before any release, because release() asks the tracker for its announce URL and its
    // whitelist file.
    QVERIFY2(tracker.start({}, &error), qPrintable(error));
    channelPort = tooltest::freePort();
    QVERIFY(channelPort != 0);
    // The launcher code in this process now acts as the player in this folder. signedReleases
    // later calls setUpPaths again for a second player.
    testsupport::setUpPaths(
        path(QStringLiteral("player")),
        QStringLiteral("[global]\nname=ReleaseTest\nchannel=http://127.0.0.1:%1/\n")
            .arg(channelPort)
            .toUtf8());
}

void TestRelease::cleanupTestCase()
{
    // After a complete run graceEnds has already stopped serve. This one is for a run in which an
    // earlier test failed.
    serve.stop();
    tracker.stop();
}

void TestRelease::badReleaseInput_data()
{
    // Files and folders appear as bare names, which badReleaseInput turns into sandbox paths. A
    // row is meant to break one thing only, so that the reason it expects is the one reported.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");

    const QString url = QStringLiteral("http://127.0.0.1:6969/announce");
    // Leaves out the tracker and the whitelist on purpose: the first two rows each lack one of
    // them, the others add both.
    const QStringList base = {"release", "r1", "-c", "bad-channel"};
    QTest::newRow("no-tracker") << base + QStringList{"--whitelist", "wl"} << "name the tracker";
    QTest::newRow("no-whitelist") << base + QStringList{"-t", url} << "--whitelist";
    QTest::newRow("no-channel") << QStringList{"release", "r1", "-t", url, "--whitelist", "wl"}
                                << "--channel";
    // The sandbox has no "nowhere" folder. The tool is expected to refuse rather than to create
    // it.
    QTest::newRow("whitelist-in-missing-dir")
        << base + QStringList{"-t", url, "--whitelist", "nowhere/wl"}
        << "not a file in an existing directory";
    // Zero is a valid period, as graceEnds shows; the first bad value is below it.
    QTest::newRow("grace-negative")
        << base + QStringList{"-t", url, "--whitelist", "wl", "--grace", "-1"}
        << "bad grace period";
    QTest::newRow("prefix-ftp") << base + QStringList{"-t",           url,
                                                      "--whitelist",  "wl",
                                                      "--url-prefix", "ftp://x/c/"}
                                << "bad URL prefix";
    // The release appends the info-hash and a slash to this URL, as webSeedAlone checks, which
    // cannot work behind a query.
    QTest::newRow("web-seed-with-query")
        << base + QStringList{"-t", url, "--whitelist", "wl", "-w", "http://x/g/?a=1"}
        << "bad web seed URL";
    // An expiry date is part of what is signed, so without a key there is nothing to put it in.
    QTest::newRow("expires-without-key")
        << base + QStringList{"-t", url, "--whitelist", "wl", "--expires", "2099-01-01"}
        << "--expires only goes with --key";
    QTest::newRow("key-missing") << base + QStringList{"-t",    url,           "--whitelist", "wl",
                                                       "--key", "nowhere/key", "--game-id",   "g"}
                                 << "unable to read the key";
    // Does not start from `base`, because here the game folder itself is the wrong argument.
    QTest::newRow("missing-game") << QStringList{"release", "nothing", "-c",          "bad-channel",
                                                 "-t",      url,       "--whitelist", "wl"}
                                  << "does not exist";
}

void TestRelease::badReleaseInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    // Replaces only the names that stand for files. Options, URLs, numbers and the word "release"
    // stay as they are, so a new row with another file name needs a condition here.
    for (QString &argument : arguments) {
        if (argument == QLatin1String("r1") || argument == QLatin1String("nothing") ||
            argument.startsWith(QLatin1String("bad-channel")) || argument == QLatin1String("wl") ||
            argument.startsWith(QLatin1String("nowhere")))
            argument = path(argument);
    }
    const tooltest::ToolRun run = runPublish(arguments);
    // Asks for a positive code, not just any other than 0, so a negative value from runPublish
    // does not pass for a refusal.
    QVERIFY2(run.exitCode > 0, run.out.constData());
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.startsWith(QStringLiteral("velto-publish release: ")), qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    // Nothing may be created by a refused run. The rows share both names, so a file left behind by
    // one row would also fail the rows after it.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("bad-channel"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("wl"))));
}

void TestRelease::firstReleaseWhileServing()
{
    // A line of someone else's in the whitelist survives every release.
    {
        // The inner block closes the file, and so writes it out, before the tool reads it.
        QFile list(tracker.whitelistFile());
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("00112233445566778899aabbccddeeff00112233\n");
    }
    const QString address = QStringLiteral("http://127.0.0.1:%1/").arg(channelPort);
    // The tool is expected to repeat the URL prefix as the "channel=" line at the end of its
    // output, ready for a game.cfg.
    tooltest::ToolRun run =
        release(QStringLiteral("r1"), {QStringLiteral("--url-prefix"), address});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(lines(run.out).last(), QStringLiteral("channel=") + address);
    // Kept for the rest of the run: later tests expect these hashes to stay in the whitelist
    // during the grace period and to go after it.
    hashesOne = printed(run.out, QStringLiteral("info-hash"));
    QCOMPARE(hashesOne.size(), 2); // v1 and v2 of the hybrid torrent
    QCOMPARE(lines(readFile(tracker.whitelistFile())),
             QStringList{QStringLiteral("00112233445566778899aabbccddeeff00112233")} + hashesOne);
    // The tracker has to read the new list before serve or a player announces the torrent, or it
    // would not know these hashes yet.
    QVERIFY(tracker.reloadWhitelist());

    // Slow enough that the second release comes out mid-download.
    QString error;
    // Release 1 holds 6976 KiB. With the upload limit in KiB per second that makes about seven
    // seconds, time enough to run the tool in between. The HTTP port is the one the player's
    // game.cfg names; for BitTorrent any free port will do, as the tracker passes it on.
    QVERIFY2(
        serve.start({QStringLiteral("--channel"), path(QStringLiteral("channel")),
                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(channelPort),
                     QStringLiteral("--seed-releases"), QStringLiteral("--bt-listen"),
                     QStringLiteral("127.0.0.1:0"), QStringLiteral("--upload-limit"),
                     QStringLiteral("1024")},
                    &error),
        qPrintable(error));

    bool updated = false;
    QVERIFY(checkUpdates(&updated));
    QVERIFY(updated);
    // Taken now, as the next update check replaces the stored torrent.
    md5One = UpdateServer(launcherContext()).calculateMD5(getGameTorrentFile());
    const QString data = path(QStringLiteral("player/data"));
    QDir().mkpath(data);
    {
        // The block ends this client before its folder is compared with r1 and before the next
        // test opens another client on the same data.
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QSignalSpy success(&client, &TorrentClient::success);
        QSignalSpy progress(&client, &TorrentClient::progress);
        QVERIFY(client.openTorrent(getGameTorrentFile(), data + QLatin1Char('/')));
        // Some data must have arrived before the tool runs, so that release 2 really meets a
        // download under way.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().first().toInt() >= 500,
                                 60000);
        // A download that is almost done would finish whatever the server does, and the test would
        // prove nothing. It fails here instead of passing by luck.
        QVERIFY2(progress.last().first().toInt() < 7000, "the download ended too soon");

        // Made without --url-prefix, which only the first release gave.
        run = release(QStringLiteral("r2"));
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // Takes what follows "md5 " on the "released" line. When there is no such line, value(0)
        // gives an empty string, which the next check reports along with the tool's output.
        md5Two = printed(run.out, QStringLiteral("released linux/ with"))
                     .value(0)
                     .section(QStringLiteral("md5 "), 1);
        QVERIFY2(!md5Two.isEmpty() && md5Two != md5One, run.out.constData());
        // Unlike in the first release the hashes are not compared yet; the whitelist check at the
        // end does that, once the player has finished.
        hashesTwo = printed(run.out, QStringLiteral("info-hash"));
        // md5One comes from the launcher's copy and the text from the tool, so this also shows
        // that both name a release by the same MD5. 48 hours is the grace period when --grace is
        // not given.
        QVERIFY2(run.out.contains("release " + md5One.toLatin1() + " stays live for 48 hours"),
                 run.out.constData());
        // Release 2 can be announced only from here on. Release 1's hashes are still on the list,
        // so the running download keeps its tracker.
        QVERIFY(tracker.reloadWhitelist());
        // The running server seeds release 2 without a restart ...
        QVERIFY2(serve.waitFor("linux " + md5Two.toLatin1() + " complete, seeding"),
                 serve.output().constData());
        // ... and the player still gets all of release 1.
        QVERIFY(success.wait(120000));
    }
    // The channel already points to release 2 at this moment, yet the player's folder has to equal
    // r1 exactly.
    QCOMPARE(testsupport::compareTrees(path(QStringLiteral("r1/linux")), data + "/linux"),
             QString());
    // The expected order is the foreign line first, then the current release, then the one in its
    // grace period.
    QCOMPARE(lines(readFile(tracker.whitelistFile())),
             QStringList{QStringLiteral("00112233445566778899aabbccddeeff00112233")} + hashesTwo +
                 hashesOne);
}

void TestRelease::secondReleaseFetchesOnlyTheChange()
{
    // Stands for the whole of firstReleaseWhileServing: without its release 2 and its player
    // folder the checks below mean nothing.
    QVERIFY(!md5Two.isEmpty());
    bool updated = false;
    QVERIFY(checkUpdates(&updated));
    QVERIFY(updated);
    QCOMPARE(UpdateServer(launcherContext()).calculateMD5(getGameTorrentFile()), md5Two);

    qint64 payload = 0;
    // The same folder as before, with release 1 complete in it. The client has to find out by
    // itself which pieces it already has.
    QVERIFY(download(getGameTorrentFile(), path(QStringLiteral("player/data")), &payload));
    QCOMPARE(testsupport::compareTrees(path(QStringLiteral("r2/linux")),
                                       path(QStringLiteral("player/data/linux"))),
             QString());
    // Files begin on piece boundaries: only the changed file's pieces move.
    const qint64 changedPieces = (kChangedSize + kPieceKiB * 1024 - 1) / (kPieceKiB * 1024);
    // The lower bound matters too: a payload of 0 would mean that the changed file did not come
    // over the network at all.
    QVERIFY2(payload > 0 && payload <= changedPieces * kPieceKiB * 1024,
             qPrintable(QString::number(payload)));
}

void TestRelease::republishIsFresh()
{
    QVERIFY(!md5Two.isEmpty());
    // Both files are read before the run, so the comparison is with the state that the two earlier
    // tests left.
    const QByteArray before = readFile(path(QStringLiteral("channel/linux/game.torrent")));
    const QByteArray whitelist = readFile(tracker.whitelistFile());
    const tooltest::ToolRun run = release(QStringLiteral("r2"));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.out.startsWith("unchanged: linux/ is release " + md5Two.toLatin1()),
             run.out.constData());
    // Compared byte for byte, because the launcher knows a release by its torrent's MD5. A single
    // changed byte would look like an update to every player.
    QVERIFY(readFile(path(QStringLiteral("channel/linux/game.torrent"))) == before);
    QCOMPARE(readFile(tracker.whitelistFile()), whitelist);

    // Starts as true, so that the false expected below must come from the update check.
    bool updated = true;
    QVERIFY(checkUpdates(&updated));
    QVERIFY(!updated);
}

void TestRelease::graceEnds()
{
    // An empty MD5 would turn the texts and the file name below into ones that belong to no
    // release.
    QVERIFY(!md5One.isEmpty());
    // The data is still release 2, so nothing new is published. A grace period of 0 must end
    // release 1 all the same, at once instead of after 48 hours.
    const tooltest::ToolRun run =
        release(QStringLiteral("r2"), {QStringLiteral("--grace"), QStringLiteral("0")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(lines(readFile(tracker.whitelistFile())),
             QStringList{QStringLiteral("00112233445566778899aabbccddeeff00112233")} + hashesTwo);
    // Serve has been running since the first test and has to notice the change on its own. Waiting
    // for its message comes first, so that the file check does not run ahead of it.
    QVERIFY2(serve.waitFor("linux " + md5One.toLatin1() + " is past its grace period"),
             serve.output().constData());
    QVERIFY(
        !QFileInfo::exists(path(QStringLiteral("channel/linux/releases/%1.torrent").arg(md5One))));
    // The last use of the shared process. With it gone, no peer from this test class is left when
    // webSeedAlone starts.
    QCOMPARE(serve.stop(), 0);
}

void TestRelease::webSeedAlone()
{
    // Another channel on the same tracker: a piece size of its own gives the
    // release info-hashes that no peer has announced.
    const quint16 port = tooltest::freePort();
    const QString web = path(QStringLiteral("web"));
    tooltest::ToolRun run =
        runPublish({QStringLiteral("release"), path(QStringLiteral("r1")), QStringLiteral("-c"),
                    web, QStringLiteral("-t"), tracker.announceUrl(), QStringLiteral("--whitelist"),
                    tracker.whitelistFile(), QStringLiteral("--piece-size"), QStringLiteral("32"),
                    QStringLiteral("-w"), QStringLiteral("http://127.0.0.1:%1/game/").arg(port)});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QStringList hashes = printed(run.out, QStringLiteral("info-hash"));
    // The URL given with -w is only a prefix: the tool adds the first info-hash and a slash, which
    // gives each release a path of its own.
    QCOMPARE(
        printed(run.out, QStringLiteral("web-seed")),
        QStringList{QStringLiteral("http://127.0.0.1:%1/game/%2/").arg(port).arg(hashes.first())});
    // Both channels' live releases are on the list.
    QCOMPARE(lines(readFile(tracker.whitelistFile())),
             QStringList{QStringLiteral("00112233445566778899aabbccddeeff00112233")} + hashesTwo +
                 hashes);
    // The player announces to the tracker although no peer will answer, so the new hashes have to
    // be known there.
    QVERIFY(tracker.reloadWhitelist());

    // The studio's part of the nginx set-up is just this block. The locations come from a file
    // that the release wrote into the channel. webSeedBesidePeers reads the block again, so its
    // name and layout matter there too.
    QFile block(path(QStringLiteral("web-server.conf")));
    QVERIFY(block.open(QIODevice::WriteOnly));
    block.write(QStringLiteral("server {\n    listen 127.0.0.1:%1;\n    include \"%2\";\n}\n")
                    .arg(port)
                    .arg(web + QStringLiteral("/nginx-locations.conf"))
                    .toUtf8());
    // Closed explicitly, because nginx reads the file while `block` is still in scope.
    block.close();
    QString error;
    // Local to this test. The next one starts another nginx on the same port, which needs this one
    // to be gone.
    tooltest::Nginx nginx;
    QVERIFY2(nginx.start({block.fileName()}, port, path(QStringLiteral("nginx")), &error),
             qPrintable(error));

    // The torrent is opened straight from the channel folder, without an update check. No serve
    // process runs for this channel, so the data can only come from nginx.
    QVERIFY(download(web + QStringLiteral("/linux/game.torrent"), path(QStringLiteral("alone"))));
    QCOMPARE(testsupport::compareTrees(path(QStringLiteral("r1/linux")),
                                       path(QStringLiteral("alone/linux"))),
             QString());
    // Read before the request below, which asks for a path outside the platform folder and would
    // break the rule that the loop checks.
    const QStringList log = nginx.accessLog();
    // The loop would also pass on an empty log, so it has to be known first that there were
    // requests at all.
    QVERIFY(!log.isEmpty());
    for (const QString &line : log)
        QVERIFY2(line.contains(QStringLiteral("/game/%1/linux/").arg(hashes.first())),
                 qPrintable(line));
    // Outside the release's platform folder nothing is served.
    QByteArray body;
    QCOMPARE(tooltest::httpGet(port, QStringLiteral("/game/%1/").arg(hashes.first()).toLatin1(),
                               "VeltoLauncher/2", &body),
             404);
}

void TestRelease::webSeedBesidePeers()
{
    const QString web = path(QStringLiteral("web"));
    // The web seed slowed down to the peer's pace, so that neither carries
    // the whole game before the other has started.
    const QString oldBlock = QString::fromUtf8(readFile(path(QStringLiteral("web-server.conf"))));
    QVERIFY(!oldBlock.isEmpty());
    const quint16 port = quint16(
        oldBlock.section(QStringLiteral("127.0.0.1:"), 1).section(QLatin1Char(';'), 0, 0).toUInt());
    QFile block(path(QStringLiteral("web-server-slow.conf")));
    QVERIFY(block.open(QIODevice::WriteOnly));
    // replace() changes the string in place, so it works on a copy. The limit goes in front of the
    // include line, inside the server block, where the included locations inherit it.
    block.write(QString(oldBlock)
                    .replace(QStringLiteral("    include"),
                             QStringLiteral("    limit_rate 512k;\n    include"))
                    .toUtf8());
    block.close();
    QString error;
    tooltest::Nginx nginx;
    QVERIFY2(nginx.start({block.fileName()}, port, path(QStringLiteral("nginx2")), &error),
             qPrintable(error));
    // A process of its own, since the shared one served another channel and has ended. The tracker
    // already knows the hashes from the reload in webSeedAlone.
    tooltest::ServeProcess seeder;
    QVERIFY2(seeder.start({QStringLiteral("--channel"), web, QStringLiteral("--listen"),
                           QStringLiteral("127.0.0.1:0"), QStringLiteral("--seed-releases"),
                           QStringLiteral("--bt-listen"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("--upload-limit"), QStringLiteral("512")},
                          &error),
             qPrintable(error));

    // Goes into a new folder, so every byte has to come from one of the two sources.
    QVERIFY(download(web + QStringLiteral("/linux/game.torrent"), path(QStringLiteral("both"))));
    QCOMPARE(testsupport::compareTrees(path(QStringLiteral("r1/linux")),
                                       path(QStringLiteral("both/linux"))),
             QString());
    // The output is read only after the process has ended, so the upload line cannot still be on
    // its way.
    QCOMPARE(seeder.stop(), 0);
    QStringList uploaded;
    // Cuts off "velto-publish: linux " and leaves lines that begin with the release's MD5. Other
    // messages about the same release begin alike, hence the filter on " uploaded ".
    for (const QString &line : printed(seeder.output(), QStringLiteral("velto-publish: linux"))) {
        if (line.contains(QStringLiteral(" uploaded ")))
            uploaded.append(line);
    }
    QCOMPARE(uploaded.size(), 1);
    // The fields are counted from 0: in "<md5> uploaded 1234 ..." field 0 is the MD5 and field 2
    // the number, 1234.
    const qint64 fromPeer = uploaded.first().section(QLatin1Char(' '), 2, 2).toLongLong();
    qint64 fromWeb = 0;
    // The second field of a log line is read as the bytes sent. A field that is no number adds 0.
    for (const QString &line : nginx.accessLog())
        fromWeb += line.section(QLatin1Char(' '), 1, 1).toLongLong();
    // Only asks that both took part. How much each one carries depends on timing, so no share is
    // expected of either.
    QVERIFY2(fromPeer > 0 && fromWeb > 0,
             qPrintable(QStringLiteral("peer %1, web seed %2").arg(fromPeer).arg(fromWeb)));
}

void TestRelease::signedReleases()
{
    // A channel of its own, and players whose game.cfg holds the key.
    const QString key = path(QStringLiteral("release.key"));
    tooltest::ToolRun run = runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), key});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString publicKey = QString::fromLatin1(run.out.trimmed());
    const QString channel = path(QStringLiteral("signed"));
    const QString published = channel + QStringLiteral("/linux/game.torrent");
    // Leaves out the key, the game id and the expiry together when withKey is false, since none of
    // them is of use without the others. The whitelist is a file of its own that the tracker does
    // not read: this test checks torrents and never downloads the game.
    const auto signedRelease = [&](const QString &gameDir, bool withKey) {
        QStringList arguments{
            QStringLiteral("release"),      path(gameDir),
            QStringLiteral("-c"),           channel,
            QStringLiteral("-t"),           tracker.announceUrl(),
            QStringLiteral("--whitelist"),  path(QStringLiteral("signed-whitelist")),
            QStringLiteral("--piece-size"), QString::number(kPieceKiB)};
        if (withKey)
            arguments << QStringLiteral("--key") << key << QStringLiteral("--game-id")
                      << QStringLiteral("release-test") << QStringLiteral("--expires")
                      << QStringLiteral("2099-12-31");
        return runPublish(arguments);
    };
    // The text expected after "signed by" on the tool's output, as a list because printed()
    // returns one.
    const auto signedBy = [&](qint64 sequence) {
        return QStringList{QStringLiteral("%1 sequence %2").arg(publicKey).arg(sequence)};
    };
    // What a start does with the torrent the update check stored.
    const auto admitted = [](qint64 *sequence) {
        // An empty result means that the stored torrent was accepted. The highest sequence is read
        // after that, so it already includes this release; on a refusal *sequence stays as it was.
        if (!release::admitStoredRelease(launcherContext()).isEmpty())
            return false;
        *sequence = release::highestAcceptedSequence(launcherContext());
        return true;
    };

    // No sequence is given to the tool. The first signed release in an empty channel has to get
    // number 1.
    run = signedRelease(QStringLiteral("r1"), true);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(printed(run.out, QStringLiteral("signed by")), signedBy(1));
    QString error;
    tooltest::ServeProcess server;
    // Without --seed-releases, as only the torrent file is fetched here. Port 0 lets the system
    // choose, which is why the player's game.cfg can be written only after the start.
    QVERIFY2(server.start({QStringLiteral("--channel"), channel, QStringLiteral("--listen"),
                           QStringLiteral("127.0.0.1:0")},
                          &error),
             qPrintable(error));
    // From here on launcherContext() and getGameTorrentFile() stand for this second player, which
    // starts without a stored torrent.
    testsupport::setUpPaths(
        path(QStringLiteral("signed-player")),
        QStringLiteral("[global]\nname=ReleaseTest\nchannel=http://127.0.0.1:%1/\n"
                       "game_id=release-test\npublisher_key=%2\n")
            .arg(server.port())
            .arg(publicKey)
            .toUtf8());
    bool updated = false;
    // A value that no release has, so a sequence that was never set cannot be taken for the right
    // one.
    qint64 sequence = -1;
    QVERIFY(checkUpdates(&updated));
    QVERIFY(updated);
    QVERIFY(admitted(&sequence));
    QCOMPARE(sequence, qint64(1));

    // The next release gets the next number, which the player takes.
    run = signedRelease(QStringLiteral("r2"), true);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(printed(run.out, QStringLiteral("signed by")), signedBy(2));
    QVERIFY(checkUpdates(&updated));
    QVERIFY(updated);
    // The published bytes of release 2, against which both the unchanged and the refused run below
    // are compared.
    const QByteArray two = readFile(published);
    QCOMPARE(readFile(getGameTorrentFile()), two);
    QVERIFY(admitted(&sequence));
    QCOMPARE(sequence, qint64(2));

    // The same data again: its number and its bytes, and the player is FRESH.
    run = signedRelease(QStringLiteral("r2"), true);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString md5Signed = UpdateServer(launcherContext()).calculateMD5(getGameTorrentFile());
    QVERIFY2(run.out.startsWith("unchanged: linux/ is release " + md5Signed.toLatin1()),
             run.out.constData());
    QCOMPARE(printed(run.out, QStringLiteral("signed by")), signedBy(2));
    // The same bytes, signature included: a new number or signature here would make every player
    // update for nothing.
    QVERIFY(readFile(published) == two);
    QVERIFY(checkUpdates(&updated));
    QVERIFY(!updated);

    // A release without the key would be refused by every such player. The
    // channel remembers the key, so the studio has taken it out of release.ini.
    {
        // The block matters: QSettings writes its changes back when it is destroyed, which must
        // happen before the tool reads release.ini again.
        QSettings remembered(channel + QStringLiteral("/release.ini"), QSettings::IniFormat);
        QCOMPARE(remembered.value(QStringLiteral("release/key")).toString(), key);
        for (const char *option : {"release/key", "release/game_id", "release/expires"})
            remembered.remove(QLatin1String(option));
    }
    // With the key still in release.ini this run would be signed after all, without any option for
    // it, and the refusal could not be seen.
    run = signedRelease(QStringLiteral("r1"), false);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("is signed (sequence 2): sign this one too"), run.err.constData());
    QVERIFY(readFile(published) == two);

    // Going back to release 1's files is a new release all the same, with a
    // higher number than any before, never a rollback.
    run = signedRelease(QStringLiteral("r1"), true);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // 3 and not 4: the refused run in between has used up no number.
    QCOMPARE(printed(run.out, QStringLiteral("signed by")), signedBy(3));
    QVERIFY(checkUpdates(&updated));
    QVERIFY(updated);
    QVERIFY(admitted(&sequence));
    QCOMPARE(sequence, qint64(3));
    QCOMPARE(server.stop(), 0);
}

namespace {

// Every file under `dir` with its bytes, to tell whether a run touched any.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    // Keys are relative paths, so two snapshots are equal only when the same files exist with the
    // same bytes. A file that a run adds, removes or rewrites shows up alike.
    QMap<QString, QByteArray> files;
    // Hidden files are included, so a temporary file left with a leading dot is noticed too. Empty
    // folders are not.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        files.insert(QDir(dir).relativeFilePath(file), readFile(file));
    }
    return files;
}

} // namespace

void TestRelease::refusedReleaseLeavesTheChannel_data()
{
    QTest::addColumn<QString>("gameDir");
    QTest::addColumn<QString>("gameId");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says"); // on standard error, or on standard output when it exits 0

    // The channel's release is r1 at the last sequence there is.
    QTest::newRow("after-the-last-sequence")
        << "r2"
        << "last-game" << 1
        << "has sequence 9223372036854775807, the highest there is: no new release can follow it";
    // The channel stands at the last sequence here as well, yet the message expected is the one
    // about the game.
    QTest::newRow("another-game")
        << "r2"
        << "other-game" << 1
        << "is signed for the game \"last-game\", this one for \"other-game\": a channel serves "
           "one game";
    // The same data again needs no new number: it can still be republished,
    // to renew its expiry, say.
    QTest::newRow("same-data-at-the-last-sequence")
        << "r1"
        << "last-game" << 0 << "sequence 9223372036854775807";
}

void TestRelease::refusedReleaseLeavesTheChannel()
{
    QFETCH(QString, gameDir);
    QFETCH(QString, gameId);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    const QString key = path(QStringLiteral("last.key"));
    const QString channel = path(QStringLiteral("last"));
    const QString whitelist = path(QStringLiteral("last-whitelist"));
    const QStringList common{QStringLiteral("-t"), tracker.announceUrl(),
                             QStringLiteral("--piece-size"), QString::number(kPieceKiB)};
    // Set up by whichever row runs first and shared by the others, so that a single row can also
    // be run alone.
    if (!QFileInfo::exists(channel)) {
        tooltest::ToolRun run = runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), key});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QString torrent = path(QStringLiteral("last.torrent"));
        // A release chooses its own number, so the highest one can be set only through the
        // separate "torrent" and "channel" commands.
        run = runPublish(QStringList{QStringLiteral("torrent"), path(QStringLiteral("r1")),
                                     QStringLiteral("-o"), torrent, QStringLiteral("--key"), key,
                                     QStringLiteral("--game-id"), QStringLiteral("last-game"),
                                     QStringLiteral("--sequence"),
                                     QString::number(std::numeric_limits<qint64>::max())} +
                         common);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        run = runPublish({QStringLiteral("channel"), torrent, QStringLiteral("-o"), channel,
                          QStringLiteral("--data"), path(QStringLiteral("r1"))});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // Holds the foreign line only. The channel was not made by "release", so none of its
        // hashes are listed.
        QFile list(whitelist);
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("00112233445566778899aabbccddeeff00112233\n");
    }
    // Taken anew in each row and after the set-up, so a row is compared only with what it found
    // itself.
    const QMap<QString, QByteArray> before = snapshot(channel);
    const QByteArray listed = readFile(whitelist);

    const tooltest::ToolRun run =
        runPublish(QStringList{QStringLiteral("release"), path(gameDir), QStringLiteral("-c"),
                               channel, QStringLiteral("--whitelist"), whitelist,
                               QStringLiteral("--key"), key, QStringLiteral("--game-id"), gameId} +
                   common);
    QCOMPARE(run.exitCode, exitCode);
    // An accepted release may write to the channel and the whitelist, so the comparisons below are
    // only for the refused ones.
    if (exitCode == 0) {
        QVERIFY2(run.out.contains(says.toUtf8()), run.out.constData());
        return;
    }
    QVERIFY2(run.err.contains(says.toUtf8()), run.err.constData());
    // A refusal speaks on standard error alone; a script that reads standard output gets nothing
    // to take for a release.
    QVERIFY(run.out.isEmpty());
    QCOMPARE(snapshot(channel), before);
    QCOMPARE(readFile(whitelist), listed);
}

void TestRelease::remembersTheReleaseSettings()
{
    QString publicKey;
    const QString key = path(QStringLiteral("kept.key"));
    QVERIFY(makeKey(key, &publicKey));
    QVERIFY(makeBuild(path(QStringLiteral("k1")), 300 * 1024));
    QVERIFY(makeBuild(path(QStringLiteral("k2")), 400 * 1024));
    // Trusts the new key and names a program that exists in both builds, so the release checks
    // have nothing to object to in this test.
    QVERIFY(writeText(path(QStringLiteral("kept-config/game.cfg")),
                      "[global]\nchannel=http://127.0.0.1:1/\nexecutable=linux/game\n"
                      "game_id=kept-game\npublisher_key=" +
                          publicKey.toLatin1() + "\n"));
    const QString channel = path(QStringLiteral("kept"));
    const QString whitelist = path(QStringLiteral("kept-whitelist"));
    const QString webSeed = QStringLiteral("http://127.0.0.1:1/kept/");
    // Gives only the game and the channel by itself. What a run uses beyond `more` must come from
    // what the channel remembers.
    const auto releaseOf = [&](const QString &gameDir, const QStringList &more) {
        return runPublish(
            QStringList{QStringLiteral("release"), path(gameDir), QStringLiteral("-c"), channel} +
            more);
    };
    // Asks the tool's "info" about the published torrent, so the test sees what players get and
    // not what the release printed.
    const auto trackersOf = [&] {
        const tooltest::ToolRun info =
            runPublish({QStringLiteral("info"), channel + QStringLiteral("/linux/game.torrent")});
        return printed(info.out, QStringLiteral("tracker"));
    };

    // The first release names everything ...
    tooltest::ToolRun run =
        releaseOf(QStringLiteral("k1"),
                  {QStringLiteral("-t"), tracker.announceUrl(), QStringLiteral("-w"), webSeed,
                   QStringLiteral("--whitelist"), whitelist, QStringLiteral("--piece-size"),
                   QStringLiteral("32"), QStringLiteral("--key"), key, QStringLiteral("--game-id"),
                   QStringLiteral("kept-game"), QStringLiteral("--game-config"),
                   path(QStringLiteral("kept-config"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // With --game-config the release is checked against game.cfg; the text "not checked" would
    // mean that the option had no effect.
    QVERIFY2(!run.err.contains("not checked"), run.err.constData());
    QVERIFY2(run.out.contains("nginx locations changed: reload nginx"), run.out.constData());

    // ... the next ones nothing but the game and the channel.
    for (const auto &[gameDir, sequence] :
         {std::pair{QStringLiteral("k2"), 2}, std::pair{QStringLiteral("k1"), 3}}) {
        // The empty list is the point of the loop: key, game id, web seed, whitelist, tracker and
        // piece size are all left out.
        run = releaseOf(gameDir, {});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // k1's second turn has the data of the very first release, but the current one is k2, so
        // it is released anew with number 3 and not reported as unchanged.
        QVERIFY2(run.out.startsWith("released linux/"), run.out.constData());
        QCOMPARE(printed(run.out, QStringLiteral("signed by")),
                 QStringList{QStringLiteral("%1 sequence %2").arg(publicKey).arg(sequence)});
        const QStringList hashes = printed(run.out, QStringLiteral("info-hash"));
        // Only the prefix is remembered. The info-hash behind it has to be that of the new
        // release.
        QCOMPARE(printed(run.out, QStringLiteral("web-seed")),
                 QStringList{webSeed + hashes.value(0) + QLatin1Char('/')});
        // The new release's two hashes come first in the whitelist; older ones may follow during
        // their grace period, so only the head is compared.
        QVERIFY(lines(readFile(whitelist)).mid(0, 2) == hashes);
        QCOMPARE(trackersOf(), QStringList{tracker.announceUrl()});
    }

    // A tracker given again replaces the remembered ones, for this release
    // and the next.
    const QString moved = QStringLiteral("http://127.0.0.1:2/announce");
    // Number 4 in this channel. The other settings are still the remembered ones; just the tracker
    // is given.
    run = releaseOf(QStringLiteral("k2"), {QStringLiteral("-t"), moved});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(trackersOf(), QStringList{moved});
    run = releaseOf(QStringLiteral("k1"), {});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(trackersOf(), QStringList{moved});
    // Counts every release of this test: 1 at first, 2 and 3 in the loop, 4 with the new tracker
    // and 5 here.
    QCOMPARE(printed(run.out, QStringLiteral("signed by")),
             QStringList{QStringLiteral("%1 sequence 5").arg(publicKey)});
}

void TestRelease::checksRefuseAndLeaveTheChannel_data()
{
    QTest::addColumn<QByteArray>("config"); // game.cfg; KEY_A and KEY_B stand for the keys
    QTest::addColumn<QStringList>("signing");
    QTest::addColumn<QString>("says"); // "ok:" when the release may go out

    // Rows join this head, an executable line and the trusted keys, and vary one part, so that a
    // single check is at fault.
    const QByteArray head = "[global]\nchannel=http://127.0.0.1:1/\n";
    const QByteArray trusted = "game_id=checked-game\npublisher_key=KEY_A\n";
    // In these lists KEY_A and KEY_B become paths of key files, while in `config` the same words
    // become public keys.
    const QStringList keyA{"--key", "KEY_A", "--game-id", "checked-game"};
    const QStringList keyB{"--key", "KEY_B", "--game-id", "checked-game"};
    QTest::newRow("executable-misspelt")
        << head + "executable=linux/gmae\n" + trusted << keyA
        << "game.cfg's executable \"linux/gmae\" is not in the release";
    // The file is in the release, unlike in the row before, but makeBuild sets the execute bit for
    // "game" only.
    QTest::newRow("executable-not-executable") << head + "executable=linux/data.pak\n" + trusted
                                               << keyA << "is not executable in the release: make";
    QTest::newRow("executable-of-another-platform")
        << head + "executable=windows/game.exe\n" + trusted << keyA
        << "is not in the release's platform folder \"linux/\"";
    // Does without `head`, so the channel is missing while the executable and the key are right.
    QTest::newRow("game-cfg-unusable") << QByteArray("[global]\nexecutable=linux/game\n") + trusted
                                       << keyA << "global/channel is missing";
    QTest::newRow("unsigned") << head + "executable=linux/game\n" + trusted << QStringList()
                              << "the game's launchers take only releases signed with one of";
    // --new-key is given, so the change of key is allowed as such. What remains is that game.cfg
    // does not list key B.
    QTest::newRow("key-not-trusted")
        << head + "executable=linux/game\n" + trusted << keyB + QStringList{"--new-key"}
        << "is not one that the game's launchers trust";
    // The launchers trust both keys here, but the channel's release is signed with A. Moving to B
    // needs the word of the person who releases.
    QTest::newRow("key-changed")
        << head + "executable=linux/game\ngame_id=checked-game\npublisher_key=KEY_A, KEY_B\n"
        << keyB << "release with --new-key";
    QTest::newRow("game-id-not-the-launchers")
        << head + "executable=linux/game\ngame_id=other-game\npublisher_key=KEY_A\n"
        << keyA << "the game's launchers take only \"other-game\"";
    // Here game.cfg and the command line agree on the game. Only the release already in the
    // channel says otherwise.
    QTest::newRow("game-id-not-the-channels")
        << head + "executable=linux/game\ngame_id=other-game\npublisher_key=KEY_A\n"
        << QStringList{"--key", "KEY_A", "--game-id", "other-game"} << "a channel serves one game";
    // The same as "key-changed" apart from --new-key, which alone turns the refusal into a pass.
    QTest::newRow("new-key-on-purpose")
        << head + "executable=linux/game\ngame_id=checked-game\npublisher_key=KEY_A, KEY_B\n"
        << keyB + QStringList{"--new-key"} << "ok:";
}

void TestRelease::checksRefuseAndLeaveTheChannel()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, signing);
    QFETCH(QString, says);

    // The channel's release is c1, signed with key A for "checked-game".
    const QString channel = path(QStringLiteral("checked"));
    const QString whitelist = path(QStringLiteral("checked-whitelist"));
    const QString keyA = path(QStringLiteral("checked-a.key"));
    const QString keyB = path(QStringLiteral("checked-b.key"));
    // Done once by the first row to run. The later rows find the keys, the channel and the
    // whitelist as they were, because no row may change them.
    if (!QFileInfo::exists(channel)) {
        QString publicA;
        QString publicB;
        QVERIFY(makeKey(keyA, &publicA));
        QVERIFY(makeKey(keyB, &publicB));
        // Each row is a call of its own, so the public keys are kept in a file. There is no
        // newline after the second, which makes the split below give exactly two parts.
        QVERIFY(writeText(path(QStringLiteral("checked-keys")),
                          (publicA + QLatin1Char('\n') + publicB).toLatin1()));
        QVERIFY(makeBuild(path(QStringLiteral("c1")), 200 * 1024));
        // Published without release, so that the channel remembers nothing.
        const QString torrent = path(QStringLiteral("checked.torrent"));
        tooltest::ToolRun run = runPublish(
            {QStringLiteral("torrent"), path(QStringLiteral("c1")), QStringLiteral("-o"), torrent,
             QStringLiteral("-t"), tracker.announceUrl(), QStringLiteral("--key"), keyA,
             QStringLiteral("--game-id"), QStringLiteral("checked-game"),
             QStringLiteral("--sequence"), QStringLiteral("1")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        run = runPublish({QStringLiteral("channel"), torrent, QStringLiteral("-o"), channel,
                          QStringLiteral("--data"), path(QStringLiteral("c1"))});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(writeText(whitelist, "00112233445566778899aabbccddeeff00112233\n"));
    }
    const QStringList keys =
        QString::fromLatin1(readFile(path(QStringLiteral("checked-keys")))).split('\n');
    QCOMPARE(keys.size(), 2);
    // The fetched values are local copies, so replacing in place does not touch the test data.
    config.replace("KEY_A", keys.at(0).toLatin1()).replace("KEY_B", keys.at(1).toLatin1());
    signing.replaceInStrings(QStringLiteral("KEY_A"), keyA)
        .replaceInStrings(QStringLiteral("KEY_B"), keyB);
    // One folder for each row, named by its tag, such as checked-config/unsigned/game.cfg. The
    // option gets the file itself here, while remembersTheReleaseSettings passes the folder.
    const QString cfg =
        path(QStringLiteral("checked-config/%1/game.cfg").arg(QTest::currentDataTag()));
    QVERIFY(writeText(cfg, config));
    // The channel remembers nothing yet: a refused release would be the
    // first to write its release.ini.
    const QStringList arguments = QStringList{path(QStringLiteral("c2")),
                                              QStringLiteral("-c"),
                                              channel,
                                              QStringLiteral("-t"),
                                              tracker.announceUrl(),
                                              QStringLiteral("--whitelist"),
                                              whitelist,
                                              QStringLiteral("--game-config"),
                                              cfg,
                                              QStringLiteral("--piece-size"),
                                              QStringLiteral("16")} +
                                  signing;
    // The build to be released differs in size from c1, so it counts as new data. It is made once
    // and used by all rows.
    if (!QFileInfo::exists(path(QStringLiteral("c2"))))
        QVERIFY(makeBuild(path(QStringLiteral("c2")), 250 * 1024));
    // Taken before the loop, so both commands are held against the same state.
    const QMap<QString, QByteArray> before = snapshot(channel);
    const QByteArray listed = readFile(whitelist);

    // "check" says what "release" would say, and neither writes anything.
    for (const char *command : {"check", "release"}) {
        // A release that may go out would write to the channel and spoil it for other rows, so the
        // "ok:" row stops after "check".
        if (says == QLatin1String("ok:") && qstrcmp(command, "release") == 0)
            break;
        const tooltest::ToolRun run = runPublish(QStringList{QLatin1String(command)} + arguments);
        if (says == QLatin1String("ok:")) {
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QVERIFY2(run.out.startsWith(says.toUtf8()), run.out.constData());
        } else {
            // Exactly 1, together with the text that both commands have to give.
            QVERIFY2(run.exitCode == 1, run.out.constData());
            QVERIFY2(run.err.contains(says.toUtf8()), run.err.constData());
            QVERIFY(run.out.isEmpty());
        }
        // Inside the loop, so that a change made by "check" is found before "release" runs.
        QCOMPARE(snapshot(channel), before);
        QCOMPARE(readFile(whitelist), listed);
    }
}

// Runs without a GUI but with an event loop, which the signal spies wait in. The class is defined
// in a .cpp file, so its moc output has to be included below.
QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
