/*
 * Detects a stalled network thread by the age of its last tick. TickPlugin, run by the session,
 * stores the time of each tick in Shared; watch(), on its own thread, compares it with the limit
 * in force, calls the handler once if it is exceeded, and ends. Session and watchdog each hold
 * Shared through a shared_ptr, so neither depends on the other's lifetime to use it.
 */
#include "sync/networkwatchdog.h"

#include "app/logging.h"
#include <QDebug>

#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>

#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds checkInterval(500);
// A check this late means the whole process stood still (stopped by a
// signal or a debugger, a suspended machine, one starved of CPU): the
// network thread could not tick either, and is not to blame for it.
constexpr std::chrono::milliseconds processStood = checkInterval * 4;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::mutex installedMutex;
// Built on first use; callers must hold installedMutex while they use the reference.
NetworkWatchdog::Installed &installedSlot()
{
    static NetworkWatchdog::Installed installed;
    return installed;
}

} // namespace

struct NetworkWatchdog::Shared
{
    // Starts at the present, so that a thread which never ticks is timed from here and not from
    // the clock's epoch.
    std::atomic<std::int64_t> lastTickNs{nowNs()};
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
};

namespace {

class TickPlugin : public lt::plugin
{
public:
    explicit TickPlugin(std::shared_ptr<NetworkWatchdog::Shared> state)
        : shared(std::move(state))
    {
    }

    // libtorrent calls on_tick() only for plugins that declare this feature.
    lt::feature_flags_t implemented_features() override { return tick_feature; }

    void on_tick() override
    {
        if (!told) {
            // Which thread to look at in top -H or a debugger. Not a thread
            // name: the disk and hashing threads libtorrent starts from this
            // one would inherit it.
            qCInfo(lcSync) << "NetworkWatchdog: libtorrent's network thread is thread"
                           << qint64(::gettid());
            told = true;
        }
        // Relaxed is enough: the number stands alone and no other data is read on the strength of
        // it.
        shared->lastTickNs.store(nowNs(), std::memory_order_relaxed);
    }

private:
    std::shared_ptr<NetworkWatchdog::Shared> shared;
    bool told = false;
};

} // namespace

NetworkWatchdog::NetworkWatchdog(lt::session &session, Handler handler, Limits watchLimits)
    : shared(std::make_shared<Shared>())
    , onFrozen(std::move(handler))
    , limits(watchLimits)
{
    session.add_extension(std::make_shared<TickPlugin>(shared));
    // Started last, when the members watch() reads are all set.
    thread = std::thread([this] { watch(); });
}

NetworkWatchdog::~NetworkWatchdog()
{
    {
        // Set under the mutex, or watch() could test the flag, miss the wake-up and sleep on until
        // its next check.
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->stopped = true;
    }
    shared->wake.notify_all();
    thread.join();
}

void NetworkWatchdog::closing()
{
    shared->closing.store(true);
}

void NetworkWatchdog::installHandler(Handler handler, Limits limits)
{
    const std::lock_guard<std::mutex> lock(installedMutex);
    installedSlot() = Installed{std::move(handler), limits};
}

NetworkWatchdog::Installed NetworkWatchdog::installed()
{
    const std::lock_guard<std::mutex> lock(installedMutex);
    return installedSlot();
}

void NetworkWatchdog::watch()
{
    Clock::time_point lastCheck = Clock::now();
    Clock::time_point resumed = lastCheck;
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->wake.wait_for(lock, checkInterval, [this] { return shared->stopped; })) {
        const Clock::time_point now = Clock::now();
        if (now - lastCheck > processStood)
            resumed = now;
        lastCheck = now;
        const Clock::time_point lastTick{
            std::chrono::nanoseconds(shared->lastTickNs.load(std::memory_order_relaxed))};
        // Silence counts from the later of the two. With a last tick at 10 s and a process that
        // stood until 100 s, `resumed` becomes 100 s and the silence 0, not 90 s.
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - std::max(lastTick, resumed));
        const bool closing = shared->closing.load();
        if (silence > (closing ? limits.closing : limits.running)) {
            // The handler runs without the mutex, so the destructor can set `stopped` meanwhile,
            // though its join still waits for the handler to return.
            lock.unlock();
            if (onFrozen)
                onFrozen(silence, closing);
            return;
        }
    }
}
