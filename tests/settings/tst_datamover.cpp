/*
 * Moves directories between real file systems and checks that either the whole tree arrives or the
 * source stays as it was. Each data row gets a fresh sandbox from init(); the tests build a source
 * tree in it and mount a tmpfs there as a second drive. The copying tests take a snapshot() of the
 * source, start a DataMover, let the event loop run until finished() arrives and compare trees
 * against that snapshot. The private namespace from initMain() has to come first, and cleanup()
 * undoes the mounts before the sandbox goes.
 */
#include "fsfixture.h"
#include "window/datamover.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace fsfixture;

class TestDataMover : public QObject
{
    Q_OBJECT

public:
    // Before the application object starts any thread: the mount namespace is
    // per process only when it is entered single-threaded.
    static void initMain() { enterPrivateMountNamespace(); }

private slots:
    void init();
    void cleanup();

    void rename_data();
    void rename();
    void copiesToOtherFileSystem();
    void failureKeepsSource_data();
    void failureKeepsSource();
    void abortRemovesPartialCopy();

private:
    QString path(const QString &relative) const
    {
        return sandbox->path() + QLatin1Char('/') + relative;
    }
    std::unique_ptr<QTemporaryDir> sandbox;
};

void TestDataMover::init()
{
    if (!mountsAvailable())
        QSKIP("needs root and a private mount namespace for a second file system");
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    // Reachable by "nobody" in the rows that run unprivileged.
    QVERIFY(QFile::setPermissions(sandbox->path(), QFile::permissions(sandbox->path()) |
                                                       QFile::ExeOther | QFile::ReadOther));
}

void TestDataMover::cleanup()
{
    // A directory with a mount on it cannot be removed, so this order lets the sandbox be deleted,
    // also after a check that returned early.
    unmountAll();
    sandbox.reset();
}

void TestDataMover::rename_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("destinationExists");
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<RenameResult>("expected");

    QTest::newRow("same-file-system") << "moved" << false << true << RenameResult::Renamed;
    // rename() mounts a tmpfs on "drive" in every row, so this path crosses a mount and rename(2)
    // gives EXDEV.
    QTest::newRow("other-file-system")
        << "drive/moved" << false << true << RenameResult::OtherFileSystem;
    // An empty directory would be replaced by a plain rename(2).
    QTest::newRow("destination-exists") << "moved" << true << true << RenameResult::Failed;
    QTest::newRow("source-missing") << "moved" << false << false << RenameResult::Failed;
}

void TestDataMover::rename()
{
    QFETCH(QString, destination);
    QFETCH(bool, destinationExists);
    QFETCH(bool, sourceExists);
    QFETCH(RenameResult, expected);

    QVERIFY(mountTmpfs(path(QStringLiteral("drive")), "1m"));
    if (sourceExists)
        writeFile(path(QStringLiteral("game/file.txt")), "data\n");
    if (destinationExists)
        QVERIFY(QDir().mkdir(path(destination)));

    QCOMPARE(renameDirectory(path(QStringLiteral("game")), path(destination)), expected);
    // One flag settles both places: "destination-exists" wants the file still in "game" and none
    // in "moved", while "source-missing" wants it in neither, since sourceExists is false.
    const bool renamed = expected == RenameResult::Renamed;
    QCOMPARE(QFile::exists(path(destination + QStringLiteral("/file.txt"))), renamed);
    QCOMPARE(QFile::exists(path(QStringLiteral("game/file.txt"))), sourceExists && !renamed);
}

void TestDataMover::copiesToOtherFileSystem()
{
    const QString source = path(QStringLiteral("game"));
    const QString destination = path(QStringLiteral("drive/game"));
    writeGameTree(source);
    QVERIFY(mountTmpfs(path(QStringLiteral("drive")), "16m"));
    const QMap<QString, QString> before = snapshot(source);
    const qint64 bytes = regularBytes(source);

    DataMover mover;
    QSignalSpy progress(&mover, &DataMover::progress);
    QSignalSpy finished(&mover, &DataMover::finished);
    // Run on the worker as each report is made: the source must still be whole,
    // up to the last report, which comes once everything is on disk.
    QAtomicInt reportsWithoutSource = 0;
    // The lambda runs on the emitting thread while the test thread reads the counter, hence the
    // atomic.
    connect(
        &mover, &DataMover::progress, this,
        [&](qint64, qint64) {
            if (!QFileInfo::exists(source + QStringLiteral("/game.sh")))
                reportsWithoutSource.ref();
        },
        Qt::DirectConnection);
    mover.start(source, destination);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);

    QCOMPARE(reportsWithoutSource.loadRelaxed(), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<DataMover::Result>(), DataMover::Moved);
    QCOMPARE(finished.at(0).at(1).toString(), QString());
    QVERIFY(!QFileInfo::exists(source));
    // Everything but the named pipe, with modes, link targets and contents.
    QMap<QString, QString> expected = before;
    expected.remove(QStringLiteral("data/pipe"));
    QCOMPARE(snapshot(destination), expected);
    QVERIFY(QFileInfo(destination + QStringLiteral("/game.sh")).isExecutable());

    QVERIFY(!progress.isEmpty());
    // Starting below zero lets a first report of 0 bytes pass. Reports may repeat a value but not
    // fall, name the same total throughout, and end exactly on it.
    qint64 last = -1;
    for (const QList<QVariant> &report : std::as_const(progress)) {
        QCOMPARE(report.at(1).toLongLong(), bytes);
        QVERIFY(report.at(0).toLongLong() >= last);
        last = report.at(0).toLongLong();
    }
    QCOMPARE(last, bytes);
}

