// The publisher's tool: the game torrent it makes, the errors it gives, and
// the download of its torrent through the launcher's TorrentClient from the
// tool's own seeder.
#include "app/launchercontext.h"
#include "publishtool.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/releasesignature.h"
#include "sync/format/torrentcheck.h"
#include "sync/torrentclient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <libtorrent/torrent_info.hpp>

#include <memory>
#include <unistd.h>

using tooltest::runPublish;

// Drives the command-line tool as a separate run for each case and judges it by exit code, output
// and the files it leaves. All tests share one temporary folder: initTestCase() fills it with a
// good game and a set of broken ones, and the tests add their own torrents, keys and downloads
// beside them. The finished torrents are read back with libtorrent, so the tool is not its own
// judge. The last test joins the steps: torrent, channel, tracker, seeder, then a real download
// that must equal the source tree.
class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Has to stay ahead of the tests that succeed. QtTest runs the slots in the order declared
    // here, and this one demands that out.torrent is the only torrent in the sandbox's top folder,
    // where later tests write layout.torrent and others.
    void torrentRefusesBadInput_data();
    void torrentRefusesBadInput();
    void torrentLayout();
    void sameFilesSameTorrent();
    void linksStayLinks();
    void helpNamesTheCommand_data();
    void helpNamesTheCommand();
    void downloadsThroughTheLauncher();

private:
    // Usable only once initTestCase() has made the sandbox. It joins names and creates nothing, so
    // a caller makes the folders it needs.
    QString path(const QString &relative) const { return sandbox->filePath(relative); }

    // A pointer so that the folder is made in initTestCase(), where a failure can be reported.
    // Destroying it removes the folder with everything the tests wrote.
    std::unique_ptr<QTemporaryDir> sandbox;
    QString game; // holds linux/ as the launcher's data directory will
};

void TestPublish::initTestCase()
{
    // Checked before anything is built: when initTestCase() fails, QtTest skips the tests, so a
    // missing tool shows up as one clear failure.
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    game = path(QStringLiteral("game"));
    // Shaped like a game: a small executable, a file over many pieces that
    // ends mid-piece, nested folders, an empty file.
    QVERIFY(testsupport::makePayload(game + QStringLiteral("/linux"),
                                     {{"velto-demo-game", 40 * 1024 + 5},
                                      {"assets/scenery-01.png", 1024 * 1024 + 333},
                                      {"assets/levels/one.dat", 70 * 1024},
                                      {"readme.txt", 0}}));
    // Adds the owner's execute bit to whatever permissions the payload file already has, as one
    // entry of the game must be a program.
    QFile::setPermissions(game + QStringLiteral("/linux/velto-demo-game"),
                          QFile::permissions(game + QStringLiteral("/linux/velto-demo-game")) |
                              QFile::ExeOwner);

    // Three ways to have nothing to publish: "bare" lacks the platform folder, "hollow" has one
    // with only nested empty folders, and "zero" has one whose single file is empty.
    QDir().mkpath(path(QStringLiteral("bare")));
    QDir().mkpath(path(QStringLiteral("hollow/linux/empty/folders")));
    QDir().mkpath(path(QStringLiteral("zero/linux")));
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement.
    QFile(path(QStringLiteral("zero/linux/nothing"))).open(QIODevice::WriteOnly);
    // Serves three purposes: a game directory that is a file, an output path whose parent is a
    // file, and the target outside the game that several links lead to.
    QFile(path(QStringLiteral("a-file"))).open(QIODevice::WriteOnly);

    // A game folder each with one link that players could not be given.
    const auto linked = [this](const QString &dir, const QByteArray &target) {
        // The payload comes first because it creates linux/assets, where the link is placed.
        // symlink() stores the target text as given and does not check that it exists, which the
        // dangling case needs.
        return testsupport::makePayload(path(dir + QStringLiteral("/linux")),
                                        {{"game", 5000}, {"assets/a.dat", 3000}}) &&
               ::symlink(target.constData(),
                         QFile::encodeName(path(dir + QStringLiteral("/linux/assets/link")))
                             .constData()) == 0;
    };
    // A relative target counts from the link's own folder: from link-up/linux/assets, three steps
    // up reach the sandbox, and so its a-file.
    QVERIFY(linked(QStringLiteral("link-up"), "../../../a-file"));
    QVERIFY(linked(QStringLiteral("link-absolute"), QFile::encodeName(path("a-file"))));
    QVERIFY(linked(QStringLiteral("link-dangling"), "missing.dat"));
    // "." is the folder that holds the link, so this one resolves to linux/assets itself: inside
    // the game, but a folder.
    QVERIFY(linked(QStringLiteral("link-to-folder"), "."));
    // Inside by its name, outside once the link on the way is followed.
    QVERIFY(linked(QStringLiteral("link-through-link"), "out/a-file"));
    // "out" leads to the sandbox, so "out/a-file" ends at the sandbox's a-file although its text
    // never leaves linux/assets. Made after linked(), which creates the folder it goes into.
    QCOMPARE(::symlink(QFile::encodeName(sandbox->path()).constData(),
                       QFile::encodeName(path("link-through-link/linux/assets/out")).constData()),
             0);
}

