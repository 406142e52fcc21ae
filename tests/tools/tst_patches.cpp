// Updates by binary patch, as a player gets them: velto-publish makes the
// patches of the changed files against the release before, nginx serves them
// beside the web seed, and the launcher's TorrentClient applies them before
// its check. Whatever a patch cannot bring comes from the web seed as before.
#include "publishtool.h"
#include "settings/fsfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/patchlist.h"
#include "sync/format/releasesignature.h"
#include "sync/piecereuse.h"
#include "sync/torrentclient.h"

#include "app/launchercontext.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

using testsupport::readFile;
using tooltest::runPublish;

namespace {

constexpr int kPieceKiB = 64;
constexpr qint64 kPackSize = 4 * 1024 * 1024;
constexpr qint64 kBinarySize = 1024 * 1024 + 123;

QStringList logged;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    logged.append(text);
    if (previousHandler)
        previousHandler(type, context, text);
}

bool rewrite(const QString &path, const std::function<void(QByteArray &)> &change)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    file.close();
    change(bytes);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The line PatchApply writes once it is done, or empty.
QString patchLine()
{
    for (const QString &line : std::as_const(logged)) {
        if (line.contains(QStringLiteral("patches brought")))
            return line;
    }
    return {};
}

// The figures of the launcher's line on where the update's bytes came from,
// in its order: needed, patches, patch bytes, reused, swarm, web seed.
QList<qint64> updateFigures()
{
    static const QRegularExpression figures(QStringLiteral(
        "the update needed (\\d+) bytes: (\\d+) from patches \\((\\d+) patch bytes fetched\\), "
        "(\\d+) reused, (\\d+) from the swarm, (\\d+) from the web seed"));
    for (const QString &line : std::as_const(logged)) {
        const QRegularExpressionMatch match = figures.match(line);
        if (match.hasMatch()) {
            QList<qint64> found;
            for (int i = 1; i <= 6; ++i)
                found.append(match.captured(i).toLongLong());
            return found;
        }
    }
    return {};
}

enum class Fault {
    None,
    DamagedPatch,
    MissingPatch,
    ChangedByHand,
    AnotherBase,
    DamagedAfterHop,
    DearChain,
    SlowPatch,
    NoRoom
};

// What a patch leaves beside the game's files while it is applied.
QStringList leftovers(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.contains(QLatin1String(".velto-")))
            found.append(file);
    }
    return found;
}

// The torrent with its list of patches (or of hops) replaced; "info" as it
// was.
QByteArray withList(const QByteArray &torrent, const QList<FilePatch> &patches,
                    const char *key = kPatchesKey)
{
    const lt::bdecode_node node =
        lt::bdecode({torrent.constData(), static_cast<std::ptrdiff_t>(torrent.size())});
    const lt::span<char const> info = node.dict_find_dict("info").data_section();
    lt::entry root(node);
    root["info"] = lt::entry::preformatted_type(info.begin(), info.end());
    const QByteArray list = encodePatchList(patches);
    root[release::deltaKey][key] =
        lt::bdecode({list.constData(), static_cast<std::ptrdiff_t>(list.size())});
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), root);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// A torrent root whose "velto delta" lists the one patch given.
QByteArray rootListing(const FilePatch &patch)
{
    const QByteArray list = encodePatchList({patch});
    lt::entry root(lt::entry::dictionary_t);
    root["info"]["name"] = "linux";
    root[release::deltaKey][kPatchesKey] =
        lt::bdecode({list.constData(), static_cast<std::ptrdiff_t>(list.size())});
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), root);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

} // namespace
Q_DECLARE_METATYPE(Fault)

