// An update onto a game folder whose tree differs from the release's in the
// shape of its entries: files that became links and links that became files,
// links the player made, folders in the way. Real files and links, a real
// tracker and seeder; the release's torrent keeps its links as links.
#include "app/launchercontext.h"
#include "settings/fsfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::LogCapture;
using namespace fsfixture;

namespace {

constexpr int syncTimeout = 60000;

// What the data directory held before the update.
enum class Before {
    FileBecomesLink,
    LinkBecomesFile,
    LinkToAnotherTarget,
    PlayerLinkAtFile,
    PlayerLinkAtFolder,
    FileBecomesFolder,
    EmptyFolderAtLink,
    FolderWithFilesAtLink,
    DataDirectoryIsLink,
};

struct Link
{
    QString path;
    QByteArray target;
};

bool makeLink(const QByteArray &target, const QString &path)
{
    return ::symlink(target.constData(), QFile::encodeName(path).constData()) == 0;
}

// The entry itself as lstat sees it, and everything below a folder.
QStringList describe(const QString &path)
{
    struct stat facts
    {
    };
    const QByteArray name = QFile::encodeName(path);
    if (::lstat(name.constData(), &facts) != 0)
        return {QStringLiteral("missing")};
    if (S_ISLNK(facts.st_mode)) {
        char target[4096];
        const ssize_t length = ::readlink(name.constData(), target, sizeof target);
        return {QStringLiteral("link ") +
                QString::fromLocal8Bit(target, int(qMax<ssize_t>(0, length)))};
    }
    if (S_ISDIR(facts.st_mode)) {
        QStringList entries{QStringLiteral("dir")};
        const QMap<QString, QString> below = snapshot(path);
        for (auto it = below.cbegin(); it != below.cend(); ++it)
            entries << it.key() + QLatin1Char(' ') + it.value();
        return entries;
    }
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (file.open(QIODevice::ReadOnly))
        hash.addData(&file);
    return {QStringLiteral("file ") + QString::fromLatin1(hash.result().toHex())};
}

} // namespace
Q_DECLARE_METATYPE(Before)

class TestGameFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void update_data();
    void update();

private:
    // The release as libtorrent leaves it: its files, and its links as links.
    bool install(const QString &game) const;
    // Empty when every entry of the release is there in its own shape: files
    // regular, folders real, links with the release's target.
    QString shapeProblem(const QString &game) const;

    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    QList<testsupport::PayloadFile> payloadFiles;
    QList<Link> links;
    testsupport::TorrentFile torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    int directoryCount = 0;
};

void TestGameFolder::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("GameFolderTest"));

    payloadRoot = sandbox->path() + "/seed/game";
    payloadFiles = {{"readme.txt", 700},
                    {"bin/game.exe", 300 * 1024 + 123},
                    {"bin/libfoo.so.2", 20 * 1024 + 1},
                    {"bin/tool", 5000 + 7},
                    {"data/maps/a/level1.pak", 2 * 1024 * 1024 + 77},
                    {"data/maps/b/level2.pak", 65 * 1024 + 3},
                    {"data/sounds/click.wav", 16 * 1024 + 5}};
    // Links to files only: the publisher refuses to ship a link to a folder.
    links = {{"bin/libfoo.so", "libfoo.so.2"}, {"data/current", "maps/b/level2.pak"}};
    QVERIFY(testsupport::makePayload(payloadRoot, payloadFiles));
    for (const Link &link : std::as_const(links))
        QVERIFY(makeLink(link.target, payloadRoot + '/' + link.path));

    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/game.torrent",
                                       tracker->announceUrl(), 16 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty());
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    QVERIFY2(seeder->start(torrent.path, sandbox->path() + "/seed", &error), qPrintable(error));
}

void TestGameFolder::cleanup()
{
    QSettings().clear();
}

void TestGameFolder::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
}

bool TestGameFolder::install(const QString &game) const
{
    if (!testsupport::copyTree(payloadRoot, game))
        return false;
    for (const Link &link : links) {
        // The copy followed the links to files and left out those to folders.
        const QString path = game + '/' + link.path;
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return false;
        if (!makeLink(link.target, path))
            return false;
    }
    return true;
}

