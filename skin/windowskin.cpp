// Applies a game's own look from the "gui" group of its configuration.
#include "window/mainwindow.h"

void MainWindow::initUI() {}
