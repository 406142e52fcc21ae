// Starting the launcher again when this process can no longer go on: a
// fresh process, with the command line and environment the player started
// it with, once this one is gone.
#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>

namespace relaunch {

// Keeps what the launcher was started with. main() calls it first: the
// application object takes its own options out of argv.
void keepCommandLine(int argc, char *argv[]);

// The game the launcher started, from its start to its end: a new launcher
// never starts beside it. `outputLog`: where the launcher writes what the
// game prints (empty when nowhere).
void gameStarted(qint64 pid, const QString &outputLog);
void gameEnded();

// Ends this process and starts the launcher again, once a game that runs has
// exited. Safe to call while other threads hang: what it needs was prepared
// by keepCommandLine(), and between fork() and exec() the new process makes
// only async-signal-safe calls. Returns only when the command line was not
// kept or no process could be started.
void restart();

// What the launcher does when libtorrent's network thread stopped answering
// (the network watchdog's handler): says so in the log, then quits when the
// session was being closed and restarts otherwise. Does not return.
[[noreturn]] void onNetworkFrozen(std::chrono::milliseconds silence, bool closing);

} // namespace relaunch
