// The network watchdog on the launcher's own session: libtorrent's network
// thread held by a session plugin of the test's (as an endless loop there
// would hold it), while the session runs and while it is being destroyed.
#include "app/launchercontext.h"
#include "support/testsupport.h"
#include "sync/networkwatchdog.h"
#include "sync/torrentclient.h"

#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace lt = libtorrent;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds runningLimit = 1500ms;
constexpr std::chrono::milliseconds closingLimit = 3000ms;
// A check every half second after a tick every half second, on a busy
// machine.
constexpr std::chrono::milliseconds margin = 2500ms;

// What the watchdog reported, from its thread.
struct Reports
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::chrono::milliseconds silence{0};
    bool closing = false;
    std::chrono::steady_clock::time_point at;

    void report(std::chrono::milliseconds quiet, bool whileClosing)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        silence = quiet;
        closing = whileClosing;
        at = std::chrono::steady_clock::now();
        changed.notify_all();
    }

    bool waitForCall(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return calls > 0; });
    }
};

// Holds the network thread on its next tick until released.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool holding = false;

    void close()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = false;
        changed.notify_all();
    }
    bool waitUntilHolding(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return holding; });
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!closed)
            return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !closed; });
        holding = false;
    }
};

class Freezer : public lt::plugin
{
public:
    explicit Freezer(std::shared_ptr<Gate> held)
        : gate(std::move(held))
    {
    }
    lt::feature_flags_t implemented_features() override { return tick_feature; }
    void on_tick() override { gate->pass(); }

private:
    std::shared_ptr<Gate> gate;
};

// Stops this whole process for a while from a child of its own, as a
// debugger or a shell's job control would.
bool stopThisProcessFor(std::chrono::milliseconds duration)
{
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::kill(self, SIGSTOP);
        ::usleep(useconds_t(std::chrono::microseconds(duration).count()));
        ::kill(self, SIGCONT);
        _exit(0);
    }
    int status = 0;
    // Returns once the child has continued this process and exited.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status);
}

} // namespace

class TestNetworkWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void frozenThread_data();
    void frozenThread();

private:
    std::unique_ptr<QTemporaryDir> sandbox;
    std::shared_ptr<Reports> reports;
};

void TestNetworkWatchdog::initTestCase()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    testsupport::setUpSandbox(sandbox->path(), QStringLiteral("WatchdogTest"));
}

void TestNetworkWatchdog::cleanup()
{
    NetworkWatchdog::installHandler(nullptr);
}

void TestNetworkWatchdog::frozenThread_data()
{
    QTest::addColumn<bool>("freeze");
    QTest::addColumn<bool>("whileClosing");
    QTest::addColumn<bool>("processStopped");
    QTest::addColumn<int>("expectedCalls");

    QTest::newRow("healthy for several limits") << false << false << false << 0;
    // The network thread stood still with every other: not frozen.
    QTest::newRow("whole process stopped") << false << false << true << 0;
    QTest::newRow("frozen while running") << true << false << false << 1;
    // Only the watchdog still runs once the destructor hangs.
    QTest::newRow("frozen in the session's destruction") << true << true << false << 1;
}

void TestNetworkWatchdog::frozenThread()
{
    QFETCH(bool, freeze);
    QFETCH(bool, whileClosing);
    QFETCH(bool, processStopped);
    QFETCH(int, expectedCalls);
    VELTO_REQUIRE_NETNS();

    reports = std::make_shared<Reports>();
    const std::shared_ptr<Reports> out = reports;
    NetworkWatchdog::installHandler(
        [out](std::chrono::milliseconds silence, bool closing) { out->report(silence, closing); },
        NetworkWatchdog::Limits{runningLimit, closingLimit});
    const auto gate = std::make_shared<Gate>();
    TorrentClient client(launcherContext());
    QVERIFY(client.openSession());
    client.nativeSession()->add_extension(std::make_shared<Freezer>(gate));

    // Whatever happens below, the network thread is let go in the end, so
    // that the session can close and the test end.
    struct Release
    {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->open(); }
    } release{gate};

    if (freeze) {
        gate->close();
        QVERIFY(gate->waitUntilHolding(5s));
    }
    const auto frozenAt = std::chrono::steady_clock::now();
    const std::chrono::milliseconds limit = whileClosing ? closingLimit : runningLimit;

    if (whileClosing) {
        // The close hangs in the session's destructor until the network
        // thread is let go: by this thread once the watchdog has spoken, or
        // when it stays silent for too long.
        std::thread releaser([out, gate, limit] {
            out->waitForCall(limit + margin);
            gate->open();
        });
        client.closeSession();
        releaser.join();
    } else if (processStopped) {
        QVERIFY(stopThisProcessFor(runningLimit * 2));
        QTest::qWait(int((runningLimit / 2).count()));
    } else if (freeze) {
        QVERIFY2(out->waitForCall(limit + margin), "the watchdog never spoke");
        // Still frozen: it speaks once only.
        std::this_thread::sleep_for(limit * 2);
    } else {
        QTest::qWait(int((runningLimit * 3).count()));
    }

    const std::lock_guard<std::mutex> lock(out->mutex);
    QCOMPARE(out->calls, expectedCalls);
    if (expectedCalls == 0)
        return;
    QCOMPARE(out->closing, whileClosing);
    QVERIFY2(out->silence > limit && out->silence < limit + margin,
             qPrintable(QString::number(out->silence.count())));
    QVERIFY(out->at - frozenAt < limit + margin);
}

QTEST_MAIN(TestNetworkWatchdog)
#include "tst_networkwatchdog.moc"