class TestPatches : public QObject
{
    Q_OBJECT

public:
    // Before any thread: the small data folder of the "no room" case is a
    // mount of this process only.
    static void initMain() { fsfixture::enterPrivateMountNamespace(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void badListIsRefused_data();
    void badListIsRefused();
    void update_data();
    void update();

private:
    QString path(const QString &relative) const { return sandbox->filePath(relative); }
    // Opens the torrent as the player's game torrent over the player's data
    // and waits until it is complete; the record is written when it closes.
    bool sync(const QByteArray &torrent, qint64 *payload);

    std::unique_ptr<QTemporaryDir> sandbox;
    testsupport::Tracker tracker;
    tooltest::Nginx nginx;
    QHash<QString, QByteArray> torrents; // by release
    QHash<QString, QString> patchDirs;
    QString baseOne; // what the record names for release 1
};

bool TestPatches::sync(const QByteArray &torrent, qint64 *payload)
{
    // As an update replaces the game torrent: the one it replaces is kept.
    if (QFileInfo::exists(getGameTorrentFile()) && readFile(getGameTorrentFile()) != torrent &&
        !PieceReuse::keepPrevious(getGameTorrentFile()))
        return false;
    if (!writeFile(getGameTorrentFile(), torrent))
        return false;
    TorrentClient client(launcherContext());
    if (!client.openSession())
        return false;
    QSignalSpy success(&client, &TorrentClient::success);
    if (!client.openTorrent(getGameTorrentFile(), path(QStringLiteral("player/data/"))) ||
        !success.wait(120000))
        return false;
    *payload = 0;
    for (const lt::torrent_handle &handle : client.nativeSession()->get_torrents())
        *payload += handle.status({}).total_payload_download;
    return true;
}

void TestPatches::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    testsupport::isolateUserEnvironment(QStringLiteral("PatchTest"));
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());

    QVERIFY(testsupport::makePayload(path(QStringLiteral("r1/linux")),
                                     {{"velto-demo-game", kBinarySize},
                                      {"assets/world.pak", kPackSize},
                                      {"assets/levels.dat", 300 * 1024}}));
    QVERIFY(testsupport::copyTree(path(QStringLiteral("r1")), path(QStringLiteral("r2"))));
    // Assets replaced in place inside the pack; a rebuilt program, whose
    // code moved by a few bytes, so that no piece stays where it was.
    QVERIFY(rewrite(path(QStringLiteral("r2/linux/assets/world.pak")), [](QByteArray &bytes) {
        for (int i = 0; i < 10; ++i)
            bytes.replace(i * 400 * 1024 + 1000, 200, QByteArray(200, char('a' + i)));
    }));
    QVERIFY(rewrite(path(QStringLiteral("r2/linux/velto-demo-game")), [](QByteArray &bytes) {
        bytes.insert(4096, "fixed");
        for (qsizetype at = 8192; at < bytes.size(); at += 50000)
            bytes[at] = char(bytes[at] ^ 0x5a);
    }));
    // Release 3 keeps the program and changes two files in place.
    QVERIFY(testsupport::copyTree(path(QStringLiteral("r2")), path(QStringLiteral("r3"))));
    QVERIFY(rewrite(path(QStringLiteral("r3/linux/assets/world.pak")),
                    [](QByteArray &bytes) { bytes.replace(3000000, 100, QByteArray(100, 'z')); }));
    QVERIFY(rewrite(path(QStringLiteral("r3/linux/assets/levels.dat")),
                    [](QByteArray &bytes) { bytes.replace(70000, 100, QByteArray(100, 'y')); }));
    // Release 4 changes only the pack: a player on release 1 has no patch of
    // its own for it, only the way through release 2 or 3.
    QVERIFY(testsupport::copyTree(path(QStringLiteral("r3")), path(QStringLiteral("r4"))));
    QVERIFY(rewrite(path(QStringLiteral("r4/linux/assets/world.pak")),
                    [](QByteArray &bytes) { bytes.replace(1500000, 100, QByteArray(100, 'w')); }));

