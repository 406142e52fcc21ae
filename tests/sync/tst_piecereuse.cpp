// Updates whose data moved: releases made by the publisher's tool, the old one
// on the player's disk, the new one seeded on loopback through opentracker,
// and the launcher's client bringing the player's files to the new release.
// What it receives is compared with what changed.
#include "app/launchercontext.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/piecesums.h"
#include "sync/piecereuse.h"
#include "sync/torrentclient.h"
#include "sync/torrentclient_p.h"
#include "sync/verifiedstate.h"
#include "tools/publishtool.h"
#include "update/releasegate.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr int syncTimeout = 120000;

enum class Shape { Shift, Rename, RemovedAdded, ChangedByHand, InPlace };

QByteArray noise(quint32 seed, int size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The files of a release, by path under the platform folder.
using Tree = QMap<QString, QByteArray>;

bool writeTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(root + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

// What the new release has that the old one did not have at the same path.
qint64 changedBytes(const Tree &before, const Tree &after)
{
    qint64 bytes = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            bytes += it.value().size();
    }
    return bytes;
}

// The figures of the launcher's line on where the update's bytes came from,
// in its order: needed, patches, patch bytes, reused, swarm, web seed.
QList<qint64> updateFigures(const QStringList &lines)
{
    static const QRegularExpression figures(QStringLiteral(
        "the update needed (\\d+) bytes: (\\d+) from patches \\((\\d+) patch bytes fetched\\), "
        "(\\d+) reused, (\\d+) from the swarm, (\\d+) from the web seed"));
    QList<qint64> found;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = figures.match(line);
        if (match.hasMatch()) {
            for (int i = 1; i <= 6; ++i)
                found.append(match.captured(i).toLongLong());
        }
    }
    return found;
}

// Flips a byte and puts the file's times back, so that only the change time
// tells.
bool flipKeepingTimes(const QString &path, qint64 offset)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile file(path);
    char byte = 0;
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) || !file.getChar(&byte) ||
        !file.seek(offset) || !file.putChar(char(byte ^ 0x5a)))
        return false;
    file.close();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// What the swarm announces of a hybrid torrent: both hashes, v2 cut to 20
// bytes.
QStringList announced(const lt::torrent_info &info)
{
    return {QString::fromStdString(lt::aux::to_hex(info.info_hashes().v1)),
            QString::fromStdString(lt::aux::to_hex(lt::sha1_hash(info.info_hashes().v2.data())))};
}

} // namespace
Q_DECLARE_METATYPE(Shape)

class TestPieceReuse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void update_data();
    void update();
    void checksOnlyWhatChanged_data();
    void checksOnlyWhatChanged();
    void patchedFileIsNotSearched();

private:
    QString publish(const QString &game, const QString &announce, const QString &out);

    std::unique_ptr<QTemporaryDir> sandbox;
    int rows = 0;
};

void TestPieceReuse::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("PieceReuseTest"));
}

void TestPieceReuse::cleanup()
{
    QSettings().clear();
}

QString TestPieceReuse::publish(const QString &game, const QString &announce, const QString &out)
{
    const tooltest::ToolRun run = tooltest::runPublish(
        {QStringLiteral("torrent"), game, QStringLiteral("-o"), out, QStringLiteral("--tracker"),
         announce, QStringLiteral("--piece-size"), QStringLiteral("64")});
    if (run.exitCode != 0)
        return QString::fromLocal8Bit(run.err);
    return {};
}

void TestPieceReuse::update_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<int>("wholeFiles"); // found from the two torrents alone

    QTest::newRow("shift-inside-a-big-file") << Shape::Shift << 0;
    QTest::newRow("file-renamed") << Shape::Rename << 1;
    QTest::newRow("file-removed-another-added") << Shape::RemovedAdded << 0;
    QTest::newRow("files-changed-by-hand") << Shape::ChangedByHand << 0;
    // Nothing moved: nothing is written, and no more is fetched than the
    // changed pieces.
    QTest::newRow("assets-replaced-in-place") << Shape::InPlace << 0;
}

