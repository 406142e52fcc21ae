// The peer stall guard against real peers: a seeder that stops sending
// without closing its connection beside one that goes on sending. It stops
// as a dead peer does (its process stopped, the kernel still acknowledging
// what the launcher sends over TCP; or nothing more of it arrives at all
// over uTP) or as a live one that is busy elsewhere (it takes no requests
// but still sends keep-alives).
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/torrentclient.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/types.h>

using testsupport::LogCapture;

namespace {

namespace lt = libtorrent;

constexpr char seederMode[] = "stalling-seeder";

// Set once the child seeder has sent payload, when it is to go quiet itself.
std::atomic<bool> muted{false};

// The child seeder's connections once muted: requests are taken and never
// served, and the seeder does not drop the launcher for being quiet.
class MutedConnection : public lt::peer_plugin
{
public:
    MutedConnection(const lt::peer_connection_handle &handle, bool keepAlive)
        : connection(handle)
        , sendsKeepAlives(keepAlive)
    {
    }

    bool on_request(const lt::peer_request &) override { return muted; }
    bool can_disconnect(const lt::error_code &) override { return !muted; }
    void tick() override
    {
        static const char keepAlive[] = {0, 0, 0, 0};
        if (muted && sendsKeepAlives && !connection.in_handshake())
            connection.send_buffer(keepAlive, sizeof keepAlive);
    }

private:
    lt::peer_connection_handle connection;
    bool sendsKeepAlives;
};

class Muzzle : public lt::torrent_plugin
{
public:
    explicit Muzzle(bool keepAlive)
        : sendsKeepAlives(keepAlive)
    {
    }