    QString error;
    QVERIFY2(tracker.start({}, &error), qPrintable(error));
    const quint16 port = tooltest::freePort();
    QVERIFY(port != 0);
    const QString channel = path(QStringLiteral("channel"));
    const QHash<QString, QByteArray> listed = {
        {QStringLiteral("r2"), "patches 2 against 1 releases"},
        {QStringLiteral("r3"), "patches 5 against 2 releases"},
        {QStringLiteral("r4"), "carried: 2 to this release, 2 hops of chains"}};
    for (const QString &release :
         {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4")}) {
        const tooltest::ToolRun run = runPublish(
            {QStringLiteral("release"), path(release), QStringLiteral("-c"), channel,
             QStringLiteral("-t"), tracker.announceUrl(), QStringLiteral("--whitelist"),
             tracker.whitelistFile(), QStringLiteral("--piece-size"), QString::number(kPieceKiB),
             QStringLiteral("-w"), QStringLiteral("http://127.0.0.1:%1/game/").arg(port)});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        torrents.insert(release, readFile(channel + QStringLiteral("/linux/game.torrent")));
        if (release == QLatin1String("r1")) {
            const QByteArray &bytes = torrents[release];
            const lt::torrent_info info(bytes.constData(), static_cast<int>(bytes.size()));
            baseOne = QString::fromStdString(lt::aux::to_hex(info.info_hashes().get_best()));
        }
        if (listed.contains(release))
            QVERIFY2(run.out.contains(listed.value(release)), run.out.constData());
        // "released linux/ with ...: md5 <digest>"
        const QByteArray md5 = run.out.mid(run.out.indexOf(": md5 ") + 6, 32);
        patchDirs.insert(release, channel + QStringLiteral("/linux/patches/") + md5);
    }

    QFile block(path(QStringLiteral("web-server.conf")));
    QVERIFY(block.open(QIODevice::WriteOnly));
    // Beside the channel, release 2's patches served far slower than a
    // patch's deadline allows.
    block.write(QStringLiteral("server {\n    listen 127.0.0.1:%1;\n    include \"%2\";\n"
                               "    location ^~ /slow/_patches/ {\n        alias \"%3/\";\n"
                               "        limit_rate 8;\n    }\n}\n")
                    .arg(port)
                    .arg(channel + QStringLiteral("/nginx-locations.conf"), patchDirs["r2"])
                    .toUtf8());
    block.close();
    QVERIFY2(nginx.start({block.fileName()}, port, path(QStringLiteral("nginx")), &error),
             qPrintable(error));
    testsupport::setUpPaths(path(QStringLiteral("player")),
                            QByteArray("[global]\nname=PatchTest\n"));
    previousHandler = qInstallMessageHandler(collect);
}

void TestPatches::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    fsfixture::unmountAll();
    nginx.stop();
    tracker.stop();
}

void TestPatches::badListIsRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("usable");
    QTest::newRow("as made") << QString() << QString() << true;
    QTest::newRow("file outside the data") << "file"
                                           << "linux/../../.bashrc" << false;
    QTest::newRow("absolute file") << "file"
                                   << "/etc/passwd" << false;
    QTest::newRow("base not hex") << "base" << QString(40, QLatin1Char('z')) << false;
    QTest::newRow("digest cut short") << "sha256"
                                      << "abc" << false;
    QTest::newRow("no URL") << "url" << QString() << false;
}

void TestPatches::badListIsRefused()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, usable);
    FilePatch patch;
    patch.base = QString(40, QLatin1Char('a'));
    patch.baseIndex = 1;
    patch.baseSize = 10;
    patch.file = QStringLiteral("linux/assets/world.pak");
    patch.resultSize = 11;
    patch.resultSha256 = QByteArray(32, 'r');
    patch.size = 5;
    patch.sha256 = QByteArray(32, 's');
    patch.url = QStringLiteral("_patches/a.zst");
    if (field == QLatin1String("file"))
        patch.file = value;
    else if (field == QLatin1String("base"))
        patch.base = value;
    else if (field == QLatin1String("sha256"))
        patch.sha256 = value.toLatin1();
    else if (field == QLatin1String("url"))
        patch.url = value;
    QList<FilePatch> read;
    const QString reason = readPatchList(rootListing(patch), &read);
    QCOMPARE(reason.isEmpty(), usable);
    QCOMPARE(read.size(), usable ? 1 : 0);
    if (usable) {
        QCOMPARE(read.first().file, patch.file);
        QCOMPARE(read.first().resultSha256, patch.resultSha256);
        QCOMPARE(read.first().baseIndex, patch.baseIndex);
    }
}

void TestPatches::update_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("patched");
    QTest::addColumn<int>("fetches"); // patches fetched, when it matters
    QTest::newRow("in-place change and rebuilt binary") << "r2" << Fault::None << 2 << 2;
    QTest::newRow("two releases behind") << "r3" << Fault::None << 3 << -1;
    // The pack goes 1 -> 2 or 3 -> 4, the other two by the patches release
    // 3 made, which release 4 lists for them.
    QTest::newRow("three releases behind: a chain") << "r4" << Fault::None << 3 << 4;
    QTest::newRow("damaged patch") << "r2" << Fault::DamagedPatch << 1 << -1;
    QTest::newRow("missing patch") << "r2" << Fault::MissingPatch << 1 << -1;
    QTest::newRow("file changed by hand") << "r2" << Fault::ChangedByHand << 1 << -1;
    QTest::newRow("patch for another base") << "r2" << Fault::AnotherBase << 1 << -1;
    QTest::newRow("chain damaged after its first hop") << "r4" << Fault::DamagedAfterHop << 2 << 4;
    QTest::newRow("chain dearer than the changed pieces") << "r4" << Fault::DearChain << 2 << 2;
    QTest::newRow("slow patch") << "r2" << Fault::SlowPatch << 1 << -1;
    QTest::newRow("no room for the new copy") << "r2" << Fault::NoRoom << 1 << 1;
}