void TestPieceReuse::update()
{
    QFETCH(Shape, shape);
    QFETCH(int, wholeFiles);

    const QByteArray pack = noise(1, 4 * 1024 * 1024 + 5000);
    const QByteArray asset = noise(2, 1024 * 1024 + 777);
    Tree before{{QStringLiteral("game"), noise(3, 20000)},
                {QStringLiteral("data/pack.bin"), pack},
                {QStringLiteral("data/a.bin"), asset}};
    Tree after = before;
    switch (shape) {
    case Shape::Shift:
    case Shape::ChangedByHand:
        // An asset grown in the middle: everything behind it moves.
        after[QStringLiteral("data/pack.bin")] =
            pack.left(1024 * 1024 + 123) + noise(4, 3000) + pack.mid(1024 * 1024 + 123);
        break;
    case Shape::InPlace: {
        QByteArray changed = pack;
        for (const int at : {1, 2, 3})
            changed.replace(at * 1024 * 1024 + 100, 10000, noise(10 + at, 10000));
        after[QStringLiteral("data/pack.bin")] = changed;
        break;
    }
    case Shape::Rename:
        after.remove(QStringLiteral("data/a.bin"));
        after[QStringLiteral("data/renamed/b.bin")] = asset;
        break;
    case Shape::RemovedAdded:
        // The new file holds most of the removed one, in another order.
        after.remove(QStringLiteral("data/a.bin"));
        after[QStringLiteral("data/c.bin")] =
            asset.mid(512 * 1024) + noise(5, 100000) + asset.left(512 * 1024);
        break;
    }

    const QString row = sandbox->path() + QStringLiteral("/row%1").arg(++rows);
    testsupport::Tracker tracker;
    QVERIFY(writeTree(row + "/old/linux", before));
    QVERIFY(writeTree(row + "/new/linux", after));
    const QString torrent = row + "/game.torrent";
    QCOMPARE(publish(row + "/old", tracker.announceUrl(), PieceReuse::previousTorrentFile(torrent)),
             QString());
    QCOMPARE(publish(row + "/new", tracker.announceUrl(), torrent), QString());
    const lt::torrent_info info(torrent.toStdString());
    const QStringList hashes = announced(info);
    QString error;
    QVERIFY2(tracker.start(hashes, &error), qPrintable(error));
    testsupport::Seeder seeder;
    QVERIFY2(seeder.start(torrent, row + "/new", &error), qPrintable(error));

    // The player has the old release, as it was verified.
    const QString data = row + "/player";
    QVERIFY(writeTree(data + "/linux", before));
    if (shape == Shape::ChangedByHand) {
        // A byte of the data that moved, and a file gone.
        QByteArray damaged = pack;
        damaged[2 * 1024 * 1024] = char(damaged.at(2 * 1024 * 1024) ^ 0x40);
        QVERIFY(writeFile(data + "/linux/data/pack.bin", damaged));
        QVERIFY(QFile::remove(data + "/linux/game"));
    }

    testsupport::LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QSignalSpy failures(&client, &TorrentClient::error);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent, data + "/"));
    QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty() || !failures.isEmpty(), syncTimeout);
    QCOMPARE(failures.size(), 0);
    QCOMPARE(testsupport::compareTrees(row + "/new", data), QString());
    // Used once: the next start checks as before.
    QVERIFY(!QFileInfo::exists(PieceReuse::previousTorrentFile(torrent)));

    const QStringList reused = log.lines().filter(QStringLiteral("PieceReuse::runReuse(): reused"));
    QVERIFY2(reused.size() == 1, qPrintable(log.lines().join('\n')));
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    QCOMPARE(handles.size(), std::size_t(1));
    const qint64 received = handles.front().status().total_payload_download;
    const qint64 changed = changedBytes(before, after);
    qInfo() << reused.first() << "received" << received << "of" << changed << "changed";
    QVERIFY2(reused.first().contains(QStringLiteral("reused 0 bytes")) == (shape == Shape::InPlace),
             qPrintable(reused.first()));
    QVERIFY2(reused.first().contains(QStringLiteral(" %1 files renamed whole").arg(wholeFiles)),
             qPrintable(reused.first()));

    // One line says where the update's bytes came from: what the reuse put
    // in place and what the peers sent, nothing counted twice.
    const QList<qint64> update = updateFigures(log.lines());
    QVERIFY2(update.size() == 6, qPrintable(log.lines().join('\n')));
    const qint64 reusedBytes = reused.first()
                                   .section(QStringLiteral("reused "), 1)
                                   .section(QLatin1Char(' '), 0, 0)
                                   .toLongLong();
    QCOMPARE(update.at(3), reusedBytes);
    QCOMPARE(update.at(4), received);
    QCOMPARE(update.at(0), reusedBytes + received);
    QCOMPARE(update.at(1) + update.at(2) + update.at(5), qint64(0));
    const QString report = client.getDebug();
    QVERIFY2(report.contains(QStringLiteral("\nReused: %1\n").arg(reusedBytes)) &&
                 report.contains(QStringLiteral("\nFrom the swarm: %1\n").arg(received)),
             qPrintable(report));

    if (shape == Shape::InPlace)
        QVERIFY2(received <= 3 * 64 * 1024, qPrintable(QString::number(received)));
    else if (shape != Shape::ChangedByHand)
        QVERIFY2(received < changed / 4, qPrintable(QString::number(received)));
}

