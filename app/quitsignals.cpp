#include "app/quitsignals.h"

#include "app/logging.h"
#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The handler may only do what is safe in a signal handler: it writes the
// signal's number to a pipe that the event loop reads.
int pipeEnds[2] = {-1, -1};
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignalNumber(int number)
{
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

bool makeNonBlockingPipe(int ends[2])
{
    if (::pipe(ends) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(ends[i], F_SETFL, ::fcntl(ends[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}
} // namespace

QuitOnSignals::QuitOnSignals(QObject *parent)
    : QObject(parent)
{
    if (pipeEnds[0] >= 0 || !makeNonBlockingPipe(pipeEnds)) {
        qCWarning(lcApp) << "QuitOnSignals: no pipe for signals; they end the launcher at once";
        return;
    }
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitOnSignals::onSignal);

    struct sigaction action
    {
    };
    action.sa_handler = onSignalNumber;
    sigemptyset(&action.sa_mask);
    // A second signal while the orderly quit is under way ends the process
    // the ordinary way, so a quit that hangs can still be cut short.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : handledSignals)
        ::sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals()
{
    if (!notifier)
        return;
    for (const int number : handledSignals)
        std::signal(number, SIG_DFL);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QuitOnSignals::onSignal()
{
    char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1)
        qCDebug(lcApp) << "QuitOnSignals: signal" << int(byte) << "quits the launcher";
    // As the close button: every event loop ends, a modal box's included.
    QCoreApplication::exit(0);
}
