// The peer stall guard against real peers: a seeder that stops sending
// without closing its connection (its process stopped, the kernel still
// acknowledging what the launcher sends) beside one that goes on sending.
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/types.h>

using testsupport::LogCapture;

namespace {

constexpr char seederMode[] = "stalling-seeder";

// The child's side: seeds the torrent at the given rate, says its port, and
// says when it has sent payload, so that the parent stops it in mid-transfer.
int runSeeder(const QStringList &arguments)
{
    testsupport::Seeder seeder;
    QString error;
    if (!seeder.start(arguments.value(2), arguments.value(3), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    seeder.setUploadLimit(arguments.value(4).toInt());
    std::printf("PORT %d\n", seeder.port());
    std::fflush(stdout);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&seeder, &poll] {
        if (seeder.uploadedPayload() > 0) {
            std::printf("SENDING\n");
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(50);
    return QCoreApplication::exec();
}

// A seeder in a process of its own, stopped and ended by the PID recorded
// when it started.
class SeederProcess
{
public:
    ~SeederProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            process.waitForFinished(10000);
        }
    }

    bool start(const QString &torrent, const QString &savePath, int rate, QString *error)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {QString::fromLatin1(seederMode), torrent, savePath, QString::number(rate)});
        if (!process.waitForStarted(10000)) {
            *error = process.errorString();
            return false;
        }
        pid = static_cast<pid_t>(process.processId());
        if (!waitFor("PORT ", 40000)) {
            *error = QStringLiteral("the seeder did not start: ") + QString::fromUtf8(output);
            return false;
        }
        const int at = output.indexOf("PORT ");
        listenPort = output.mid(at + 5, output.indexOf('\n', at) - at - 5).toInt();
        return listenPort > 0;
    }

    bool waitFor(const QByteArray &text, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!output.contains(text)) {
            if (deadline.hasExpired() || process.state() != QProcess::Running)
                return false;
            process.waitForReadyRead(100);
            output += process.readAllStandardOutput();
        }
        return true;
    }

    // Stops the process where it is: its connections stay open.
    void freeze() { ::kill(pid, SIGSTOP); }
    int port() const { return listenPort; }

private:
    QProcess process;
    QByteArray output;
    pid_t pid = 0;
    int listenPort = 0;
};

} // namespace

class TestPeerStallGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void stalledSeederIsClosed();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    QString payloadRoot;
    testsupport::TorrentFile torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
};

void TestPeerStallGuard::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("PeerStallGuardTest"));
    payloadRoot = sandbox->path() + "/seed/game";
    QVERIFY(testsupport::makePayload(
        payloadRoot, {{"data/archive.pak", 4 * 1024 * 1024 + 321}, {"readme.txt", 900}}));
    tracker = std::make_unique<testsupport::Tracker>();
    torrent = testsupport::makeTorrent(payloadRoot, sandbox->path() + "/game.torrent",
                                       tracker->announceUrl(), 64 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty());
    QString error;
    QVERIFY2(tracker->start(torrent.announcedHashes, &error), qPrintable(error));
}

void TestPeerStallGuard::cleanupTestCase()
{
    tracker.reset();
}

void TestPeerStallGuard::stalledSeederIsClosed()
{
    // Over TCP: a stopped process's kernel keeps a TCP connection open and
    // quiet, where uTP's own resends would end it.
    QSettings().setValue(UserSettings::utpEnabled.key(), false);
    const QString seedRoot = QFileInfo(payloadRoot).path();
    QString error;
    SeederProcess stalling;
    QVERIFY2(stalling.start(torrent.path, seedRoot, 512 * 1024, &error), qPrintable(error));
    // Slow enough that the game is still coming in well after the guard's
    // five seconds, so that the launcher still needs what the stopped seeder
    // holds back.
    testsupport::Seeder sending;
    QVERIFY2(sending.start(torrent.path, seedRoot, &error), qPrintable(error));
    sending.setUploadLimit(256 * 1024);

    const QString destination = sandbox->path() + "/dest";
    QVERIFY(QDir().mkpath(destination));
    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination + "/"));
    QVERIFY2(stalling.waitFor("SENDING", 30000), "the launcher never downloaded from the seeder");
    stalling.freeze();

    QVERIFY(success.wait(60000));
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + "/game"), QString());
    const QStringList closed =
        log.lines(QStringLiteral("debug")).filter(QStringLiteral("PeerStallGuard::close():"));
    QVERIFY2(
        !closed
             .filter(
                 QStringLiteral("closed the TCP connection to 127.0.0.1:%1: ").arg(stalling.port()))
             .isEmpty(),
        qPrintable(closed.join('\n')));
    // The seeder that kept sending, slowly, kept its connection.
    QVERIFY2(closed.filter(QStringLiteral("127.0.0.1:%1:").arg(sending.port())).isEmpty(),
             qPrintable(closed.join('\n')));
    QVERIFY(sending.uploadedPayload() > 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String(seederMode))
        return runSeeder(app.arguments());
    TestPeerStallGuard test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_peerstallguard.moc"