// Each row is a run that must fail. gameDir and output are relative to the sandbox, and reason is
// a part of the expected message, in which %1 stands for the sandbox's path.
void TestPublish::torrentRefusesBadInput_data()
{
    QTest::addColumn<QString>("gameDir");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("reason");

    const QString out = QStringLiteral("out.torrent");
    const QStringList tracker{QStringLiteral("-t"),
                              QStringLiteral("http://127.0.0.1:6969/announce")};
    QTest::newRow("missing-game-dir")
        << "nowhere" << tracker << out << "game directory \"%1/nowhere\" does not exist";
    QTest::newRow("game-dir-is-a-file") << "a-file" << tracker << out << "is not a directory";
    QTest::newRow("no-platform-folder") << "bare" << tracker << out << "has no \"linux\" folder";
    QTest::newRow("platform-folder-without-files")
        << "hollow" << tracker << out << "holds no files";
    QTest::newRow("only-empty-files") << "zero" << tracker << out << "holds only empty files";
    QTest::newRow("tracker-ftp")
        << "game" << QStringList{"-t", "ftp://127.0.0.1/announce"} << out
        << "bad tracker URL \"ftp://127.0.0.1/announce\": the scheme must be";
    QTest::newRow("tracker-no-host")
        << "game" << QStringList{"-t", "http:///announce"} << out << "bad tracker URL";
    QTest::newRow("tracker-not-a-url") << "game" << QStringList{"-t", "tracker.example.com"} << out
                                       << "bad tracker URL \"tracker.example.com\"";
    QTest::newRow("tracker-udp-without-port")
        << "game" << QStringList{"-t", "udp://127.0.0.1"} << out << "a udp tracker needs a port";
    QTest::newRow("tracker-with-password")
        << "game" << QStringList{"-t", "http://u:p@127.0.0.1/announce"} << out
        << "user name or password";
    // The URL lacks a closing slash. torrentLayout() passes one that ends in "/" and expects it to
    // be accepted.
    QTest::newRow("web-seed-not-a-directory")
        << "game" << QStringList{"-w", "http://127.0.0.1/game"} << out << "bad web seed URL";
    // Sizes are in KiB. 48 lies between the powers 32 and 64; 8 in the next row is a power of two
    // but below the minimum, while the download test uses 16 successfully.
    QTest::newRow("piece-size-not-power-of-two")
        << "game" << QStringList{"--piece-size", "48"} << out << "bad piece size \"48\"";
    QTest::newRow("piece-size-too-small")
        << "game" << QStringList{"--piece-size", "8"} << out << "bad piece size";
    // Shared by three rows, since the message gives the file a link finally reaches and not the
    // text stored in it: the "..", the absolute and the indirect link all end at the same a-file.
    const QString outside = QStringLiteral("the symbolic link \"linux/assets/link\" points to "
                                           "\"%1/a-file\", outside the \"linux\" folder");
    QTest::newRow("link-out-of-the-folder") << "link-up" << tracker << out << outside;
    QTest::newRow("link-absolute-outside") << "link-absolute" << tracker << out << outside;
    QTest::newRow("link-dangling")
        << "link-dangling" << tracker << out
        << "the symbolic link \"linux/assets/link\" points to \"%1/link-dangling/linux/assets/"
           "missing.dat\", which does not exist";
    QTest::newRow("link-to-a-folder")
        << "link-to-folder" << tracker << out
        << "the symbolic link \"linux/assets/link\" points to the folder "
           "\"%1/link-to-folder/linux/assets\": links to folders are not published";
    QTest::newRow("link-out-through-another-link")
        << "link-through-link" << tracker << out << outside;
    // a-file is a regular file, so nothing can be created beneath it, whatever rights the user
    // running the test has.
    QTest::newRow("output-under-a-file") << "game" << tracker << "a-file/out.torrent"
                                         << "unable to write";
    // A torrent written there would become one of the files it is meant to describe.
    QTest::newRow("output-inside-the-game") << "game" << tracker << "game/linux/out.torrent"
                                            << "lies inside the game's \"linux\" folder";
}

