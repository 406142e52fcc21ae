/*
 * Runs relocations of the game data through the real main window, settings dialog and libtorrent
 * session, with a tracker and a seeder run by the test itself. initTestCase() builds payload,
 * torrent and servers once; newLauncherRoot() then gives each row a launcher directory of its own.
 * The tests that move data check the setting and the trees, then wait for synchronisation, which
 * shows the directory the session really uses. QSettings and the environment are shared by the
 * whole process: initMain() redirects them before the application object exists, and cleanup()
 * clears the settings between rows.
 */
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "fsfixture.h"
#include "settings/settingsdialog.h"
#include "support/modalanswerer.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"
#include "sync/verifiedstate.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>

namespace lt = libtorrent;
using namespace fsfixture;

namespace {

// A plain pointer at file scope because initMain() is static and fills it before any slot of the
// test runs; cleanupTestCase() deletes it.
QTemporaryDir *privateHome = nullptr;

// What the relocation dialog showed at each value, and what was true then.
class DialogWatch : public QObject
{
public:
    explicit DialogWatch(MainWindow *watched)
        : window(watched)
    {
        // On the application rather than the window, so a dialog is caught at its first Show event
        // without the test holding a pointer to it.
        qApp->installEventFilter(this);
    }

    struct Step
    {
        int value;
        QString label;
        // Read from the client at the moment the bar changed, not when the test checks it.
        bool sessionOpen;
    };
    QList<Step> steps;  // the dialog's own steps 1 to 4
    QList<Step> copied; // the finer steps while files are copied
    bool abortInCopy = false;
    bool modal = false;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *dialog = qobject_cast<QProgressDialog *>(object);
            // The parent test leaves out progress dialogs of other owners; the list keeps a second
            // Show from connecting again, which would record each step twice.
            if (dialog && dialog->parent() == window && !hooked.contains(dialog)) {
                hooked << dialog;
                modal = dialog->windowModality() == Qt::ApplicationModal;
                auto *bar = dialog->findChild<QProgressBar *>();
                // The dialog has no signal for its value, so its inner bar is watched. The bar
                // reports from within setValue(), so the label recorded is the one set before the
                // value.
                connect(bar, &QProgressBar::valueChanged, this,
                        [this, dialog](int value) { record(dialog, value); });
            }
        }
        return false;
    }

private:
    void record(QProgressDialog *dialog, int value)
    {
        if (value < 0)
            return; // a reset
        auto *client = window->findChild<TorrentClient *>();
        const Step step{value, dialog->labelText(), client->nativeSession() != nullptr};
        // The range tells the two kinds apart: 4 for the dialog's own steps, another maximum while
        // files are copied.
        if (dialog->maximum() == 4) {
            steps << step;
            return;
        }
        copied << step;
        // The size is 1 only at the first copy report, so a single click is scheduled. With the
        // dialog as context, the timer is dropped if the dialog goes first.
        if (abortInCopy && copied.size() == 1) {
            // From the event loop, as a click would come, not from inside setValue().
            QTimer::singleShot(0, dialog, [dialog] {
                const QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
                // QProgressDialog offers no access to its cancel button, so it is found by its
                // exact text; if the wording changes, nothing is clicked and the copy runs to its
                // end.
                for (QPushButton *button : buttons) {
                    if (button->text() == QLatin1String("Abort Copy"))
                        button->click();
                }
            });
        }
    }

    MainWindow *window;
    // Used for identity alone; the pointers are not dereferenced.
    QList<QProgressDialog *> hooked;
};

} // namespace

