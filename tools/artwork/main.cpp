// Draws the launcher's built-in images and the sample skin, reproducibly:
//   velto-artwork <built-in image directory> <sample skin directory>
#include "painting.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QTextStream err(stderr);
    if (args.size() != 3) {
        err << "usage: velto-artwork <built-in image directory> <sample skin directory>\n";
        return 2;
    }
    if (!artwork::drawBuiltinImages(args.at(1)) || !artwork::drawSampleSkin(args.at(2))) {
        err << "velto-artwork: could not write the images\n";
        return 1;
    }
    return 0;
}
