// The installed launcher whose libtorrent network thread stops for good, as
// an endless loop in it would stop it: that thread is held from outside with
// ptrace (and, while the game runs, the GUI thread, as a call into the
// session would hold it), every other thread runs on. The launcher must
// end and come up again by itself, with the player's command line, and never
// beside a game it started.
#include "launcherprocess.h"
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::HttpFixture;
using testsupport::readFile;

namespace {

// Prints more than a pipe holds when it is let go, as a game's log
// would: while the launcher hangs, its GUI thread reads none of it.
const QByteArray kGameScript = R"(#!/bin/sh
echo $$ > "$GAME_PID"
while [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
rm -f "$GAME_HOLD"
head -c 300000 /dev/zero | tr '\0' x
)";
constexpr qint64 kGamePrints = 300000;
// Starts the launcher and collects its exit only seconds after it ended, as
// a busy parent would: until then the ended launcher is a zombie, which the
// new one must neither wait for nor take for the holder of its lock.
const QByteArray kLateReaper = R"py(import os, sys, time
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    stat = open("/proc/%d/stat" % pid).read()
    if stat[stat.rindex(")") + 2] == "Z":
        break
    time.sleep(0.1)
time.sleep(3)
os.waitpid(pid, 0)
)py";
const QString kGame = QStringLiteral("Frozen Network");
const QPoint kPlay(166, 326);
// The launcher's limit for a silent network thread, and time to say so.
constexpr int kNoticeMs = 20000 + 10000;
const QString kFrozenLine = QStringLiteral(
    "relaunch::onNetworkFrozen(): libtorrent's network thread has not answered for ");

// libtorrent's network thread in `pid`, as its launcher logged it, or 0.
pid_t networkThread(const QString &log, pid_t pid)
{
    static const QRegularExpression told(
        QStringLiteral("NetworkWatchdog: libtorrent's network thread is thread (\\d+)"));
    for (QRegularExpressionMatchIterator it = told.globalMatch(QString::fromUtf8(readFile(log)));
         it.hasNext();) {
        const QString tid = it.next().captured(1);
        if (QFileInfo::exists(QStringLiteral("/proc/%1/task/%2").arg(pid).arg(tid)))
            return pid_t(tid.toInt());
    }
    return 0;
}

// Children of this process that run `program`: a launcher started again is
// one once the first has gone, this process being the subreaper.
QList<pid_t> childrenRunning(const QString &program, pid_t parent = ::getpid())
{
    QList<pid_t> found;
    const QString self = QString::number(parent);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and brackets.
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1) == self.toLatin1() &&
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            found << pid;
    }
    return found;
}

// One thread of another process, stopped with ptrace until this object goes
// (or the process ends, whose stopped thread only this tracer can reap).
class HeldThread
{
public:
    explicit HeldThread(pid_t thread)
        : tid(thread)
    {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            problem = QStringLiteral("PTRACE_SEIZE: %1").arg(qt_error_string(errno));
            return;
        }
        attached = true;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
            ::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status))
            problem = QStringLiteral("the thread did not stop");
    }
    ~HeldThread()
    {
        if (attached && !reaped())
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
    QString error() const { return problem; }
    // True once the thread has ended (with its process).
    bool reaped()
    {
        if (!attached)
            return true;
        int status = 0;
        const pid_t got = ::waitpid(tid, &status, __WALL | WNOHANG);
        if ((got == tid && (WIFEXITED(status) || WIFSIGNALED(status))) ||
            (got < 0 && errno == ECHILD)) {
            attached = false;
            ended = got == tid ? status : -1;
        }
        return !attached;
    }
    // The wait status it ended with, -1 when another wait collected it; for
    // a process's main thread, the process's own.
    int endStatus() const { return ended; }

private:
    pid_t tid;
    bool attached = false;
    int ended = -1;
    QString problem;
};

