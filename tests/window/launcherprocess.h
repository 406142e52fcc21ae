// Runs the installed launcher as a player would: its own install tree, a
// fresh HOME, a real X display, and windows found and answered with xdotool.
#pragma once

#include "support/testsupport.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class LauncherSandbox
{
public:
    // An install tree that shares its libraries and plug-ins with the one in
    // VELTO_PREFIX but has a game_config of its own; gameCfg null: none.
    explicit LauncherSandbox(const QByteArray &gameCfg);

    bool isValid() const { return valid; }
    QString error() const { return problem; }
    QString prefix() const { return root.filePath(QStringLiteral("prefix")); }
    QString home() const { return root.filePath(QStringLiteral("home")); }
    QString dataDir(const QString &game) const;
    QString settingsFile(const QString &game) const;

    QProcessEnvironment environment() const;

private:
    QTemporaryDir root;
    bool valid = false;
    QString problem;
};

class LauncherProcess
{
public:
    explicit LauncherProcess(const LauncherSandbox &sandbox);
    ~LauncherProcess();

    bool start();
    qint64 pid() const { return process.processId(); }
    // The first visible window of this process with that title; 0 on time-out.
    quint64 waitForWindow(const QString &title, int timeoutMs = 20000);
    // The visible window of this process with that title now, or 0.
    quint64 visibleWindow(const QString &title);
    bool pressReturn(quint64 window);
    bool click(quint64 window, int x, int y);
    // Keeps the test's event loop running meanwhile.
    bool waitForExit(int timeoutMs = 20000);
    bool isRunning() const { return process.state() != QProcess::NotRunning; }
    int exitCode() const { return process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process.exitStatus(); }
    void kill();
    QString standardError();

private:
    QProcess process;
    QString program;
    QByteArray errors;
};

bool runXdotool(const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 10000);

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
