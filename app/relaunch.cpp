#include "app/relaunch.h"

#include "app/logging.h"
#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Copied once at start-up: after fork() the new process may not allocate.
struct KeptCommandLine
{
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    std::vector<char *> envp;
    bool kept = false;
};

KeptCommandLine &kept()
{
    static KeptCommandLine line;
    return line;
}

std::atomic<pid_t> runningGame{0};
std::mutex gameLogMutex;
QByteArray gameLog;

constexpr int waitStepMs = 10;
// A launcher that starts while this one lives finds the single-instance lock
// held and only rings this one. The new process is handed on to another
// parent once this one has ended, its descriptors closed and its lock stale
// (a zombie no longer counts as the lock's holder): it waits for that, and
// this process ends right after fork(), so the bound is only a safeguard.
constexpr int parentGoneMs = 10000;

void sleepMs(int ms)
{
    timespec pause{ms / 1000, long(ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The first `count` strings, or up to the null pointer when count is -1.
void appendStrings(std::vector<std::vector<char>> &storage, char *const *strings, int count)
{
    for (int i = 0; count < 0 ? strings[i] != nullptr : i < count; ++i)
        storage.emplace_back(strings[i], strings[i] + std::strlen(strings[i]) + 1);
}

bool gameStillRunning(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the game to QProcess to reap, should the GUI thread
    // come back; ECHILD: it was reaped already. __WALL: whichever exit
    // signal QProcess started it with.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0)
        return errno == EINTR;
    return info.si_pid == 0;
}

// This process's end of the pipe the game prints to, or -1.
int gameOutputDescriptor(pid_t game)
{
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(game) + "/fd/1";
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || std::strncmp(target, "pipe:", 5) != 0)
        return -1;
    const std::string pipe(target, std::size_t(length));
    DIR *own = ::opendir("/proc/self/fd");
    if (!own)
        return -1;
    int found = -1;
    while (const dirent *entry = ::readdir(own)) {
        char mine[PATH_MAX];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t size = ::readlink(path.c_str(), mine, sizeof mine - 1);
        if (size > 0 && std::string(mine, std::size_t(size)) == pipe) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    ::closedir(own);
    return found;
}

// Moves up to `bytes` of what the game printed into the game's log, never
// waiting for more.
void passGameOutput(int output, int log, int bytes)
{
    char buffer[65536];
    while (bytes > 0) {
        pollfd ready{output, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0)
            return;
        const ssize_t got = ::read(output, buffer, std::min<std::size_t>(sizeof buffer, bytes));
        if (got <= 0)
            return;
        bytes -= int(got);
        for (ssize_t written = 0; log >= 0 && written < got;) {
            const ssize_t step = ::write(log, buffer + written, std::size_t(got - written));
            if (step < 0 && errno != EINTR)
                break;
            written += std::max<ssize_t>(step, 0);
        }
    }
}

// Waits until the game has exited. QProcess reads the game's output on the
// GUI thread, which may be the one that hangs: a game that filled the pipe
// would then wait for ever, and the launcher with it. A pipe that stays more
// than half full is read here instead.
void waitForGame(pid_t game)
{
    const int output = gameOutputDescriptor(game);
    const int capacity = output >= 0 ? ::fcntl(output, F_GETPIPE_SZ) : -1;
    int log = -1;
    bool unreadBefore = false;
    bool passing = false;
    const auto pass = [&](int queued) {
        if (!passing) {
            passing = true;
            const std::lock_guard<std::mutex> lock(gameLogMutex);
            if (!gameLog.isEmpty())
                log = ::open(gameLog.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        passGameOutput(output, log, queued);
    };
    while (runningGame.load() == game && gameStillRunning(game)) {
        sleepMs(500);
        int queued = 0;
        if (capacity <= 0 || ::ioctl(output, FIONREAD, &queued) != 0)
            continue;
        const bool unread = queued >= capacity / 2;
        if (unread && unreadBefore)
            pass(queued);
        unreadBefore = unread;
    }
    // What it printed last, when no one else reads it.
    int queued = 0;
    if (passing && ::ioctl(output, FIONREAD, &queued) == 0)
        pass(queued);
    if (log >= 0)
        ::close(log);
}

void closeInheritedDescriptors()
{
    // The listen sockets, the lock file and the beacon's socket are this
    // process's: the new one binds and takes them afresh.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit{};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : rlim_t(65536);
    for (rlim_t fd = 3; fd < end; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void becomeNewLauncher(pid_t parent)
{
    for (int waited = 0; waited < parentGoneMs; waited += waitStepMs) {
        if (::getppid() != parent)
            break;
        sleepMs(waitStepMs);
    }
    closeInheritedDescriptors();
    // The thread that forked may have had signals blocked; the launcher
    // starts with none, as the player's own start gave it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const KeptCommandLine &line = kept();
    ::execve("/proc/self/exe", line.argv.data(), line.envp.data());
    _exit(127);
}

} // namespace

namespace relaunch {

void keepCommandLine(int argc, char *argv[])
{
    KeptCommandLine &line = kept();
    line.storage.clear();
    appendStrings(line.storage, argv, argc);
    const std::size_t arguments = line.storage.size();
    appendStrings(line.storage, environ, -1);
    // Pointers taken only now: the storage no longer moves.
    line.argv.clear();
    line.envp.clear();
    for (std::size_t i = 0; i < line.storage.size(); ++i)
        (i < arguments ? line.argv : line.envp).push_back(line.storage[i].data());
    line.argv.push_back(nullptr);
    line.envp.push_back(nullptr);
    line.kept = argc > 0;
}

void gameStarted(qint64 pid, const QString &outputLog)
{
    {
        const std::lock_guard<std::mutex> lock(gameLogMutex);
        gameLog = QFile::encodeName(outputLog);
    }
    runningGame.store(pid_t(pid));
}

void gameEnded()
{
    runningGame.store(0);
}

void restart()
{
    if (!kept().kept)
        return;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return;
    if (child == 0)
        becomeNewLauncher(parent);
    _exit(0);
}

void onNetworkFrozen(std::chrono::milliseconds silence, bool closing)
{
    const qint64 seconds = qint64(silence.count() / 1000);
    if (closing) {
        qCCritical(lcApp).nospace()
            << "relaunch::onNetworkFrozen(): libtorrent's network thread has not answered for "
            << seconds << " s; quitting";
        // The record of verified data and the resume data were written before
        // the session's destruction began, each replaced as a whole.
        _exit(0);
    }
    if (const pid_t game = runningGame.load()) {
        qCCritical(lcApp).nospace()
            << "relaunch::onNetworkFrozen(): libtorrent's network thread has not answered for "
            << seconds << " s; starting the launcher again once the game (pid " << game
            << ") has exited";
        waitForGame(game);
    } else {
        qCCritical(lcApp).nospace()
            << "relaunch::onNetworkFrozen(): libtorrent's network thread has not answered for "
            << seconds << " s; starting the launcher again";
    }
    restart();
    qCCritical(lcApp) << "relaunch::onNetworkFrozen(): could not start the launcher again;"
                      << "quitting";
    _exit(1);
}

} // namespace relaunch
