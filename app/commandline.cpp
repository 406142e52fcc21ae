/*
 * Turns the process's arguments into one action with its text, then prints that text and picks an
 * exit status. Parsing neither prints nor exits: it hands back a CommandLine value, and
 * answerCommandLine() does the writing. The checks run in a fixed order, parse errors first, then
 * help, version, stray arguments and the desktop entry options, and the first match decides. Qt's
 * own options are declared here too, since this runs over the full command line before Qt has
 * taken them out.
 */
#include "app/commandline.h"

#include "app/identity.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

const QLatin1String kProgram("velto-launcher");

// The options QGuiApplication and QApplication take out of the command line
// themselves; the first group takes a value.
const char *const kQtOptionsWithValue[] = {"platform",      "platformpluginpath",
                                           "platformtheme", "plugin",
                                           "qmljsdebugger", "qwindowgeometry",
                                           "qwindowicon",   "qwindowtitle",
                                           "geometry",      "title",
                                           "icon",          "name",
                                           "display",       "session",
                                           "style",         "stylesheet",
                                           "visual",        "fontengine",
                                           "dialogs",       "darkmode"};
const char *const kQtFlags[] = {"reverse", "widgetcount", "nograb",
                                "dograb",  "sync",        "testability"};

QString usageLine()
{
    return QStringLiteral("Usage: %1 [--help] [--version] [Qt options]").arg(kProgram);
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's options are single-dash words; read every word as one option.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // In the long-option mode -h and -v still match their one-letter names, but -hv is read as a
    // single option named hv and refused.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption installEntry(QStringLiteral("install-desktop-entry"));
    const QCommandLineOption removeEntry(QStringLiteral("remove-desktop-entry"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(installEntry);
    parser.addOption(removeEntry);
    // Declared only so that parse() does not refuse them; nothing here reads their values. The
    // value name makes such an option take the next word: in "-platform offscreen", offscreen is
    // the value. Were platform listed as a flag, offscreen would be left over as a positional
    // argument and end in a usage error.
    for (const char *name : kQtOptionsWithValue)
        parser.addOption(
            QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("value")));
    for (const char *name : kQtFlags)
        parser.addOption(QCommandLineOption(QLatin1String(name)));

    CommandLine result;
    // parse() reports an unknown option or a missing value by returning false, where process()
    // would print and exit by itself. It is tested before help, so "--help --bogus" is a usage
    // error.
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::UsageError;
        result.text = QStringLiteral("%1: %2\n%3\n").arg(kProgram, parser.errorText(), usageLine());
        return result;
    }
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Help;
        result.text = usageLine() +
                      QStringLiteral(
                          "\n\nUpdates the game beside it and starts it.\n\n"
                          "  -h, --help     show this help and exit\n"
                          "  -v, --version  show the launcher's version and exit\n"
                          "  --install-desktop-entry  put the launcher into the desktop's menu, "
                          "as it is here, and exit\n"
                          "  --remove-desktop-entry   take it out of the menu for good and exit\n\n"
                          "Qt's own options, such as -platform and -style, are accepted.\n");
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(kProgram, identity::launcherVersion());
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Action::UsageError;
        // All three values go into one arg() call, so a %3 typed by the user is printed as it is
        // instead of being replaced by the usage line.
        result.text = QStringLiteral("%1: unexpected argument '%2'\n%3\n")
                          .arg(kProgram, parser.positionalArguments().constFirst(), usageLine());
        return result;
    }
    if (parser.isSet(installEntry) && parser.isSet(removeEntry)) {
        result.action = CommandLine::Action::UsageError;
        result.text = QStringLiteral("%1: --install-desktop-entry and --remove-desktop-entry "
                                     "exclude each other\n%2\n")
                          .arg(kProgram, usageLine());
    } else if (parser.isSet(installEntry)) {
        result.action = CommandLine::Action::InstallDesktopEntry;
    } else if (parser.isSet(removeEntry)) {
        result.action = CommandLine::Action::RemoveDesktopEntry;
    }
    // With none of the options above, the action is still the default Run and the text is empty.
    return result;
}

int answerCommandLine(const CommandLine &commandLine)
{
    const QByteArray text = commandLine.text.toLocal8Bit();
    switch (commandLine.action) {
    case CommandLine::Action::Run:
    case CommandLine::Action::InstallDesktopEntry:
    case CommandLine::Action::RemoveDesktopEntry:
        return -1;
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
        std::fputs(text.constData(), stdout);
        std::fflush(stdout);
        return 0;
    case CommandLine::Action::UsageError:
        std::fputs(text.constData(), stderr);
        return 2;
    }
    // Reached only by a value outside the enumerators, which is treated like Run.
    return -1;
}
