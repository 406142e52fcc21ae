/*
 * Puts generated images and the sample skin where getAsset resolves names, and turns widgets into
 * images that tests can compare pixel by pixel.
 */
#include "skinfixture.h"

#include "app/launchercontext.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QWidget>

namespace skintest {

void writeImage(const QString &name, int w, int h, const QColor &colour)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    // Names may contain a directory, as in "ads/b.png", and saving does not create it.
    QDir().mkpath(QFileInfo(getAsset(name)).absolutePath());
    image.save(getAsset(name), "PNG");
}

void seeThrough(QWidget *widget)
{
    widget->setAttribute(Qt::WA_TranslucentBackground);
}

QImage grabImage(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QString sampleConfigDir()
{
    return qEnvironmentVariable("VELTO_SOURCE_DIR") + QStringLiteral("/demo/game_config");
}

QByteArray sampleConfig()
{
    QFile file(sampleConfigDir() + QStringLiteral("/game.cfg"));
    // A file that cannot be opened yields an empty array, just as an empty file does.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void copySampleSkin()
{
    const QString from = sampleConfigDir();
    QDirIterator it(from, {QStringLiteral("*.png")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = getAsset(QDir(from).relativeFilePath(source));
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy does not overwrite, so an image already written under this name has to go
        // first.
        QFile::remove(target);
        QFile::copy(source, target);
    }
}

} // namespace skintest
