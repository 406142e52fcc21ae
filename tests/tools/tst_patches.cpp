// Updates by binary patch, as a player gets them: velto-publish makes the
// patches of the changed files against the release before, nginx serves them
// beside the web seed, and the launcher's TorrentClient applies them before
// its check. Whatever a patch cannot bring comes from the web seed as before.
#include "publishtool.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/patchlist.h"
#include "sync/format/releasesignature.h"
#include "sync/piecereuse.h"
#include "sync/torrentclient.h"

#include "app/launchercontext.h"

#include <QDir>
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

enum class Fault { None, DamagedPatch, MissingPatch, ChangedByHand, AnotherBase };

// The torrent with its list of patches replaced; "info" as it was.
QByteArray withList(const QByteArray &torrent, const QList<FilePatch> &patches)
{
    const lt::bdecode_node node =
        lt::bdecode({torrent.constData(), static_cast<std::ptrdiff_t>(torrent.size())});
    const lt::span<char const> info = node.dict_find_dict("info").data_section();
    lt::entry root(node);
    root["info"] = lt::entry::preformatted_type(info.begin(), info.end());
    const QByteArray list = encodePatchList(patches);
    root[release::deltaKey][kPatchesKey] =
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

    QString error;
    QVERIFY2(tracker.start({}, &error), qPrintable(error));
    const quint16 port = tooltest::freePort();
    QVERIFY(port != 0);
    const QString channel = path(QStringLiteral("channel"));
    const QHash<QString, QByteArray> listed = {
        {QStringLiteral("r2"), "patches 2 against 1 releases"},
        {QStringLiteral("r3"), "patches 5 against 2 releases"}};
    for (const QString &release :
         {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}) {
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
    block.write(QStringLiteral("server {\n    listen 127.0.0.1:%1;\n    include \"%2\";\n}\n")
                    .arg(port)
                    .arg(channel + QStringLiteral("/nginx-locations.conf"))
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
    QTest::newRow("in-place change and rebuilt binary") << "r2" << Fault::None << 2;
    QTest::newRow("two releases behind") << "r3" << Fault::None << 3;
    QTest::newRow("damaged patch") << "r2" << Fault::DamagedPatch << 1;
    QTest::newRow("missing patch") << "r2" << Fault::MissingPatch << 1;
    QTest::newRow("file changed by hand") << "r2" << Fault::ChangedByHand << 1;
    QTest::newRow("patch for another base") << "r2" << Fault::AnotherBase << 1;
}

void TestPatches::update()
{
    QFETCH(QString, target);
    QFETCH(Fault, fault);
    QFETCH(int, patched);
    const QString patchDir = patchDirs.value(target);
    const QString data = path(QStringLiteral("player/data"));
    QVERIFY(QDir(data).removeRecursively());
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
    QVERIFY(QFile::exists(victim));
    const QByteArray kept = readFile(victim);
    const auto restore = qScopeGuard([&] { writeFile(victim, kept); });
    if (fault == Fault::DamagedPatch)
        QVERIFY(rewrite(victim, [](QByteArray &bytes) { bytes[bytes.size() / 2] ^= 1; }));
    else if (fault == Fault::MissingPatch)
        QVERIFY(QFile::remove(victim));
    else if (fault == Fault::ChangedByHand)
        QVERIFY(rewrite(data + QStringLiteral("/linux/assets/world.pak"),
                        [](QByteArray &bytes) { bytes[7] = 'x'; }));

    QByteArray torrent = torrents.value(target);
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
    const QString line = patchLine();
    QVERIFY2(line.contains(QStringLiteral("brought %1 of").arg(patched)), qPrintable(line));
    qint64 patchBytes = 0;
    for (const QString &entry : nginx.accessLog().mid(logStart)) {
        if (entry.contains(QStringLiteral("/_patches/")))
            patchBytes += entry.section(QLatin1Char(' '), 1, 1).toLongLong();
    }
    // The launcher's own account: the patches it fetched, the files they
    // rebuilt, and the rest from the web seed (there is no peer here).
    const QList<qint64> update = updateFigures();
    QVERIFY2(update.size() == 6, qPrintable(logged.join('\n')));
    QCOMPARE(update.at(2), patchBytes);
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