void TestPieceReuse::checksOnlyWhatChanged_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("checked"); // the files libtorrent reads or fetches

    // The release changes one asset of several: the record of the old
    // release speaks for the rest.
    QTest::newRow("one-asset-changed") << "asset" << QStringList{"linux/data/a.bin"};
    // A file the player changed after the record (its times put back) is
    // read and mended, though the release did not change it.
    QTest::newRow("another-file-changed-by-hand")
        << "hand" << QStringList{"linux/data/a.bin", "linux/data/b.bin"};
    // A file renamed whole keeps its bytes: nothing is read.
    QTest::newRow("file-renamed") << "rename" << QStringList{};
    // The reuse rebuilt the pack: only it is read.
    QTest::newRow("shift-inside-a-big-file") << "shift" << QStringList{"linux/data/pack.bin"};
}

void TestPieceReuse::checksOnlyWhatChanged()
{
    QFETCH(QString, change);
    QFETCH(QStringList, checked);

    const QByteArray pack = noise(21, 4 * 1024 * 1024 + 5000);
    const QByteArray asset = noise(22, 1024 * 1024 + 777);
    const Tree before{{QStringLiteral("game"), noise(23, 20000)},
                      {QStringLiteral("data/pack.bin"), pack},
                      {QStringLiteral("data/a.bin"), asset},
                      {QStringLiteral("data/b.bin"), noise(24, 300000)},
                      {QStringLiteral("data/c.bin"), noise(25, 200000)}};
    Tree after = before;
    if (change == QLatin1String("asset") || change == QLatin1String("hand")) {
        QByteArray changed = asset;
        changed.replace(300000, 5000, noise(26, 5000));
        after[QStringLiteral("data/a.bin")] = changed;
    } else if (change == QLatin1String("rename")) {
        after.remove(QStringLiteral("data/c.bin"));
        after[QStringLiteral("data/moved/c.bin")] = before.value(QStringLiteral("data/c.bin"));
    } else if (change == QLatin1String("shift")) {
        after[QStringLiteral("data/pack.bin")] =
            pack.left(2 * 1024 * 1024 + 99) + noise(27, 3000) + pack.mid(2 * 1024 * 1024 + 99);
    }

    const QString row = sandbox->path() + QStringLiteral("/row%1").arg(++rows);
    testsupport::Tracker tracker;
    QVERIFY(writeTree(row + "/old/linux", before));
    QVERIFY(writeTree(row + "/new/linux", after));
    const QString torrent = row + "/game.torrent";
    const QString next = row + "/next.torrent";
    QCOMPARE(publish(row + "/old", tracker.announceUrl(), torrent), QString());
    QCOMPARE(publish(row + "/new", tracker.announceUrl(), next), QString());
    const lt::torrent_info info(next.toStdString());
    const QStringList hashes = announced(info);
    QString error;
    QVERIFY2(tracker.start(hashes, &error), qPrintable(error));
    testsupport::Seeder seeder;
    QVERIFY2(seeder.start(next, row + "/new", &error), qPrintable(error));

    // The player's old release, checked once and recorded as verified.
    const QString data = row + "/player/";
    QVERIFY(writeTree(data + "linux", before));
    {
        TorrentClient client(launcherContext());
        QVERIFY(client.openSession());
        QSignalSpy success(&client, &TorrentClient::success);
        QVERIFY(client.openTorrent(torrent, data));
        QVERIFY(success.wait(syncTimeout));
        QTRY_VERIFY(QFile::exists(VerifiedState::recordPath(torrent)));
    }
    // The update: the old torrent kept, the new one in its place.
    QVERIFY(PieceReuse::keepPrevious(torrent));
    QVERIFY(QFile::remove(torrent));
    QVERIFY(QFile::copy(next, torrent));
    if (change == QLatin1String("hand"))
        QVERIFY(flipKeepingTimes(data + "linux/data/b.bin", 100000));

    testsupport::LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QSignalSpy failures(&client, &TorrentClient::error);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent, data));
    QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty() || !failures.isEmpty(), syncTimeout);
    QCOMPARE(failures.size(), 0);
    QCOMPARE(testsupport::compareTrees(row + "/new", data), QString());

    const QString used = QStringLiteral("record of the previous release used: %1 files trusted "
                                        "across releases, %2 checked")
                             .arg(after.size() - checked.size())
                             .arg(checked.size());
    QVERIFY2(log.contains(used), qPrintable(log.lines().join('\n')));
    QStringList told;
    for (const QString &line :
         log.lines().filter(QStringLiteral("VerifiedState::readAcross() checked")))
        told << line.section(QLatin1Char('"'), 1, 1);
    told.sort();
    QCOMPARE(told, checked);

    // The launcher's check read no more than the checked files' pieces: the
    // other files were had before any hashing. A full check reads the whole
    // release.
    qint64 checkRead = 0;
    for (const QString &line :
         log.lines().filter(QStringLiteral("pieces good (those no record vouches for),")))
        checkRead +=
            line.section(QStringLiteral("vouches for), "), 1).section(' ', 0, 0).toLongLong();
    const int readBackIndex = lt::find_metric_idx("disk.num_read_back");
    client.internals().counters = {};
    QVERIFY(QTest::qWaitFor([&] { return !client.internals().counters.values.empty(); }, 5000));
    const qint64 readBack = client.internals().counter(readBackIndex) * 16 * 1024;
    qint64 checkedBytes = 0;
    for (const QString &path : checked) {
        const qint64 size = after.value(path.mid(QStringLiteral("linux/").size())).size();
        checkedBytes +=
            (size + info.piece_length() - 1) / info.piece_length() * info.piece_length();
    }
    // A piece that arrives may be read back for its hash as well.
    const std::vector<lt::torrent_handle> handles = client.nativeSession()->get_torrents();
    QCOMPARE(handles.size(), std::size_t(1));
    const qint64 received = handles.front().status().total_payload_download;
    QVERIFY2(checkRead <= checkedBytes,
             qPrintable(QStringLiteral("%1 read for %2 checked").arg(checkRead).arg(checkedBytes)));
    if (change == QLatin1String("asset"))
        QVERIFY2(checkRead > 0, "the changed asset was not read");
    // libtorrent reads back only what arrives, for its hash: the pieces to
    // check were judged before the torrent was added.
    QVERIFY2(
        readBack <= received,
        qPrintable(
            QStringLiteral("%1 read back by libtorrent, %2 received").arg(readBack).arg(received)));
}

