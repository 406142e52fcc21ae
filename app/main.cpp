#include "app/commandline.h"
#include "app/desktopentry.h"
#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logfile.h"
#include "app/platform.h"
#include "app/quitsignals.h"
#include "app/relaunch.h"
#include "sync/networkwatchdog.h"
#include "window/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Answered before the application object exists: --help and --version
    // must work without a display, and touch no lock and no network.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = parseCommandLine(arguments);
    const int answered = answerCommandLine(commandLine);
    if (answered >= 0)
        return answered;
    if (commandLine.action != CommandLine::Action::Run) {
        // No window and no display: a player's shell or an uninstaller runs these.
        QCoreApplication application(argc, argv);
        return answerDesktopEntryCommand(commandLine.action ==
                                         CommandLine::Action::InstallDesktopEntry);
    }

    // Before the application object takes its own options out of argv: a
    // launcher started again gets them too.
    relaunch::keepCommandLine(argc, argv);
    NetworkWatchdog::installHandler(&relaunch::onNetworkFrozen);
    logfile::install();
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(identity::desktopFileId());
    const std::unique_ptr<LauncherContext> context = platformInitialize();
    context->logFile = logfile::defaultPath(QCoreApplication::organizationName(),
                                            QCoreApplication::applicationName());
    logfile::open(context->logFile);
    keepDesktopEntry(*context);

    // Outlives the window, so a signal during its teardown is still taken
    // in order; a second one ends the process at once.
    QuitOnSignals quitOnSignals;
    MainWindow window(*context, &application, nullptr);
    window.show();
    return application.exec();
}
