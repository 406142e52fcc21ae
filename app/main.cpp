#include "app/platform.h"
#include "window/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    platformInitialize();

    MainWindow window(&application, nullptr);
    window.show();
    return application.exec();
}