class TestRelocation : public QObject
{
    Q_OBJECT

public:
    static void initMain()
    {
        // Single-threaded still: the mounts of this process stay its own.
        enterPrivateMountNamespace();
        // Created before TMPDIR changes, so it lies in the ordinary temporary directory, while the
        // sandbox made later lands inside it. The variables are set before the first QSettings,
        // which takes its location from them.
        privateHome = new QTemporaryDir;
        qputenv("HOME", privateHome->path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (privateHome->path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (privateHome->path() + QStringLiteral("/share")).toLocal8Bit());
        // The single-instance lock lives in the temporary directory.
        QDir().mkpath(privateHome->path() + QStringLiteral("/tmp"));
        qputenv("TMPDIR", (privateHome->path() + QStringLiteral("/tmp")).toLocal8Bit());
    }

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void move_data();
    void move();
    void refusesSourceThatHoldsMore_data();
    void refusesSourceThatHoldsMore();
    void storedDataPath_data();
    void storedDataPath();
    void playerMovesToAnotherDrive();

private:
    // A launcher data directory of its own with the game torrent in it.
    QString newLauncherRoot();
    // The game data as the launcher would have it at its default place.
    bool installGame(const QString &dataDirectory);
    QString path(const QString &relative) const
    {
        return sandbox->path() + QLatin1Char('/') + relative;
    }

    // One for the whole run; each row's launcher directory is made below it.
    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    testsupport::TorrentFile torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    // The payload's files with their sizes. move() works out the size of its small drive from this
    // list, so it must match what is on disk.
    QList<testsupport::PayloadFile> payloadFiles;
    // Raised before use, so the first launcher directory is "launcher1". Names built from it keep
    // one row's files out of the next.
    int round = 0;
};

void TestRelocation::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    if (!mountsAvailable())
        QSKIP("needs root and a private mount namespace for a second file system");
    // These names choose the file that a plain QSettings() opens, so they come before its first
    // use. The check after them makes sure that file lies in the private home, since cleanup()
    // clears it.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnwick.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Relocation Test"));
    QVERIFY(QSettings().fileName().startsWith(privateHome->path()));

    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    // Named like the platform folder, which is the game's working directory.
    payloadRoot = path(QStringLiteral("seed/linux"));
    payloadFiles = {{QStringLiteral("readme.txt"), 700},
                    {QStringLiteral("bin/game.exe"), 300 * 1024 + 123},
                    {QStringLiteral("data/maps/level1.pak"), 2 * 1024 * 1024 + 77},
                    {QStringLiteral("data/sounds/click.wav"), 16 * 1024 + 5}};
    QVERIFY(testsupport::makePayload(payloadRoot, payloadFiles));
    writeFile(payloadRoot + QStringLiteral("/bin/game.sh"), "#!/bin/sh\nexit 0\n");
    // Listed by hand because writeFile() made it, not makePayload(): the first line of the script
    // is 10 bytes and the second 7, newlines included, together 17.
    payloadFiles.append({QStringLiteral("bin/game.sh"), 17});
    // The tracker is created first because its address goes into the torrent, but started only
    // afterwards, since it needs the hashes that the finished torrent yields.
    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(payloadRoot, path(QStringLiteral("game.torrent")),
                                       tracker->announceUrl());
    QVERIFY(!torrent.infoHash.isEmpty());
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
    seeder = std::make_unique<testsupport::Seeder>();
    // The seeder gets the parent of payloadRoot, since libtorrent adds the torrent's top folder to
    // the save path itself.
    QVERIFY2(seeder->start(torrent.path, path(QStringLiteral("seed")), &error), qPrintable(error));
}

void TestRelocation::cleanup()
{
    // Runs after the row's local objects are gone, also when a check returned early, so the window
    // no longer holds files on the mounts. A data path left in the settings would steer the next
    // row.
    unmountAll();
    QSettings().clear();
}

void TestRelocation::cleanupTestCase()
{
    seeder.reset();
    tracker.reset();
    unmountAll();
    // The sandbox was made under TMPDIR, inside privateHome, so it goes first.
    sandbox.reset();
    delete privateHome;
    privateHome = nullptr;
}

QString TestRelocation::newLauncherRoot()
{
    const QString root = path(QStringLiteral("launcher%1").arg(++round));
    // The update check fails at once and says so in a box; the tests answer it.
    testsupport::setUpPaths(root, "[global]\nname=Relocation Test\n"
                                  "channel=http://127.0.0.1:1/\n"
                                  "executable=linux/bin/game.sh\n");
    // The target follows from the paths just set up, so the copy comes after them. An empty result
    // tells the caller that it failed.
    if (!QFile::copy(torrent.path, getGameTorrentFile()))
        return QString();
    return root;
}

bool TestRelocation::installGame(const QString &dataDirectory)
{
    // The game sits in a folder named after the torrent, as libtorrent lays it out below the save
    // path. The script gets mode 0755 after the copy because playerMovesToAnotherDrive() starts it
    // at the end.
    const QString game = dataDirectory + QLatin1Char('/') + torrent.name;
    return testsupport::copyTree(payloadRoot, game) &&
           QFile::setPermissions(game + QStringLiteral("/bin/game.sh"),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                     QFile::ExeOther);
}