void TestPieceReuse::patchedFileIsNotSearched()
{
    // The patch brought the new pack already: the search would read all of
    // it to find it in place.
    const QByteArray pack = noise(31, 4 * 1024 * 1024);
    const Tree before{{QStringLiteral("data/pack.bin"), pack}};
    const Tree after{{QStringLiteral("data/pack.bin"),
                      pack.left(1024 * 1024) + noise(32, 3000) + pack.mid(1024 * 1024)}};
    const QString row = sandbox->path() + QStringLiteral("/row%1").arg(++rows);
    QVERIFY(writeTree(row + "/old/linux", before));
    QVERIFY(writeTree(row + "/new/linux", after));
    QVERIFY(writeTree(row + "/player/linux", after));
    const QString old = row + "/old.torrent";
    const QString next = row + "/next.torrent";
    QCOMPARE(publish(row + "/old", QStringLiteral("http://127.0.0.1:1/announce"), old), QString());
    QCOMPARE(publish(row + "/new", QStringLiteral("http://127.0.0.1:1/announce"), next), QString());
    QFile file(next);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const lt::torrent_info info(
        lt::span<const char>(bytes.constData(), std::ptrdiff_t(bytes.size())), lt::from_span);
    const lt::torrent_info previous(old.toStdString());
    QByteArray delta;
    QCOMPARE(release::admitDelta(launcherContext(), bytes, &delta), QString());
    std::vector<std::uint32_t> sums;
    QCOMPARE(piecesums::read(delta, info.num_pieces(), &sums), QString());

    const std::atomic<bool> stop{false};
    const PieceReuse::Outcome searched =
        PieceReuse::reuse(info, sums, &previous, row + "/player", stop, 60000);
    QVERIFY2(searched.scannedBytes >= pack.size(),
             qPrintable(QString::number(searched.scannedBytes)));
    const PieceReuse::Outcome skipped =
        PieceReuse::reuse(info, sums, &previous, row + "/player", stop, 60000,
                          {QStringLiteral("linux/data/pack.bin")});
    QCOMPARE(skipped.scannedBytes, qint64(0));
    QCOMPARE(skipped.reusedBytes, qint64(0));
    QVERIFY(skipped.written.empty());
    QCOMPARE(testsupport::compareTrees(row + "/new", row + "/player"), QString());
}

QTEST_GUILESS_MAIN(TestPieceReuse)
#include "tst_piecereuse.moc"