// Runs the tool on one bad row and checks both halves of a clean failure: the message on stderr
// with nothing on stdout, and a disk left as it was.
void TestPublish::torrentRefusesBadInput()
{
    QFETCH(QString, gameDir);
    QFETCH(QStringList, options);
    QFETCH(QString, output);
    QFETCH(QString, reason);

    // A release that is already there must survive a failed run whole.
    const QString previous = path(QStringLiteral("out.torrent"));
    // Written anew for each row, so a row that damages it cannot affect the next one.
    QFile keep(previous);
    QVERIFY(keep.open(QIODevice::WriteOnly | QIODevice::Truncate));
    keep.write("the previous release");
    keep.close();
    // Taken before the run for the row whose output lies inside the game: a torrent left in linux/
    // would make the two lists differ.
    const QStringList before = QDir(path(QStringLiteral("game/linux"))).entryList(QDir::Files);

    const tooltest::ToolRun run = runPublish(
        QStringList{QStringLiteral("torrent"), path(gameDir), QStringLiteral("-o"), path(output)} +
        options);
    QVERIFY2(run.exitCode > 0, run.err.constData());
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.startsWith(QStringLiteral("velto-publish torrent: ")), qPrintable(err));
    // Only rows that name a path hold the marker; calling arg() on a text without one makes Qt
    // print a warning.
    if (reason.contains(QLatin1String("%1")))
        reason = reason.arg(sandbox->path());
    QVERIFY2(err.contains(reason), qPrintable(err));
    QVERIFY(run.out.isEmpty());

    // Opened again by name after the run, so a file that was swapped for another is noticed as
    // well as one that was overwritten.
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("the previous release"));
    QCOMPARE(QDir(path(QStringLiteral("game/linux"))).entryList(QDir::Files), before);
    // The trailing * and the Hidden flag also catch temporary files left beside the output, such
    // as out.torrent with a suffix.
    QCOMPARE(
        QDir(sandbox->path()).entryList({QStringLiteral("*.torrent*")}, QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("out.torrent")});
}