void TestRelocation::move_data()
{
    QTest::addColumn<bool>("dataPresent");
    // "disk" is a directory in the launcher root, "drive" a roomy tmpfs and "small-drive" one that
    // is too small; "not-empty" and "busy-source" put the obstacle at the destination or at the
    // source.
    QTest::addColumn<QString>("target"); // where the chosen directory is
    QTest::addColumn<bool>("abort");
    QTest::addColumn<bool>("movesData"); // the data and the setting end at the destination
    QTest::addColumn<QString>("box");    // title and start of the text of a box, if any

    QTest::newRow("same-file-system") << true << "disk" << false << true << QString();
    QTest::newRow("destination-not-empty")
        << true << "not-empty" << false << false
        << "Destination directory is not empty or writeable|Destination directory is not empty "
           "or writeable. Can not prepare it for data relocation.";
    // Counted as moved although there is nothing to move: the setting has to end at the
    // destination, and the game is then downloaded there.
    QTest::newRow("no-data-yet") << false << "disk" << false << true << QString();
    QTest::newRow("other-file-system") << true << "drive" << false << true << QString();
    QTest::newRow("other-file-system-fills-up")
        << true << "small-drive" << false << false
        << "Unable to move game data|Unable to move game data.";
    // An abort shows no box, yet the setting still goes back to the source.
    QTest::newRow("abort-during-copy") << true << "drive" << true << false << QString();
    // A cause root cannot bypass: the game data directory is a mount point.
    QTest::newRow("rename-fails")
        << true << "busy-source" << false << false
        << "Unable to move game data|Unable to move game data.\n\nUnable to rename";
}