QString TestGameFolder::shapeProblem(const QString &game) const
{
    for (const testsupport::PayloadFile &file : payloadFiles) {
        const QStringList parts = file.path.split('/');
        QString path = game;
        for (int i = 0; i < parts.size(); ++i) {
            path += '/' + parts[i];
            const QString kind = describe(path).first().section(' ', 0, 0);
            const QString wanted =
                i + 1 < parts.size() ? QStringLiteral("dir") : QStringLiteral("file");
            if (kind != wanted)
                return path + QStringLiteral(": ") + kind;
        }
    }
    for (const Link &link : links) {
        const QString seen = describe(game + '/' + link.path).first();
        if (seen != QStringLiteral("link ") + QString::fromLatin1(link.target))
            return link.path + QStringLiteral(": ") + seen;
    }
    return QString();
}

void TestGameFolder::update_data()
{
    QTest::addColumn<Before>("before");
    // Relative to the data directory: the entry removed and said so in the
    // log, and one that must stay as it was ("outside": the folder outside the
    // data directory that a link of the player's points to).
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("completes");

    QTest::newRow("file-becomes-link") << Before::FileBecomesLink << "game/bin/libfoo.so"
                                       << "" << true;
    QTest::newRow("link-becomes-file") << Before::LinkBecomesFile << "game/bin/tool"
                                       << "game/bin/tool-1.0" << true;
    QTest::newRow("link-to-another-target") << Before::LinkToAnotherTarget << "game/bin/libfoo.so"
                                            << "game/bin/libfoo.so.1" << true;
    QTest::newRow("player-link-at-a-file") << Before::PlayerLinkAtFile << "game/readme.txt"
                                           << "outside" << true;
    QTest::newRow("player-link-at-a-folder") << Before::PlayerLinkAtFolder << "game/data/maps"
                                             << "outside" << true;
    QTest::newRow("file-becomes-folder") << Before::FileBecomesFolder << "game/data/sounds"
                                         << "" << true;
    QTest::newRow("empty-folder-where-a-link-goes")
        << Before::EmptyFolderAtLink << "game/data/current"
        << "" << true;
    // The folder may hold the player's own files: it stays, and the player
    // is told once what to do.
    QTest::newRow("folder-with-files-where-a-link-goes") << Before::FolderWithFilesAtLink << ""
                                                         << "game/data/current" << false;
    QTest::newRow("data-directory-is-a-link") << Before::DataDirectoryIsLink << ""
                                              << "" << true;
}