// Sets every option to a value that can be recognised, then reads the torrent with libtorrent to
// see that each one arrived.
void TestPublish::torrentLayout()
{
    const QString out = path(QStringLiteral("layout.torrent"));
    const tooltest::ToolRun run = runPublish(
        {QStringLiteral("torrent"), game, QStringLiteral("-o"), out, QStringLiteral("-t"),
         QStringLiteral("http://127.0.0.1:6969/announce"), QStringLiteral("-t"),
         QStringLiteral("udp://127.0.0.1:6969"), QStringLiteral("-w"),
         QStringLiteral("https://cdn.tarnwick.example/game/"), QStringLiteral("--piece-size"),
         QStringLiteral("64"), QStringLiteral("--private")});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    // With an error code passed in, libtorrent reports a bad file through it instead of throwing
    // out of the test.
    lt::error_code ec;
    const lt::torrent_info info(QFile::encodeName(out).toStdString(), ec);
    QVERIFY2(!ec, ec.message().c_str());
    // The launcher saves into <data dir>/ and runs the game in <data dir>/linux.
    QCOMPARE(QString::fromStdString(info.name()), QStringLiteral("linux"));
    QStringList files;
    const lt::file_storage &storage = info.files();
    // Pad files are filler that aligns the next file to a piece boundary, not part of the game, so
    // they are left out. The empty readme.txt must still be listed.
    for (const lt::file_index_t index : storage.file_range()) {
        if (!storage.pad_file_at(index))
            files.append(QString::fromStdString(storage.file_path(index)));
    }
    // The order inside the torrent is not under test here, so the names are sorted before the
    // comparison.
    files.sort();
    QCOMPARE(files, QStringList({"linux/assets/levels/one.dat", "linux/assets/scenery-01.png",
                                 "linux/readme.txt", "linux/velto-demo-game"}));
    // The option counts KiB and the torrent counts bytes: 64 becomes 65536.
    QCOMPARE(info.piece_length(), 64 * 1024);
    QVERIFY(info.priv());
    // Each tracker is a tier of its own, tried in the order given.
    QCOMPARE(int(info.trackers().size()), 2);
    QCOMPARE(QString::fromStdString(info.trackers().at(0).url),
             QStringLiteral("http://127.0.0.1:6969/announce"));
    QCOMPARE(int(info.trackers().at(0).tier), 0);
    QCOMPARE(int(info.trackers().at(1).tier), 1);
    QCOMPARE(int(info.web_seeds().size()), 1);
    QCOMPARE(QString::fromStdString(info.web_seeds().front().url),
             QStringLiteral("https://cdn.tarnwick.example/game/"));

    // What the tool prints is what the channel and a tracker's whitelist need.
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Taken over the whole torrent file, not over its info part, so a changed tracker list changes
    // it too.
    const QByteArray md5 =
        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
    QVERIFY2(run.out.contains("md5 " + md5 + "\n"), run.out.constData());
    const tooltest::ToolRun md5Run =
        runPublish({QStringLiteral("info"), QStringLiteral("--md5"), out});
    // Compared whole, unlike the line searched for above: with --md5 the digest and a newline are
    // all that may be printed, so scripts can use the output directly.
    QCOMPARE(md5Run.out, md5 + "\n");
    const tooltest::ToolRun hashes =
        runPublish({QStringLiteral("info"), QStringLiteral("--info-hashes"), out});
    // A v1 info hash is 20 raw bytes, printed as 40 hex digits. It must be the first line; further
    // lines may follow it.
    QByteArray v1 = QByteArray(info.info_hashes().v1.data(), 20).toHex();
    QVERIFY2(hashes.out.startsWith(v1 + "\n"), hashes.out.constData());
}