void TestDataMover::failureKeepsSource_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("error");

    QTest::newRow("too-big-for-drive") << "small-drive"
                                       << "Not enough free space in";
    // Fewer bytes than the drive holds, but each small file takes a whole page.
    QTest::newRow("drive-fills-up") << "many-small-files"
                                    << "No space left on device";
    QTest::newRow("unreadable-file") << "unreadable-file"
                                     << "Unable to read";
    QTest::newRow("unreadable-directory") << "unreadable-directory"
                                          << "Unable to read";
    QTest::newRow("destination-inside-source") << "inside"
                                               << "lies inside the game data";
}

void TestDataMover::failureKeepsSource()
{
    QFETCH(QString, cause);
    QFETCH(QString, error);

    const QString source = path(QStringLiteral("game"));
    QString destination = path(QStringLiteral("drive/game"));
    QByteArray driveSize = "16m";
    bool unprivileged = false;
    if (cause == QLatin1String("many-small-files")) {
        // 40 files of 1000 bytes make 40,000 bytes, under the 65,536 of a 64k drive, so the space
        // check passes. In 4 KiB pages they need 40 x 4096 = 163,840 bytes, so writing fails
        // partway.
        for (int i = 0; i < 40; ++i)
            writeFile(source + QStringLiteral("/shard%1.bin").arg(i), QByteArray(1000, 'x'));
        driveSize = "64k";
    } else {
        writeGameTree(source);
    }
    if (cause == QLatin1String("small-drive"))
        driveSize = "256k";
    if (cause == QLatin1String("inside")) {
        // The destination is on another file system, yet below the source: a copy would walk into
        // its own output. Mounted before the snapshot, so "mnt" is on both sides of the last
        // comparison.
        QVERIFY(mountTmpfs(source + QStringLiteral("/mnt"), "1m"));
        destination = source + QStringLiteral("/mnt/game");
    } else {
        QVERIFY(mountTmpfs(path(QStringLiteral("drive")), driveSize));
    }
    if (cause.startsWith(QLatin1String("unreadable"))) {
        // Root reads anything: the copy runs as "nobody", who owns all but one entry.
        unprivileged = true;
        // The whole tree goes to "nobody" first and the one entry back to root second; the other
        // way round, the first change would be undone. With root as owner and mode 0700, "nobody"
        // can neither read nor enter it.
        QVERIFY(chownTree(source, nobodyId, nobodyId));
        QVERIFY(chownTree(path(QStringLiteral("drive")), nobodyId, nobodyId));
        const QString secret = cause == QLatin1String("unreadable-file")
                                   ? source + QStringLiteral("/data/deep/er/still.txt")
                                   : source + QStringLiteral("/data/deep");
        QVERIFY(chownTree(secret, 0, 0));
        QVERIFY(
            QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // Read as root after the owners and modes are set, so the closed entry can be hashed and the
    // later comparison finds the same permissions.
    const QMap<QString, QString> before = snapshot(source);

    DataMover mover;
    QSignalSpy finished(&mover, &DataMover::finished);
    {
        // Lives for the move alone: the snapshot() below needs root again to read the closed
        // entry. The drop comes before start(), so the mover begins without root's rights.
        std::unique_ptr<RunAsNobody> nobody;
        if (unprivileged) {
            nobody = std::make_unique<RunAsNobody>();
            QVERIFY(nobody->ok());
        }
        mover.start(source, destination);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 30000);
    }

    QCOMPARE(finished.at(0).at(0).value<DataMover::Result>(), DataMover::Failed);
    const QString text = finished.at(0).at(1).toString();
    QVERIFY2(text.contains(error), qPrintable(text));
    QVERIFY(!QFileInfo::exists(destination));
    QCOMPARE(snapshot(source), before);
}

void TestDataMover::abortRemovesPartialCopy()
{
    const QString source = path(QStringLiteral("game"));
    const QString destination = path(QStringLiteral("drive/game"));
    writeGameTree(source);
    // Sparse: a large file that costs no disk and takes a while to copy.
    QFile huge(source + QStringLiteral("/data/huge.pak"));
    QVERIFY(huge.open(QIODevice::WriteOnly));
    // 1 GiB, over the 64 MiB limit, so snapshot() compares this file by size. The drive below is
    // 2g so that the copy is not turned down for lack of space.
    QVERIFY(huge.resize(qint64(1) << 30));
    huge.close();
    QVERIFY(mountTmpfs(path(QStringLiteral("drive")), "2g"));
    const QMap<QString, QString> before = snapshot(source);

    DataMover mover;
    QSignalSpy finished(&mover, &DataMover::finished);
    qint64 copiedAtAbort = -1;
    qint64 total = 0;
    // With the mover as context the lambda runs on the test's thread, so cancel() comes from
    // outside the worker and the plain integers need no lock. Only the first report, while
    // copiedAtAbort is still -1, cancels.
    connect(&mover, &DataMover::progress, &mover, [&](qint64 copied, qint64 all) {
        if (copiedAtAbort < 0) {
            copiedAtAbort = copied;
            total = all;
            mover.cancel();
        }
    });
    mover.start(source, destination);
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);

    QCOMPARE(finished.at(0).at(0).value<DataMover::Result>(), DataMover::Aborted);
    QVERIFY(copiedAtAbort < total);
    QVERIFY(!QFileInfo::exists(destination));
    // Hidden entries count too, so a partial copy under a dotted name would show here as well.
    QVERIFY(QDir(path(QStringLiteral("drive")))
                .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QCOMPARE(snapshot(source), before);
}

// A QCoreApplication is enough: the signals need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestDataMover)
#include "tst_datamover.moc"