void TestRelocation::move()
{
    QFETCH(bool, dataPresent);
    QFETCH(QString, target);
    QFETCH(bool, abort);
    QFETCH(bool, movesData);
    QFETCH(QString, box);

    const QString root = newLauncherRoot();
    QVERIFY(!root.isEmpty());
    const QString source = getDefaultGameDataDirectory();
    const QString sourcePayload = source + QLatin1Char('/') + torrent.name;
    // Mounted before the game is installed, since a later mount would hide the files. rename(2)
    // refuses a mount point with EBUSY rather than EXDEV, so no copy is expected either.
    if (target == QLatin1String("busy-source"))
        QVERIFY(mountTmpfs(source, "64m"));
    if (dataPresent)
        QVERIFY(installGame(source));

    QString destination = root + QStringLiteral("/chosen");
    if (target == QLatin1String("drive")) {
        QVERIFY(mountTmpfs(root + QStringLiteral("/drive"), "2g"));
        destination = root + QStringLiteral("/drive/chosen");
    } else if (target == QLatin1String("small-drive")) {
        // Room for the bytes, so the copy starts, but not for the pages they fill.
        qint64 pagesNeeded = 0;
        qint64 bytes = 0;
        // With the list from initTestCase(): 1 + 76 + 513 + 5 + 1 = 596 pages when each file is
        // rounded up, while the 2,421,658 bytes together fit in 592. The drive becomes 592 x 4 =
        // 2368k and is four pages short.
        for (const testsupport::PayloadFile &file : std::as_const(payloadFiles)) {
            pagesNeeded += (file.size + 4095) / 4096;
            bytes += file.size;
        }
        const qint64 pages = (bytes + 4095) / 4096;
        QVERIFY(pages < pagesNeeded);
        QVERIFY(mountTmpfs(root + QStringLiteral("/drive"), QByteArray::number(pages * 4) + "k"));
        destination = root + QStringLiteral("/drive/chosen");
    }
    // The chosen directory exists before the move and is empty except in one row; after a failed
    // or aborted move it must hold again just what it held here.
    QVERIFY(QDir().mkpath(destination));
    if (target == QLatin1String("not-empty"))
        writeFile(destination + QStringLiteral("/player-notes.txt"), "mine\n");
    if (abort) {
        // Big enough that the copy is still running when the click arrives.
        QFile huge(source + QStringLiteral("/movie.bik"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        // Sparse, 1 GiB long; the file closes at the end of this block, before the snapshot. The
        // 2g drive has room for it, so the copy does start.
        QVERIFY(huge.resize(qint64(1) << 30));
    }
    // The verifier's session ends with this block, before the window opens its own. Only
    // "same-file-system" comes through here, so no other row has a record that could be used.
    if (dataPresent && target == QLatin1String("disk")) {
        // A launcher that verified the data before leaves its record.
        TorrentClient verifier(launcherContext());
        QVERIFY(verifier.openSession());
        QSignalSpy verified(&verifier, &TorrentClient::success);
        QVERIFY(verifier.openTorrent(getGameTorrentFile(), source + QLatin1Char('/')));
        QVERIFY(verified.wait(60000));
        // The record may appear after success(), hence the polling.
        QTRY_VERIFY(QFileInfo::exists(VerifiedState::recordPath(getGameTorrentFile())));
    }
    const QMap<QString, QString> before = snapshot(source);

    // Set up before the window, whose modal boxes would otherwise block the test with nobody to
    // answer them.
    testsupport::ModalAnswerer responder;
    testsupport::LogCapture log;
    auto window = std::make_unique<MainWindow>(launcherContext(), qApp);
    auto *client = window->findChild<TorrentClient *>();
    // Without an open session here, the "closed" recorded at step 1 would prove nothing.
    QVERIFY(client->nativeSession());
    DialogWatch watch(window.get());
    watch.abortInCopy = abort;
    QSignalSpy synced(client, &TorrentClient::success);

    // The settings dialog stores the new directory before it asks for the move.
    QSettings().setValue(UserSettings::dataPath.key(), destination);
    // Returns only when the move has ended one way or the other; the checks below read the final
    // state without waiting.
    window->moveGameData(source, destination);

    QVERIFY(log.contains(QStringLiteral("MainWindow::moveGameData() moving game \"%1\" \"%2\"")
                             .arg(source, destination)));
    // The setting already names the destination, so a move that fails or is aborted has to put the
    // old path back.
    const QString expectedPath = movesData ? destination : source;
    QCOMPARE(QSettings().value(UserSettings::dataPath.key()).toString(), expectedPath);

    QStringList boxes;
    // The box from the failing update check is left out, so that only boxes about the move are
    // counted.
    for (const QString &text : responder.messageBoxes()) {
        if (!text.startsWith(QLatin1String("Unable to check update server")))
            boxes << text;
    }
    if (box.isEmpty()) {
        QCOMPARE(boxes, QStringList());
    } else {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith(box), qPrintable(boxes.first()));
    }

    // The dialog: its own steps, with the session closed while files move.
    const QList<QProgressDialog *> dialogs = window->findChildren<QProgressDialog *>();
    // One dialog serves both the steps and the copying, so its maximum has to be back at 4
    // afterwards.
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(watch.modal);
    QVERIFY(!dialogs.first()->isVisible());
    QCOMPARE(dialogs.first()->labelText(), QStringLiteral("Moving game data: done"));
    QCOMPARE(dialogs.first()->maximum(), 4);
    QStringList steps;
    for (const DialogWatch::Step &step : std::as_const(watch.steps))
        steps << QStringLiteral("%1 %2 %3")
                     .arg(step.value)
                     .arg(step.label,
                          step.sessionOpen ? QStringLiteral("open") : QStringLiteral("closed"));
    // The same four in every row: after a failed or aborted move the session is still reopened and
    // resumed. Step 1 already reads "closed", so its value is set after the session has ended.
    QCOMPARE(steps, QStringList(
                        {QStringLiteral("1 Moving game data: stopping bt-client session closed"),
                         QStringLiteral("2 Moving game data: relocating game files closed"),
                         QStringLiteral("3 Moving game data: starting bt-client session open"),
                         QStringLiteral("4 Moving game data: resuming game syncronization open")}));
    // Matches "drive" and "small-drive", the two targets that need a copy.
    const bool copies = target.endsWith(QLatin1String("drive"));
    QCOMPARE(!watch.copied.isEmpty(), copies);
    for (const DialogWatch::Step &step : std::as_const(watch.copied)) {
        QVERIFY(!step.sessionOpen);
        QCOMPARE(step.label, QStringLiteral("Moving game data: relocating game files"));
    }

    // The files: moved whole, or left where they were with the destination as found.
    if (movesData && dataPresent) {
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(snapshot(destination), before);
    } else if (dataPresent) {
        QCOMPARE(snapshot(source), before);
        // Hidden entries are listed too, so a leftover partial copy under a dotted name would be
        // noticed.
        QStringList left =
            QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, target == QLatin1String("not-empty")
                           ? QStringList{QStringLiteral("player-notes.txt")}
                           : QStringList());
    }
    if (abort)
        QVERIFY(log.contains(QStringLiteral("LaunchSequence::moveGameData() copy aborted")));
    if (target == QLatin1String("busy-source"))
        QVERIFY(
            log.contains(QStringLiteral("LaunchSequence::moveGameData() failed to rename \"%1\" "
                                        "\"%2\" \"Device or resource busy\"")
                             .arg(source, destination)));

    // Synchronisation resumes where the setting points: checked in place, or fetched.
    QVERIFY(synced.wait(60000));
    QCOMPARE(synced.last().at(0).toBool(), true);
    const std::vector<lt::torrent_handle> handles = client->nativeSession()->get_torrents();
    QCOMPARE(handles.size(), std::size_t(1));
    const lt::torrent_status status = handles.front().status();
    QCOMPARE(QDir::cleanPath(QString::fromStdString(status.save_path)), expectedPath);
    // Payload is fetched from the seeder only when there was no data; in the other rows, failed
    // moves included, the files on disk must pass the check as they are.
    QCOMPARE(status.total_payload_download > 0, !dataPresent);
    QCOMPARE(testsupport::compareTrees(payloadRoot, expectedPath + QLatin1Char('/') + torrent.name),
             QString());
    // The record moved with the data it describes: nothing is checked again.
    QCOMPARE(log.contains(QStringLiteral("VerifiedState::read() record used")),
             dataPresent && movesData && target == QLatin1String("disk"));

    window.reset();
}