bool waitForExitOf(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            return true;
        QTest::qWait(100);
    }
    return false;
}

// A launcher this test did not start through QProcess: stopped by its pid.
void stopLauncher(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!waitForExitOf(pid, 20000)) {
        ::kill(pid, SIGKILL);
        waitForExitOf(pid, 5000);
    }
}

} // namespace

class TestFrozenNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void frozenLauncherStartsAgain_data();
    void frozenLauncherStartsAgain();

private:
    QString file(const QString &name) const { return work.filePath(name); }
    // The listen port of each "started" announce after the first
    // `heardBefore` requests, in order.
    QStringList announcedPorts(qsizetype heardBefore) const;
    int announcesStarted(qsizetype heardBefore) const;

    QTemporaryDir work;
    std::unique_ptr<HttpFixture> server;
    QString torrentPath;
    // A hybrid torrent announces once for each of its info-hashes.
    int hashes = 1;
};

void TestFrozenNetwork::initTestCase()
{
    VELTO_REQUIRE_DESKTOP();
    if (readFile(QStringLiteral("/proc/sys/kernel/yama/ptrace_scope")).trimmed() == "3")
        QSKIP("ptrace is switched off on this machine (kernel.yama.ptrace_scope = 3)");
    // The launcher started again is the child of whoever reaps the first
    // one's orphans: this test, so that it can watch and stop it.
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);

    server = std::make_unique<HttpFixture>();
    QVERIFY(server->listen());
    server->setHandler([](const HttpFixture::Request &request) {
        if (request.target.startsWith("/announce"))
            return HttpFixture::reply(200, "d8:intervali1800e5:peers0:e");
        return HttpFixture::reply(200, "FRESH");
    });
    const QString payload = file(QStringLiteral("payload/linux"));
    QVERIFY(testsupport::makePayload(payload, {{QStringLiteral("data/world.pak"), 300 * 1024}}));
    QFile script(payload + QStringLiteral("/game"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    QCOMPARE(script.write(kGameScript), qint64(kGameScript.size()));
    script.close();
    const testsupport::TorrentFile torrent =
        testsupport::makeTorrent(payload, file(QStringLiteral("game.torrent")),
                                 server->url(QStringLiteral("/announce")), 64 * 1024);
    QVERIFY(!torrent.infoHash.isEmpty());
    torrentPath = torrent.path;
    hashes = int(torrent.announcedHashes.size());
    QVERIFY(hashes > 0);

    QFile reaper(file(QStringLiteral("reaper.py")));
    QVERIFY(reaper.open(QIODevice::WriteOnly));
    QCOMPARE(reaper.write(kLateReaper), qint64(kLateReaper.size()));
    reaper.close();

    qputenv("GAME_HOLD", QFile::encodeName(file(QStringLiteral("hold"))));
    qputenv("GAME_PID", QFile::encodeName(file(QStringLiteral("pid"))));
}

QStringList TestFrozenNetwork::announcedPorts(qsizetype heardBefore) const
{
    QStringList ports;
    for (const HttpFixture::Request &request : server->requests().mid(heardBefore)) {
        if (request.target.startsWith("/announce") && request.target.contains("event=started"))
            ports << QUrlQuery(QUrl(QString::fromLatin1(request.target)))
                         .queryItemValue(QStringLiteral("port"));
    }
    return ports;
}

int TestFrozenNetwork::announcesStarted(qsizetype heardBefore) const
{
    return int(announcedPorts(heardBefore).size()) / hashes;
}

void TestFrozenNetwork::frozenLauncherStartsAgain_data()
{
    QTest::addColumn<bool>("gameRunning");
    QTest::addColumn<bool>("reapedLate");
    QTest::newRow("ready") << false << false;
    QTest::newRow("game running") << true << false;
    QTest::newRow("ended launcher reaped late") << false << true;
}

void TestFrozenNetwork::frozenLauncherStartsAgain()
{
    QFETCH(bool, gameRunning);
    QFETCH(bool, reapedLate);

    LauncherSandbox sandbox("[global]\nname=" + kGame.toUtf8() +
                            "\nchannel=" + server->url(QStringLiteral("/channel/")).toUtf8() +
                            "\nexecutable=linux/game\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    // The data is complete already: the check finds it and Play is offered.
    const QString data = sandbox.dataDir(kGame);
    QVERIFY(testsupport::copyTree(file(QStringLiteral("payload")),
                                  data + QStringLiteral("/game_data")));
    QVERIFY(QFile::copy(torrentPath, data + QStringLiteral("/game.torrent")));
    QFile::remove(file(QStringLiteral("pid")));
    QFile::remove(file(QStringLiteral("hold")));
    const qsizetype heardBefore = server->requests().size();

    // Files, not pipes: the launcher started again writes to what the first
    // one was given, after the first one and its pipes are gone.
    const QString program = sandbox.prefix() + QStringLiteral("/bin/velto-launcher");
    const QString output = file(QStringLiteral("launcher-output"));
    QProcess first;
    first.setProcessEnvironment(sandbox.environment());
    first.setStandardOutputFile(output, QIODevice::Append);
    first.setStandardErrorFile(output, QIODevice::Append);
    // One of Qt's options, which the application object takes out of argv.
    const QStringList arguments = {QStringLiteral("-platform"), QStringLiteral("xcb")};
    if (reapedLate)
        first.start(QStringLiteral("python3"),
                    QStringList{file(QStringLiteral("reaper.py")), program} + arguments);
    else
        first.start(program, arguments);
    QVERIFY(first.waitForStarted(10000));
    pid_t firstPid = pid_t(first.processId());
    if (reapedLate) {
        const pid_t reaper = firstPid;
        QTRY_VERIFY_WITH_TIMEOUT((firstPid = childrenRunning(program, reaper).value(0)) > 0, 10000);
    }
    pid_t secondPid = 0;
    const auto cleanUp = qScopeGuard([&] {
        QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
        stopLauncher(secondPid);
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(10000);
        }
        for (const pid_t orphan : childrenRunning(program))
            stopLauncher(orphan);
    });
    const auto said = [&output] { return QString::fromLocal8Bit(readFile(output)); };

    QDeadlineTimer started(30000);
    quint64 window = 0;
    while (!started.hasExpired() && !(window = visibleWindowOf(firstPid, kGame)))
        QTest::qWait(100);
    QVERIFY2(window, qPrintable(said()));
    QTRY_VERIFY2_WITH_TIMEOUT(announcesStarted(heardBefore) == 1, qPrintable(said()), 20000);
    const QString log = sandbox.logFile(kGame);
    QTRY_VERIFY2_WITH_TIMEOUT(networkThread(log, firstPid) != 0, qPrintable(said()), 10000);
    const QByteArray commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(firstPid));
    const QByteArray environment = readFile(QStringLiteral("/proc/%1/environ").arg(firstPid));
    QVERIFY(commandLine.contains(QByteArray("-platform\0xcb\0", 14)));

    pid_t gamePid = 0;
    if (gameRunning) {
        QDeadlineTimer deadline(30000);
        while (!QFileInfo::exists(file(QStringLiteral("pid"))) && !deadline.hasExpired()) {
            clickWindow(window, kPlay.x(), kPlay.y());
            QTest::qWait(500);
        }
        gamePid = pid_t(readFile(file(QStringLiteral("pid"))).trimmed().toInt());
        QVERIFY2(gamePid > 0, qPrintable(said()));
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindowOf(firstPid, kGame) == 0, 10000);
    }

    HeldThread held(networkThread(log, firstPid));
    QVERIFY2(held.error().isEmpty(), qPrintable(held.error()));
    // The GUI thread hangs too once it calls into the session; while the
    // game runs it may not, so that is done here: nothing of QProcess reads
    // the game's output or sees it exit.
    std::unique_ptr<HeldThread> heldGui;
    if (gameRunning) {
        heldGui = std::make_unique<HeldThread>(firstPid);
        QVERIFY2(heldGui->error().isEmpty(), qPrintable(heldGui->error()));
    }
    // Gone, not only ended: no longer even a zombie.
    const auto firstGone = [&] { return ::kill(firstPid, 0) != 0 && errno == ESRCH; };
    const auto waitForFirstToEnd = [&](int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!firstGone() && !deadline.hasExpired()) {
            held.reaped();
            if (heldGui)
                heldGui->reaped();
            QTest::qWait(100);
        }
        return firstGone();
    };

    if (gameRunning) {
        // Silent for the limit and more, but the game still runs: the
        // launcher waits for it, and no second one comes up.
        QTRY_VERIFY2_WITH_TIMEOUT(QString::fromUtf8(readFile(log)).contains(kFrozenLine),
                                  qPrintable(said()), kNoticeMs);
        QVERIFY2(!waitForFirstToEnd(3000), qPrintable(said()));
        QVERIFY(QString::fromUtf8(readFile(log))
                    .contains(QStringLiteral("; starting the launcher again once the game (pid "
                                             "%1) has exited")
                                  .arg(gamePid)));
        QCOMPARE(childrenRunning(program), QList<pid_t>({firstPid}));
        QVERIFY(QFile(file(QStringLiteral("hold"))).open(QIODevice::WriteOnly));
        QVERIFY2(waitForFirstToEnd(10000), qPrintable(said()));
        // The game's exit status was the first launcher's to collect; this
        // test inherited it.
        QVERIFY(waitForExitOf(gamePid, 5000));
        QVERIFY(QFileInfo(QFileInfo(log).dir().filePath(QStringLiteral("game.log"))).size() >
                kGamePrints);
    } else {
        QVERIFY2(waitForFirstToEnd(kNoticeMs), qPrintable(said()));
        QVERIFY2(QString::fromUtf8(readFile(log))
                     .contains(QRegularExpression(
                         QRegularExpression::escape(kFrozenLine) +
                         QStringLiteral("2\\d s; starting the launcher again\\n"))),
                 qPrintable(QString::fromUtf8(readFile(log))));
    }
    // Whoever waits first collects the exit: the tracer of the held main
    // thread or QProcess.
    if (heldGui && heldGui->endStatus() != -1) {
        QVERIFY(WIFEXITED(heldGui->endStatus()));
        QCOMPARE(WEXITSTATUS(heldGui->endStatus()), 0);
    } else if (!reapedLate) {
        QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 5000);
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }

    // A new launcher, the same command line and environment, all the way up
    // to its session announcing the game again.
    QTRY_VERIFY_WITH_TIMEOUT(childrenRunning(program).size() == 1, 15000);
    secondPid = childrenRunning(program).value(0);
    QVERIFY(secondPid != firstPid);
    QCOMPARE(readFile(QStringLiteral("/proc/%1/cmdline").arg(secondPid)), commandLine);
    QCOMPARE(readFile(QStringLiteral("/proc/%1/environ").arg(secondPid)), environment);
    QTRY_VERIFY2_WITH_TIMEOUT(visibleWindowOf(secondPid, kGame) != 0, qPrintable(said()), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(announcesStarted(heardBefore) == 2, qPrintable(said()), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(networkThread(log, secondPid) != 0, 10000);
    QVERIFY2(!said().contains(QStringLiteral("already running")), qPrintable(said()));
    // The first port of the launcher's range again: the first launcher's
    // listen sockets did not live on in the second to hold it.
    QCOMPARE(announcedPorts(heardBefore), QStringList(2 * hashes, QStringLiteral("56881")));
}

QTEST_MAIN(TestFrozenNetwork)
#include "tst_frozennetwork.moc"