void TestGameFolder::update()
{
    QFETCH(Before, before);
    QFETCH(QString, removed);
    QFETCH(QString, kept);
    QFETCH(bool, completes);

    const QString name = QStringLiteral("dest%1").arg(++directoryCount);
    const QString real = sandbox->path() + '/' + name;
    const QString outside = sandbox->path() + QStringLiteral("/outside%1").arg(directoryCount);
    QVERIFY(QDir().mkpath(real));
    const QString game = real + "/game";
    QVERIFY(install(game));
    const auto replace = [](const QString &path) {
        return QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()
                   ? QDir(path).removeRecursively()
                   : QFile::remove(path);
    };

    QString destination = real;
    switch (before) {
    case Before::FileBecomesLink:
        QVERIFY(replace(game + "/bin/libfoo.so"));
        writeFile(game + "/bin/libfoo.so", QByteArray(30000, 'o'));
        break;
    case Before::LinkBecomesFile:
        QVERIFY(replace(game + "/bin/tool"));
        writeFile(game + "/bin/tool-1.0", QByteArray(6000, 'o'));
        QVERIFY(makeLink("tool-1.0", game + "/bin/tool"));
        break;
    case Before::LinkToAnotherTarget:
        QVERIFY(replace(game + "/bin/libfoo.so"));
        writeFile(game + "/bin/libfoo.so.1", QByteArray(30000, 'o'));
        QVERIFY(makeLink("libfoo.so.1", game + "/bin/libfoo.so"));
        break;
    case Before::PlayerLinkAtFile:
        writeFile(outside + "/notes.txt", "the player's notes\n");
        QVERIFY(replace(game + "/readme.txt"));
        QVERIFY(makeLink(QFile::encodeName(outside + "/notes.txt"), game + "/readme.txt"));
        break;
    case Before::PlayerLinkAtFolder:
        // Named as the game's files are, with other bytes.
        writeFile(outside + "/a/level1.pak", QByteArray(1000, 'p'));
        writeFile(outside + "/mine.txt", "mine\n");
        QVERIFY(replace(game + "/data/maps"));
        QVERIFY(makeLink(QFile::encodeName(outside), game + "/data/maps"));
        break;
    case Before::FileBecomesFolder:
        QVERIFY(replace(game + "/data/sounds"));
        writeFile(game + "/data/sounds", QByteArray(3000, 'o'));
        break;
    case Before::EmptyFolderAtLink:
        QVERIFY(replace(game + "/data/current"));
        QVERIFY(QDir().mkpath(game + "/data/current"));
        break;
    case Before::FolderWithFilesAtLink:
        QVERIFY(replace(game + "/data/current"));
        writeFile(game + "/data/current/mine.txt", "mine\n");
        break;
    case Before::DataDirectoryIsLink:
        // Moved by the player, and something left to fetch.
        QVERIFY(QFile::remove(game + "/data/maps/a/level1.pak"));
        destination = sandbox->path() + '/' + name + "-link";
        QVERIFY(makeLink(QFile::encodeName(real), destination));
        break;
    }
    // The player's own files beside the game and in its folder.
    writeFile(game + "/saves/slot1.sav", QByteArray(5000, 's'));
    writeFile(real + "/notes.txt", "mine\n");
    const QStringList ownBefore = describe(game + "/saves") + describe(real + "/notes.txt");
    const QString keptPath = kept == QLatin1String("outside") ? outside : real + '/' + kept;
    const QStringList keptBefore = kept.isEmpty() ? QStringList() : describe(keptPath);

    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QStringList messages;
    connect(&client, &TorrentClient::message, this,
            [&messages](const QString &text) { messages << text; });
    QSignalSpy failures(&client, &TorrentClient::error);
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination + "/"));
    QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty() || !failures.isEmpty(), syncTimeout);

    if (!completes) {
        // Told once with what to do, and left so: no retry checks the game
        // over and over for a cause that waiting cannot clear.
        const QString told = messages.last();
        QVERIFY2(told.contains(QStringLiteral("File exists")) &&
                     told.contains(game + "/data/current") &&
                     told.contains(QStringLiteral("Verify game files")),
                 qPrintable(told));
        QTest::qWait(5000);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(success.size(), 0);
        QCOMPARE(messages.last(), told);
        QVERIFY2(
            log.lines().filter(QStringLiteral("StorageRecovery::tick() trying again")).isEmpty() &&
                log.lines().filter(QStringLiteral("restarting the torrent")).isEmpty(),
            qPrintable(log.lines().join('\n')));
        QVERIFY2(!log.lines()
                      .filter(QStringLiteral("GameFolder::prepare() kept the folder \"%1\"")
                                  .arg(game + "/data/current"))
                      .isEmpty(),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(describe(keptPath), keptBefore);

        // The player moves the folder away and verifies the game files.
        QVERIFY(QDir().rename(game + "/data/current", outside + "-current"));
        client.verifyFiles();
        QTRY_VERIFY_WITH_TIMEOUT(!success.isEmpty(), syncTimeout);
        QCOMPARE(failures.size(), 1);
    } else {
        QCOMPARE(failures.size(), 0);
        QCOMPARE(success.size(), 1);
        QVERIFY2(log.lines(QStringLiteral("critical")).isEmpty(),
                 qPrintable(log.lines().join('\n')));
        if (!kept.isEmpty())
            QCOMPARE(describe(keptPath), keptBefore);
        const QStringList said =
            log.lines().filter(QStringLiteral("GameFolder::prepare() removed"));
        if (removed.isEmpty()) {
            QCOMPARE(said, QStringList());
        } else {
            QCOMPARE(said.size(), 1);
            QVERIFY2(said.first().contains('"' + real + '/' + removed + '"'),
                     qPrintable(said.first()));
        }
    }

    QCOMPARE(shapeProblem(game), QString());
    QCOMPARE(testsupport::compareTrees(payloadRoot, game), QString());
    QCOMPARE(describe(game + "/saves") + describe(real + "/notes.txt"), ownBefore);
    if (before == Before::DataDirectoryIsLink)
        QCOMPARE(describe(destination), QStringList{"link " + real});
}

QTEST_GUILESS_MAIN(TestGameFolder)
#include "tst_gamefolder.moc"