void TestRelocation::refusesSourceThatHoldsMore_data()
{
    // Names a directory that holds more than the game; refusesSourceThatHoldsMore() turns it into
    // the source path of the move.
    QTest::addColumn<QString>("which");

    QTest::newRow("root") << "root";
    QTest::newRow("home") << "home";
    QTest::newRow("current-directory") << "current";
    QTest::newRow("launcher-data") << "launcher-data";
    QTest::newRow("install") << "install";
}

void TestRelocation::refusesSourceThatHoldsMore()
{
    QFETCH(QString, which);

    const QString root = newLauncherRoot();
    QVERIFY(!root.isEmpty());
    const QString previousCurrent = QDir::currentPath();
    const QString workDir = root + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(workDir));
    QVERIFY(QDir::setCurrent(workDir));
    // The working directory belongs to the whole process; the guard puts it back even when a check
    // returns early.
    const auto restore = qScopeGuard([&previousCurrent] { QDir::setCurrent(previousCurrent); });
    // The home is privateHome, which contains the sandbox and so all launcher directories of this
    // run. "launcher-data" falls through to the last branch, the directory of the game torrent.
    const QString source = which == QLatin1String("root")      ? QStringLiteral("/")
                           : which == QLatin1String("home")    ? QDir::homePath()
                           : which == QLatin1String("current") ? workDir
                           : which == QLatin1String("install")
                               ? root
                               : QFileInfo(getGameTorrentFile()).absolutePath();
    // Something of the player's or the launcher's own that must stay.
    const QString marker =
        source == QLatin1String("/") ? getGameTorrentFile() : source + QStringLiteral("/keep.txt");
    // For "/" the marker is the torrent file, which exists already, so nothing is written to the
    // real root directory.
    if (!QFileInfo::exists(marker))
        writeFile(marker, "keep\n");
    const QByteArray markerBytes = [&marker] {
        QFile file(marker);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QString destination = root + QStringLiteral("/chosen");
    QVERIFY(QDir().mkpath(destination));

    testsupport::ModalAnswerer responder;
    testsupport::LogCapture log;
    auto window = std::make_unique<MainWindow>(launcherContext(), qApp);
    auto *client = window->findChild<TorrentClient *>();
    QVERIFY(client->nativeSession());
    QSignalSpy synced(client, &TorrentClient::success);
    QSettings().setValue(UserSettings::dataPath.key(), destination);
    window->moveGameData(source, destination);

    QStringList boxes;
    for (const QString &text : responder.messageBoxes()) {
        if (!text.startsWith(QLatin1String("Unable to check update server")))
            boxes << text;
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith(QStringLiteral("Unable to move game data|Unable to move game "
                                                     "data.\n\n%1 holds more than the game")
                                          .arg(source)),
             qPrintable(boxes.first()));
    QVERIFY(log.contains(
        QStringLiteral("LaunchSequence::moveGameData() refusing to move \"%1\"").arg(source)));
    QVERIFY(QFileInfo(source).isDir());
    QFile kept(marker);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), markerBytes);

    // The game comes anew into the directory the player chose.
    QCOMPARE(QSettings().value(UserSettings::dataPath.key()).toString(), destination);
    // Nothing was installed beforehand, so a matching tree at the destination means the game was
    // downloaded there.
    QVERIFY(synced.wait(60000));
    const lt::torrent_status status = client->nativeSession()->get_torrents().front().status();
    QCOMPARE(QDir::cleanPath(QString::fromStdString(status.save_path)), destination);
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + QLatin1Char('/') + torrent.name),
             QString());
    window.reset();
}