    std::shared_ptr<lt::peer_plugin>
    new_connection(const lt::peer_connection_handle &connection) override
    {
        return std::make_shared<MutedConnection>(connection, sendsKeepAlives);
    }

private:
    bool sendsKeepAlives;
};

// The child's side: seeds the torrent at the given rate, says its port, and
// says when it has sent payload, so that the parent stops it in mid-transfer
// ("freeze"), or goes quiet itself: "silent" sends nothing more, "keep-alive"
// only keep-alives.
int runSeeder(const QStringList &arguments)
{
    testsupport::Seeder seeder;
    QString error;
    if (!seeder.start(arguments.value(2), arguments.value(3), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    seeder.setUploadLimit(arguments.value(4).toInt());
    const QString quiet = arguments.value(5);
    if (quiet != QLatin1String("freeze")) {
        const bool keepAlive = quiet == QLatin1String("keep-alive");
        if (!keepAlive) {
            // Its own keep-alives come every peer_timeout / 2.
            lt::settings_pack pack;
            pack.set_int(lt::settings_pack::peer_timeout, 600);
            seeder.nativeSession()->apply_settings(std::move(pack));
        }
        seeder.nativeSession()->get_torrents().front().add_extension(
            [keepAlive](const lt::torrent_handle &, lt::client_data_t) {
                return std::make_shared<Muzzle>(keepAlive);
            });
    }
    std::printf("PORT %d\n", seeder.port());
    std::fflush(stdout);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&seeder, &poll] {
        if (seeder.uploadedPayload() > 0) {
            muted = true;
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

    bool start(const QString &torrent, const QString &savePath, int rate, const QString &quiet,
               QString *error)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(
            QCoreApplication::applicationFilePath(),
            {QString::fromLatin1(seederMode), torrent, savePath, QString::number(rate), quiet});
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
    void stalledSeeder_data();
    void stalledSeeder();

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

// Drops TCP to a port in the test's own network namespace, as a NAT in front
// of a peer drops what the peer did not start.
bool dropTcpTo(int port, QString *error)
{
    QProcess nft;
    nft.setProcessChannelMode(QProcess::MergedChannels);
    nft.start(QStringLiteral("nft"),
              {QStringLiteral("add table inet stallguardtest; "
                              "add chain inet stallguardtest out { type filter hook output "
                              "priority 0; }; "
                              "add rule inet stallguardtest out tcp dport %1 drop")
                   .arg(port)});
    if (!nft.waitForFinished(10000) || nft.exitStatus() != QProcess::NormalExit ||
        nft.exitCode() != 0) {
        *error = QStringLiteral("nft: ") + QString::fromUtf8(nft.readAll());
        return false;
    }
    return true;
}

void undropTcp()
{
    QProcess::execute(QStringLiteral("nft"),
                      {QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                       QStringLiteral("stallguardtest")});
}

void TestPeerStallGuard::stalledSeeder_data()
{
    QTest::addColumn<bool>("utp");
    QTest::addColumn<QString>("quiet");
    QTest::addColumn<bool>("tcpDropped");
    // Slow enough that the game is still coming in well after the guard
    // acted, so that the launcher still needs what the quiet seeder holds.
    QTest::addColumn<int>("sendingRate");
    // The guard's lines about the quiet seeder that must be there (%1 is its
    // port); with none, nothing of it may be closed.
    QTest::addColumn<QStringList>("expected");

    // Over TCP: a stopped process's kernel keeps a TCP connection open and
    // quiet, where uTP's own resends would end it.
    QTest::newRow("TCP, process stopped")
        << false << "freeze" << false << 256 * 1024
        << QStringList{"PeerStallGuard::close\\(\\): closed the TCP connection to 127.0.0.1:%1: "};
    QTest::newRow("uTP, nothing arrives")
        << true << "silent" << false << 256 * 1024
        << QStringList{"PeerStallGuard::close\\(\\): closed the uTP connection to 127.0.0.1:%1: "
                       "\\d+ requests outstanding and no payload for \\d+ s; retrying the "
                       "peer over TCP$"};
    // A live peer keeps its uTP connection: a close would send its FIN to a
    // peer that still has data queued for the launcher.
    QTest::newRow("uTP, keep-alives arrive")
        << true << "keep-alive" << false << 256 * 1024
        << QStringList{"PeerStallGuard::keepOpen\\(\\): kept the uTP connection to 127.0.0.1:%1 "
                       "open: "};
    // The TCP retry that a NAT drops gives the peer its uTP back. The slower
    // rate outlasts the guard's wait and TCP's connect time-out.
    QTest::newRow("uTP, nothing arrives, TCP dropped")
        << true << "silent" << true << 96 * 1024
        << QStringList{"PeerStallGuard::close\\(\\): closed the uTP connection to 127.0.0.1:%1: .*"
                       "retrying the peer over TCP$",
                       "PeerStallGuard::keepUtp\\(\\): TCP did not reach 127.0.0.1:%1 \\(.*\\); "
                       "retrying the peer over uTP$"};
}

void TestPeerStallGuard::stalledSeeder()
{
    QFETCH(bool, utp);
    QFETCH(QString, quiet);
    QFETCH(bool, tcpDropped);
    QFETCH(int, sendingRate);
    QFETCH(QStringList, expected);

    QSettings().setValue(UserSettings::utpEnabled.key(), utp);
    const QString seedRoot = QFileInfo(payloadRoot).path();
    QString error;
    SeederProcess stalling;
    QVERIFY2(stalling.start(torrent.path, seedRoot, 512 * 1024, quiet, &error), qPrintable(error));
    const auto undrop = qScopeGuard(undropTcp);
    if (tcpDropped)
        QVERIFY2(dropTcpTo(stalling.port(), &error), qPrintable(error));
    testsupport::Seeder sending;
    QVERIFY2(sending.start(torrent.path, seedRoot, &error), qPrintable(error));
    sending.setUploadLimit(sendingRate);

    static int runs = 0;
    const QString destination = sandbox->path() + "/dest" + QString::number(++runs);
    QVERIFY(QDir().mkpath(destination));
    LogCapture log;
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    QSignalSpy success(&client, &TorrentClient::success);
    QVERIFY(client.openTorrent(torrent.path, destination + "/"));
    QVERIFY2(stalling.waitFor("SENDING", 30000), "the launcher never downloaded from the seeder");
    if (quiet == QLatin1String("freeze"))
        stalling.freeze();

    QVERIFY(success.wait(90000));
    QCOMPARE(testsupport::compareTrees(payloadRoot, destination + "/game"), QString());
    const QStringList lines =
        log.lines(QStringLiteral("debug")).filter(QStringLiteral("PeerStallGuard::"));
    for (const QString &pattern : expected) {
        const QRegularExpression line(pattern.arg(stalling.port()));
        QVERIFY2(!lines.filter(line).isEmpty(),
                 qPrintable(pattern.arg(stalling.port()) + "\nnot in:\n" + lines.join('\n')));
    }
    if (quiet == QLatin1String("keep-alive")) {
        QVERIFY2(lines.filter(QStringLiteral("connection to 127.0.0.1:%1:").arg(stalling.port()))
                     .isEmpty(),
                 qPrintable(lines.join('\n')));
    }
    // The seeder that kept sending, slowly, kept its connection.
    QVERIFY2(lines.filter(QStringLiteral("127.0.0.1:%1:").arg(sending.port())).isEmpty(),
             qPrintable(lines.join('\n')));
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
