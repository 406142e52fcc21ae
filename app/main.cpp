#include "app/platform.h"
#include "app/quitsignals.h"
#include "window/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    platformInitialize();

    // Outlives the window, so a signal during its teardown is still taken
    // in order; a second one ends the process at once.
    QuitOnSignals quitOnSignals;
    MainWindow window(&application, nullptr);
    window.show();
    return application.exec();
}