void TestRelocation::storedDataPath_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("used"); // else the default directory, with a warning

    QTest::newRow("empty") << QVariant(QString()) << false;
    // As text this would read "42", a relative path.
    QTest::newRow("number") << QVariant(42) << false;
    QTest::newRow("relative") << QVariant(QStringLiteral("games/here")) << false;
    QTest::newRow("list") << QVariant(QStringList{QStringLiteral("/a"), QStringLiteral("/b")})
                          << false;
    // The test creates no such directory; an absolute path is enough for the value to be used.
    QTest::newRow("absolute") << QVariant(QStringLiteral("/srv/games/velto")) << true;
}

void TestRelocation::storedDataPath()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, used);

    // Comes first because the default directory compared below depends on the launcher paths set
    // there.
    QVERIFY(!newLauncherRoot().isEmpty());
    QSettings().setValue(UserSettings::dataPath.key(), stored);
    const QString expected = used ? stored.toString() : getDefaultGameDataDirectory();

    // Captures from before the sequence is built, so a warning given while it reads the setting is
    // not missed.
    testsupport::LogCapture log;
    LaunchSequence sequence(launcherContext(), nullptr);
    QCOMPARE(sequence.gameFolder(), expected + QLatin1Char('/'));
    const QStringList warnings = log.lines(QStringLiteral("warning"));
    if (used) {
        QCOMPARE(warnings, QStringList());
    } else {
        // Only the first warning is compared, since the setting may be read and reported more than
        // once.
        QVERIFY(!warnings.isEmpty());
        QVERIFY2(
            warnings.first().startsWith(QStringLiteral("UserSettings: ignoring \"bt/datapath\"")),
            qPrintable(warnings.first()));
    }

    // The dialog shows that directory, and a move starts from it, never from
    // the working directory.
    SettingsDialog dialog(launcherContext());
    dialog.show();
    auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("dataPathEdit"));
    QCOMPARE(edit->text(), QDir::toNativeSeparators(expected));
    QSignalSpy moves(&dialog, &SettingsDialog::moveGameDataRequested);
    // round was raised by newLauncherRoot() above, so each row chooses a directory of its own.
    const QString chosen = sandbox->path() + QStringLiteral("/chosen-%1").arg(round);
    QVERIFY(QDir().mkpath(chosen));
    edit->setText(chosen);
    dialog.accept();
    QCOMPARE(moves.size(), 1);
    // For the stored "games/here" this must be the default directory, not that path below the
    // working directory.
    QCOMPARE(moves.first().at(0).toString(), QDir(expected).absolutePath());
    QCOMPARE(moves.first().at(1).toString(), chosen);
}

