// The launcher's own command line: --help and --version, answered before the
// application object exists, so they need no display, no lock and no network;
// the desktop entry's options, which need no display either.
#pragma once

#include <QString>
#include <QStringList>

struct CommandLine
{
    enum class Action { Run, Help, Version, UsageError, InstallDesktopEntry, RemoveDesktopEntry };
    Action action = Action::Run;
    // What to print: help or version text on standard output, the usage
    // error on standard error.
    QString text;
};

// `arguments` is the whole command line, the program name first. Qt's own
// options (-platform, -style, ...) are let through for the application
// object to take; any other option or a positional argument is an error.
CommandLine parseCommandLine(const QStringList &arguments);

// Prints what the parse asked for and returns the exit status (0 for help and
// version, 2 for a usage error); -1 when the launcher is to run or to act on
// its desktop entry.
int answerCommandLine(const CommandLine &commandLine);
