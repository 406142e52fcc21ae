// Updates whose data moved: releases made by the publisher's tool, the old one
// on the player's disk, the new one seeded on loopback through opentracker,
// and the launcher's client bringing the player's files to the new release.
// What it receives is compared with what changed.
#include "app/launchercontext.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/piecereuse.h"
#include "sync/torrentclient.h"
#include "tools/publishtool.h"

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
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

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
    // What the swarm announces of a hybrid torrent: both hashes, v2 cut to 20 bytes.
    const QStringList hashes{
        QString::fromStdString(lt::aux::to_hex(info.info_hashes().v1)),
        QString::fromStdString(lt::aux::to_hex(lt::sha1_hash(info.info_hashes().v2.data())))};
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

QTEST_GUILESS_MAIN(TestPieceReuse)
#include "tst_piecereuse.moc"