// Makes the move as a player does, through the widgets: nothing here calls moveGameData() itself,
// so the way from the dialog's request to the window is tested too.
void TestRelocation::playerMovesToAnotherDrive()
{
    const QString root = newLauncherRoot();
    QVERIFY(!root.isEmpty());
    const QString source = getDefaultGameDataDirectory();
    QVERIFY(installGame(source));
    QVERIFY(mountTmpfs(root + QStringLiteral("/drive"), "64m"));
    const QString destination = root + QStringLiteral("/drive/Games");
    QVERIFY(QDir().mkpath(destination));
    const QMap<QString, QString> before = snapshot(source);

    testsupport::ModalAnswerer responder;
    auto window = std::make_unique<MainWindow>(launcherContext(), qApp);
    window->show();
    auto *client = window->findChild<TorrentClient *>();
    QVERIFY(client->nativeSession());
    QSignalSpy synced(client, &TorrentClient::success);
    auto *dialog = window->findChild<SettingsDialog *>();
    // Looks widgets up by object name. An unknown name gives null, which the callers dereference,
    // so the names must match the dialog's.
    const auto find = [dialog](const char *name) {
        return dialog->findChild<QWidget *>(QLatin1String(name));
    };
    auto *settingsButton = window->findChild<QPushButton *>(QStringLiteral("settingsButton"));

    // Every setting changed, as a player would, and a drive of its own for the game.
    settingsButton->click();
    QVERIFY(dialog->isVisible());
    // click() toggles, so the results rest on the defaults of empty settings: seeding and uTP go
    // from on to off, the two limits from off to on, as the checks after reopening expect.
    qobject_cast<QCheckBox *>(find("seedCheckBox"))->click();
    qobject_cast<QCheckBox *>(find("downloadCheckBox"))->click();
    qobject_cast<QSpinBox *>(find("downloadSpin"))->setValue(300);
    qobject_cast<QCheckBox *>(find("uploadCheckBox"))->click();
    qobject_cast<QSpinBox *>(find("uploadSpin"))->setValue(50);
    qobject_cast<QSpinBox *>(find("connectionsSpin"))->setValue(100);
    qobject_cast<QCheckBox *>(find("utpCheckBox"))->click();
    // The answer is given in advance, because the click on the next line waits in the directory
    // dialog until one is chosen.
    responder.chooseDirectory(destination);
    qobject_cast<QToolButton *>(find("dataPathButton"))->click();
    QCOMPARE(qobject_cast<QLineEdit *>(find("dataPathEdit"))->text(), destination);
    // The move runs inside this click, so its outcome can be checked directly afterwards.
    qobject_cast<QDialogButtonBox *>(find("buttonBox"))->button(QDialogButtonBox::Ok)->click();
    QVERIFY(!dialog->isVisible());

    // Moved whole, and the reopened session runs with the new network settings.
    QVERIFY(!QFileInfo::exists(source));
    QCOMPARE(snapshot(destination), before);
    // The spin boxes count KiB per second and libtorrent bytes per second: 300 becomes 307,200 and
    // 50 becomes 51,200.
    const lt::settings_pack applied = client->nativeSession()->get_settings();
    QCOMPARE(applied.get_int(lt::settings_pack::connections_limit), 100);
    QCOMPARE(applied.get_int(lt::settings_pack::download_rate_limit), 300 * 1024);
    QCOMPARE(applied.get_int(lt::settings_pack::upload_rate_limit), 50 * 1024);
    QCOMPARE(applied.get_bool(lt::settings_pack::enable_outgoing_utp), false);

    // Reopened, the dialog shows what was confirmed.
    settingsButton->click();
    QCOMPARE(qobject_cast<QLineEdit *>(find("dataPathEdit"))->text(), destination);
    QVERIFY(!qobject_cast<QCheckBox *>(find("seedCheckBox"))->isChecked());
    QVERIFY(qobject_cast<QSpinBox *>(find("downloadSpin"))->isEnabled());
    QCOMPARE(qobject_cast<QSpinBox *>(find("downloadSpin"))->value(), 300);
    QVERIFY(qobject_cast<QSpinBox *>(find("uploadSpin"))->isEnabled());
    QCOMPARE(qobject_cast<QSpinBox *>(find("uploadSpin"))->value(), 50);
    QCOMPARE(qobject_cast<QSpinBox *>(find("connectionsSpin"))->value(), 100);
    QVERIFY(!qobject_cast<QCheckBox *>(find("utpCheckBox"))->isChecked());
    // Rejected, so that closing the dialog does not ask for another move.
    dialog->reject();

    // Synchronised from the copy without downloading it again, then played.
    QVERIFY(synced.wait(60000));
    QCOMPARE(client->nativeSession()->get_torrents().front().status().total_payload_download,
             std::int64_t(0));
    auto *play = window->findChild<QPushButton *>(QStringLiteral("playButton"));
    auto *status = window->findChild<QLabel *>(QStringLiteral("reportLabel"));
    // The button may be enabled some time after success(), hence the polling.
    QTRY_VERIFY(play->isEnabled());
    play->click();
    // The game started is game.sh, which just exits with 0; the label is polled because the
    // launcher needs turns of the event loop to follow it.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("The road is yours again. Play on!"),
                              20000);
    QVERIFY(window->isVisible());
}

QTEST_MAIN(TestRelocation)
#include "tst_relocation.moc"