void TestPatches::update()
{
    QFETCH(QString, target);
    QFETCH(Fault, fault);
    QFETCH(int, patched);
    QFETCH(int, fetches);
    const QString patchDir = patchDirs.value(target);
    const QString data = path(QStringLiteral("player/data"));
    QVERIFY(QDir(data).removeRecursively());
    const auto unmount = qScopeGuard([] { fsfixture::unmountAll(); });
    if (fault == Fault::NoRoom) {
        if (!fsfixture::mountsAvailable())
            QSKIP("needs root and a private mount namespace for a small file system");
        // Release 1 fits with 2.5 MiB to spare: room for the new program,
        // not for a second copy of the 4 MiB pack.
        QVERIFY(fsfixture::mountTmpfs(data, "8m"));
    }
    QVERIFY(
        testsupport::copyTree(path(QStringLiteral("r1/linux")), data + QStringLiteral("/linux")));
    qint64 payload = 0;
    QVERIFY(sync(torrents.value(QStringLiteral("r1")), &payload));
    QCOMPARE(payload, 0);

    // A patch for the world file of release 1.
    QList<FilePatch> listed;
    QCOMPARE(readPatchList(torrents.value(target), &listed), QString());
    QString victim;
    for (const FilePatch &patch : std::as_const(listed)) {
        if (patch.file.endsWith(QLatin1String("world.pak")) && patch.base == baseOne)
            victim = patchDir + QLatin1Char('/') + patch.url.section(QLatin1Char('/'), -1);
    }
    // Release 4 lists nothing from release 1 for the pack: the way there is
    // in its hops alone, which launchers that read only the patches ignore.
    QCOMPARE(victim.isEmpty(), target == QLatin1String("r4"));
    QVERIFY(victim.isEmpty() || QFile::exists(victim));
    const QByteArray kept = victim.isEmpty() ? QByteArray() : readFile(victim);
    const auto restore = qScopeGuard([&] {
        if (!victim.isEmpty())
            writeFile(victim, kept);
    });
    if (fault == Fault::DamagedPatch)
        QVERIFY(rewrite(victim, [](QByteArray &bytes) { bytes[bytes.size() / 2] ^= 1; }));
    else if (fault == Fault::MissingPatch)
        QVERIFY(QFile::remove(victim));
    else if (fault == Fault::ChangedByHand)
        QVERIFY(rewrite(data + QStringLiteral("/linux/assets/world.pak"),
                        [](QByteArray &bytes) { bytes[7] = 'x'; }));

    // The chain's steps after the first hop, which start from what the hop
    // made: the hop applies, then the pack falls back.
    QHash<QString, QByteArray> damaged; // patch file, its bytes
    const auto undamage = qScopeGuard([&] {
        for (auto it = damaged.constBegin(); it != damaged.constEnd(); ++it)
            writeFile(it.key(), it.value());
    });
    if (fault == Fault::DamagedAfterHop) {
        QList<FilePatch> hops;
        QCOMPARE(readPatchHops(torrents.value(target), &hops), QString());
        QVERIFY(!hops.isEmpty());
        for (const FilePatch &patch : std::as_const(listed)) {
            if (!patch.file.endsWith(QLatin1String("world.pak")))
                continue;
            QVERIFY(patch.base != baseOne);
            const QString file =
                patchDir + QLatin1Char('/') + patch.url.section(QLatin1Char('/'), -1);
            damaged.insert(file, readFile(file));
            QVERIFY(rewrite(file, [](QByteArray &bytes) { bytes[bytes.size() / 2] ^= 1; }));
        }
        QVERIFY(!damaged.isEmpty());
    }

    QByteArray torrent = torrents.value(target);
    // The releases the chain goes through retire and their folders go: the
    // hops must be served from release 4's own.
    const auto unretire = qScopeGuard([&] {
        for (const QString &release : {QStringLiteral("r2"), QStringLiteral("r3")})
            QDir().rename(patchDirs.value(release) + QStringLiteral(".gone"),
                          patchDirs.value(release));
    });
    if (target == QLatin1String("r4") && fault == Fault::None) {
        for (const QString &release : {QStringLiteral("r2"), QStringLiteral("r3")})
            QVERIFY(QDir().rename(patchDirs.value(release),
                                  patchDirs.value(release) + QStringLiteral(".gone")));
    }
    if (fault == Fault::DearChain) {
        // Listed as a quarter of the pack: less than the file, more than
        // the dozen pieces of it that changed since release 1.
        QList<FilePatch> hops;
        QCOMPARE(readPatchHops(torrent, &hops), QString());
        for (FilePatch &hop : hops)
            hop.size = kPackSize / 4;
        torrent = withList(torrent, hops, kHopsKey);
    }
    if (fault == Fault::SlowPatch) {
        for (FilePatch &mine : listed) {
            if (mine.file.endsWith(QLatin1String("world.pak")))
                mine.url = QStringLiteral("/slow/") + mine.url;
        }
        torrent = withList(torrent, listed);
    }
    const QString stranger = patchDir + QStringLiteral("/stranger.zst");
    const auto dropStranger = qScopeGuard([&] { QFile::remove(stranger); });
    if (fault == Fault::AnotherBase) {
        // Release 3's patch of the world file from release 2, listed whole
        // (its own size and digest) as if it started from release 1.
        QList<FilePatch> other;
        QCOMPARE(readPatchList(torrents.value(QStringLiteral("r3")), &other), QString());
        for (const FilePatch &patch : std::as_const(other)) {
            if (patch.file.endsWith(QLatin1String("world.pak")) && patch.base != baseOne) {
                QVERIFY(QFile::copy(patchDirs.value(QStringLiteral("r3")) + QLatin1Char('/') +
                                        patch.url.section(QLatin1Char('/'), -1),
                                    stranger));
                for (FilePatch &mine : listed) {
                    if (mine.file == patch.file) {
                        mine.size = patch.size;
                        mine.sha256 = patch.sha256;
                        mine.url = QStringLiteral("_patches/stranger.zst");
                    }
                }
            }
        }
        QVERIFY(QFile::exists(stranger));
        torrent = withList(torrent, listed);
    }

    const qsizetype logStart = nginx.accessLog().size();
    logged.clear();
    QVERIFY(sync(torrent, &payload));
    QCOMPARE(testsupport::compareTrees(path(target + QStringLiteral("/linux")), data + "/linux"),
             QString());
    QCOMPARE(leftovers(data), QStringList());
    const QString line = patchLine();
    QVERIFY2(line.contains(QStringLiteral("brought %1 of").arg(patched)), qPrintable(line));
    qint64 patchBytes = 0;
    int requests = 0;
    for (const QString &entry : nginx.accessLog().mid(logStart)) {
        if (entry.contains(QStringLiteral("/_patches/"))) {
            patchBytes += entry.section(QLatin1Char(' '), 1, 1).toLongLong();
            ++requests;
        }
    }
    if (fetches >= 0)
        QCOMPARE(requests, fetches);
    // The launcher's own account: the patches it fetched, the files they
    // rebuilt, and the rest from the web seed (there is no peer here).
    const QList<qint64> update = updateFigures();
    QVERIFY2(update.size() == 6, qPrintable(logged.join('\n')));
    if (fault == Fault::SlowPatch) {
        // Given up at its deadline: what nginx sent of it by then, at most.
        QVERIFY2(logged.join('\n').contains(QLatin1String("too slow")), qPrintable(line));
        QVERIFY(update.at(2) <= patchBytes);
    } else {
        QCOMPARE(update.at(2), patchBytes);
    }
    QCOMPARE(update.at(4), qint64(0));
    QCOMPARE(update.at(5), payload);
    QVERIFY2(update.at(1) > 0, qPrintable(QString::number(update.at(1))));
    if (fault == Fault::None) {
        // Far fewer bytes than the changed files, and nothing from the swarm.
        QVERIFY2(payload == 0 && patchBytes > 0 && patchBytes < (kPackSize + kBinarySize) / 20,
                 qPrintable(QStringLiteral("payload %1, patches %2").arg(payload).arg(patchBytes)));
    } else {
        // The fallback costs the one patch at most: the rest is fetched as
        // without patches.
        QVERIFY2(payload > 0, qPrintable(QString::number(payload)));
    }
}

QTEST_GUILESS_MAIN(TestPatches)
#include "tst_patches.moc"
