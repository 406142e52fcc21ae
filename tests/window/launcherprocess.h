// Runs the installed launcher as a player would: its own install tree, a
// fresh HOME, a real X display, and windows found and answered with xdotool.
#pragma once

#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LauncherSandbox
{
public:
    // An install tree that shares its libraries and plug-ins with the one in
    // VELTO_PREFIX but has a game_config of its own; gameCfg null: none.
    // `program` replaces the installed launcher (a build of another
    // identity), whose organisation names the per-user directories.
    explicit LauncherSandbox(const QByteArray &gameCfg, const QString &program = QString(),
                             const QString &organisation = QStringLiteral("Tarnwick"));

    bool isValid() const { return valid; }
    QString error() const { return problem; }
    QString prefix() const { return root.filePath(QStringLiteral("prefix")); }
    QString home() const { return root.filePath(QStringLiteral("home")); }
    QString dataDir(const QString &game) const;
    QString settingsFile(const QString &game) const;
    QString logFile(const QString &game) const;

    QProcessEnvironment environment() const;

private:
    QTemporaryDir root;
    QString org;
    bool valid = false;
    QString problem;
};

class LauncherProcess
{
public:
    explicit LauncherProcess(const LauncherSandbox &sandbox);
    // Any way of starting it (a wrapper that ends by exec-ing the launcher
    // keeps the process id that windows are looked up by).
    LauncherProcess(const QString &executable, const QStringList &args,
                    const QProcessEnvironment &environment);
    ~LauncherProcess();

    // As "nobody" from the next start() on, for what root would read anyway.
    void runAsNobody() { unprivileged = true; }
    // With the arguments given at construction, then these.
    bool start(const QStringList &extraArguments = {});
    // Before start(): an empty value removes the variable.
    void setVariable(const QString &name, const QString &value);
    // Sends a signal to the launcher.
    bool signal(int number);
    qint64 pid() const { return process.processId(); }
    // The first visible window of this process with that title; 0 on time-out.
    quint64 waitForWindow(const QString &title, int timeoutMs = 20000);
    // The visible window of this process with that title now, or 0.
    quint64 visibleWindow(const QString &title);
    bool pressReturn(quint64 window);
    // xdotool key names, pressed one after the other on the focused window.
    bool pressKeys(quint64 window, const QStringList &keys);
    bool click(quint64 window, int x, int y);
    // Keeps the test's event loop running meanwhile.
    bool waitForExit(int timeoutMs = 20000);
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    int exitCode() const { return process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }
    void kill();
    QString standardError();
    QByteArray standardOutput();

private:
    QProcess process;
    QString program;
    bool unprivileged = false;
    QStringList arguments;
    QByteArray errors;
};

bool runXdotool(const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 10000);

// The visible window of any process with that title now, or 0: for a
// launcher that no LauncherProcess started.
quint64 visibleWindowOf(qint64 pid, const QString &title);
bool clickWindow(quint64 window, int x, int y);

// Why the launcher cannot be driven as a player would here, or empty: it needs
// an X display and xdotool.
QString desktopMissing();

// Skips the calling test unless it runs in a private network namespace with a
// desktop the launcher can be driven on.
#define VELTO_REQUIRE_DESKTOP()                                                                    \
    do {                                                                                           \
        VELTO_REQUIRE_NETNS();                                                                     \
        const QString missing = desktopMissing();                                                  \
        if (!missing.isEmpty())                                                                    \
            QSKIP(qPrintable(missing));                                                            \
    } while (false)

// A game published for an installed launcher: the payload under
// <workDir>/seed/linux with the game script as linux/game, its torrent at
// <workDir>/published.torrent seeded through a whitelisting tracker, and an
// update server that answers FRESH for that torrent's digest and sends the
// torrent for any other. `error` is empty or the reason it could not be set up.
struct PublishedGame
{
    QByteArray torrent;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<testsupport::HttpFixture> http;
    QString error;
};

PublishedGame publishGame(const QString &workDir, const QList<testsupport::PayloadFile> &files,
                          const QByteArray &gameScript);