void TestPublish::sameFilesSameTorrent()
{
    // The same game, its files written in the opposite order at another time
    // of day: directory order and timestamps must not reach the torrent.
    const QList<testsupport::PayloadFile> files = {
        {"velto-demo-game", 40 * 1024 + 5}, {"assets/b.dat", 70 * 1024}, {"assets/a.dat", 3000}};
    // Gives assets/a.dat, assets/b.dat, velto-demo-game, so a tool that took files in the order
    // the folder lists them could produce a different torrent.
    QList<testsupport::PayloadFile> reversed(files.rbegin(), files.rend());
    QVERIFY(testsupport::makePayload(path(QStringLiteral("same1/linux")), files));
    // Longer than a second, so the two sets differ even in timestamps kept in whole seconds.
    QTest::qWait(1100);
    QVERIFY(testsupport::makePayload(path(QStringLiteral("same2/linux")), reversed));
    QByteArray torrents[2];
    for (int i = 0; i < 2; ++i) {
        const QString out = path(QStringLiteral("same%1.torrent").arg(i + 1));
        const tooltest::ToolRun run =
            runPublish({QStringLiteral("torrent"), path(QStringLiteral("same%1").arg(i + 1)),
                        QStringLiteral("-o"), out, QStringLiteral("-t"),
                        QStringLiteral("http://127.0.0.1:6969/announce")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        torrents[i] = file.readAll();
    }
    // The equality check alone could miss this: both runs may fall within the same second and
    // store the same date. The 13 is the length of the key, as bencoding writes it.
    QVERIFY(!torrents[0].contains("13:creation date"));
    // The folders are called same1 and same2, so equal bytes also show that the game folder's own
    // name stays out of the torrent.
    QVERIFY(torrents[0] == torrents[1]);
}

// Publishes a signed game with four valid links, then checks the torrent twice: entry by entry
// through libtorrent, and with the launcher's own checks.
void TestPublish::linksStayLinks()
{
    // Links the game's own files point to: relative, through "..", absolute
    // but inside, and a link to a link.
    const QString linux = path(QStringLiteral("links/linux"));
    QVERIFY(testsupport::makePayload(linux, {{"game-1.2", 5000}, {"data/real.dat", 70000}}));
    const QList<QPair<QString, QByteArray>> links = {
        {QStringLiteral("game"), "game-1.2"},
        {QStringLiteral("data/up"), "../game-1.2"},
        {QStringLiteral("absolute"), QFile::encodeName(linux + QStringLiteral("/data/real.dat"))},
        {QStringLiteral("chain"), "data/up"},
    };
    // The targets are stored as written. "chain" goes to data/up, which goes to ../game-1.2 as
    // seen from data/, so both end at linux/game-1.2.
    for (const auto &[link, target] : links)
        QCOMPARE(::symlink(target.constData(), QFile::encodeName(linux + '/' + link).constData()),
                 0);
    // keygen writes the key file that signs the torrent below and prints the public key, which is
    // kept for checkRelease() at the end.
    const QString key = path(QStringLiteral("links.key"));
    tooltest::ToolRun run = runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), key});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString publicKey = QString::fromLatin1(run.out.trimmed());
    const QString out = path(QStringLiteral("links.torrent"));
    run =
        runPublish({QStringLiteral("torrent"), path(QStringLiteral("links")), QStringLiteral("-o"),
                    out, QStringLiteral("-t"), QStringLiteral("http://127.0.0.1:6969/announce"),
                    QStringLiteral("--key"), key, QStringLiteral("--game-id"),
                    QStringLiteral("links"), QStringLiteral("--sequence"), QStringLiteral("1")});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    // Each link is a link in the torrent, to the file it resolves to; the
    // files themselves are there once.
    lt::error_code ec;
    const lt::torrent_info info(QFile::encodeName(out).toStdString(), ec);
    QVERIFY2(!ec, ec.message().c_str());
    QMap<QString, QString> got;
    const lt::file_storage &storage = info.files();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index))
            continue;
        const QString file = QString::fromStdString(storage.file_path(index));
        const bool isLink = bool(storage.file_flags(index) & lt::file_storage::flag_symlink);
        // One text per entry, either the size or "-> " and the target, so a link stored as a copy
        // of its file shows up as a number where an arrow is expected.
        got.insert(file,
                   isLink ? QStringLiteral("-> ") + QString::fromStdString(storage.symlink(index))
                          : QString::number(storage.file_size(index)));
    }
    const QMap<QString, QString> expected = {
        {QStringLiteral("linux/game-1.2"), QStringLiteral("5000")},
        {QStringLiteral("linux/data/real.dat"), QStringLiteral("70000")},
        {QStringLiteral("linux/game"), QStringLiteral("-> linux/game-1.2")},
        {QStringLiteral("linux/data/up"), QStringLiteral("-> linux/game-1.2")},
        {QStringLiteral("linux/absolute"), QStringLiteral("-> linux/data/real.dat")},
        {QStringLiteral("linux/chain"), QStringLiteral("-> linux/game-1.2")},
    };
    QCOMPARE(got, expected);

    // What the launcher checks before it takes the torrent passes.
    QCOMPARE(checkGameTorrent(out, QStringLiteral("linux")), QString());
    QFile file(out);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The bencoded attribute "l", which marks an entry as a symbolic link, looked for in the raw
    // bytes and so independent of how libtorrent presents the entry.
    QVERIFY2(bytes.contains("4:attr1:l"), bytes.constData());
    // The public key and game id match those used for signing, so an empty reason means that the
    // release was accepted.
    QCOMPARE(release::checkRelease(bytes, {publicKey}, QStringLiteral("links"), -1, 0).reason,
             QString());
}

