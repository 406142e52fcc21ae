// Lantern Night, the demo game: catch the lanterns before they drift out of
// the sky. It reads its scenery from assets/ in the working directory, which
// the launcher sets to the game's platform folder.
#include "lanternfield.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velto-demo-game"));

    QStringList scenery;
    const QDir assets(QStringLiteral("assets"));
    const QStringList names =
        assets.entryList({QStringLiteral("scenery-*.png")}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        scenery.append(assets.filePath(name));

    LanternField field(scenery, QApplication::arguments().mid(1));
    field.setWindowTitle(QStringLiteral("Lantern Night"));
    field.resize(960, 600);
    field.show();
    return QApplication::exec();
}
