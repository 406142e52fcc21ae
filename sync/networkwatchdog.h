// Notices when libtorrent's network thread stops answering.
//
// Every call the launcher makes into the session waits for that thread, so a
// thread caught in an endless loop (libtorrent 2.0.8 spins for ever on a uTP
// connection whose peer closed it while the launcher still had data queued
// for it) freezes the window as well, and closing it hangs in the session's
// destructor. Nothing on the GUI thread can notice that: a thread of the
// watchdog's own does, from the ticks a session plugin records.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace libtorrent {
struct session;
} // namespace libtorrent

class NetworkWatchdog
{
public:
    // How long the thread is silent before it counts as frozen. Closing
    // waits longer: the destructor flushes the disk and says goodbye to the
    // trackers, and ticks no more towards its end.
    struct Limits
    {
        std::chrono::milliseconds running = std::chrono::seconds(20);
        std::chrono::milliseconds closing = std::chrono::seconds(30);
    };
    // Called at most once, on the watchdog's thread, with how long the
    // network thread has been silent and whether the session was closing.
    using Handler = std::function<void(std::chrono::milliseconds silence, bool closing)>;

    // Watches `session` from now on; the first tick logs which thread it is.
    NetworkWatchdog(libtorrent::session &session, Handler handler, Limits limits);
    NetworkWatchdog(libtorrent::session &session, Handler handler)
        : NetworkWatchdog(session, std::move(handler), Limits())
    {
    }
    // Stops watching: after the session's destruction, which it also watches.
    ~NetworkWatchdog();
    NetworkWatchdog(const NetworkWatchdog &) = delete;
    NetworkWatchdog &operator=(const NetworkWatchdog &) = delete;

    // The session's destruction begins: the closing limit applies from now.
    void closing();

    // What the launcher does when the thread froze, for every session the
    // process opens from now on; tests and tools install none, and their
    // sessions are not watched unless they do.
    static void installHandler(Handler handler, Limits limits);
    static void installHandler(Handler handler) { installHandler(std::move(handler), Limits()); }
    struct Installed
    {
        Handler handler;
        Limits limits;
    };
    static Installed installed();

    struct Shared;

private:
    void watch();

    std::shared_ptr<Shared> shared;
    Handler onFrozen;
    Limits limits;
    std::thread thread;
};