void TestPublish::helpNamesTheCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("option");
    // Six commands with three spellings of the option make 18 rows, named like "release--help".
    for (const char *command : {"release", "check", "torrent", "channel", "info", "serve"}) {
        for (const char *option : {"--help", "--help-all", "-h"})
            QTest::addRow("%s%s", command, option) << command << option;
    }
}

// Help that was asked for is a success: exit code 0, the text on stdout and nothing on stderr. The
// usage line must name the command itself, not just the tool.
void TestPublish::helpNamesTheCommand()
{
    QFETCH(QString, command);
    QFETCH(QString, option);
    const tooltest::ToolRun run = runPublish({command, option});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith("Usage: velto-publish " + command.toLatin1() + " [options]"),
             run.out.constData());
    QVERIFY(run.err.isEmpty());
}

void TestPublish::downloadsThroughTheLauncher()
{
    VELTO_REQUIRE_NETNS();
    testsupport::setUpSandbox(path(QStringLiteral("launcher")), QStringLiteral("PublishTest"));

    // Its address is needed before it runs: the torrent must contain the announce URL, while
    // start() takes info hashes that exist only once the torrent is made.
    testsupport::Tracker tracker;
    const QString torrent = path(QStringLiteral("game.torrent"));
    // With 16 KiB pieces the scenery file fills 64 pieces and has 333 bytes left over, so the
    // download covers many pieces and a partial one.
    tooltest::ToolRun run = runPublish({QStringLiteral("torrent"), game, QStringLiteral("-o"),
                                        torrent, QStringLiteral("-t"), tracker.announceUrl(),
                                        QStringLiteral("--piece-size"), QStringLiteral("16")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    run = runPublish({QStringLiteral("channel"), torrent, QStringLiteral("-o"),
                      path(QStringLiteral("channel"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    run = runPublish({QStringLiteral("info"), QStringLiteral("--info-hashes"), torrent});
    QString error;
    // info prints one hash per line; skipping empty parts drops the piece of text after the last
    // newline.
    QVERIFY2(tracker.start(
                 QString::fromLatin1(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts), &error),
             qPrintable(error));

    tooltest::ServeProcess serve;
    // Port 0 lets the system pick free ports, so the test cannot collide with another program. The
    // seeder gets the folder above linux/, the same one the torrent was made from.
    QVERIFY2(serve.start({QStringLiteral("--channel"), path(QStringLiteral("channel")),
                          QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                          QStringLiteral("--seed"), game, QStringLiteral("--bt-listen"),
                          QStringLiteral("127.0.0.1:0")},
                         &error),
             qPrintable(error));

    // The closing slash matters: "linux" is appended to this text directly below, which has to
    // give data/linux.
    const QString destination = path(QStringLiteral("data/"));
    QDir().mkpath(destination);
    {
        // The inner scope destroys the client before the files are compared, so the session is
        // gone by then.
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QSignalSpy success(&client, &TorrentClient::success);
        QVERIFY(client.openTorrent(torrent, destination));
        // Runs the event loop for at most two minutes. wait() counts only signals sent after it is
        // called, so success has to arrive through the loop and not from within openTorrent().
        QVERIFY(success.wait(120000));
    }
    // compareTrees() returns an empty text when the trees match; otherwise the text it returns
    // appears in the failure.
    QCOMPARE(testsupport::compareTrees(game + QStringLiteral("/linux"),
                                       destination + QStringLiteral("linux")),
             QString());
    // An empty file has no bytes in any piece, so receiving all the data does not by itself create
    // it.
    QVERIFY(QFileInfo(destination + QStringLiteral("linux/readme.txt")).isFile());

    // The seeder stops cleanly on SIGTERM, as on Ctrl+C.
    QCOMPARE(serve.stop(), 0);
    QVERIFY2(serve.output().contains("velto-publish: stopping"), serve.output().constData());
}

// Runs without a display, but still with an application object, whose event loop the waits above
// depend on.
QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
