// Draws the demo game's scenery: dusk landscapes with stars and layered hills.
// The pictures carry a fine grain, which keeps them from compressing away, so
// the demo has a download the player can watch.
//   velto-demo-assets <dir> [megabytes]
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTextStream>

#include <cmath>

namespace {

constexpr int kWidth = 1600;
constexpr int kHeight = 1000;

// A hill line: a few sine waves whose phases differ per layer and picture.
qreal ridge(qreal x, int layer)
{
    // The amplitudes 1, 1/2, ... 1/5 add up to about 2.28, so the result stays within that on
    // either side of 0.
    qreal y = 0;
    for (int octave = 1; octave <= 5; ++octave)
        y +=
            std::sin(x * 0.002 * octave * (1 + layer * 0.37) + octave * 1.7 + layer * 2.1) / octave;
    return y;
}

// Paints back to front: sky, stars, hills, then the grain over everything.
QImage scenery(int index)
{
    // Seeded from the index alone, so a picture has the same random values on every run. Adding or
    // reordering calls to random changes all that follow.
    QRandomGenerator random(quint32(7919 * (index + 1)));
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    const int hue = (200 + index * 47) % 360;
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor::fromHsv(hue, 160, 60));
    sky.setColorAt(0.6, QColor::fromHsv((hue + 40) % 360, 120, 150));
    sky.setColorAt(1, QColor::fromHsv((hue + 70) % 360, 110, 210));
    painter.fillRect(image.rect(), sky);

    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor(255, 255, 240, 80 + random.bounded(170)));
        // Radii from 0.6 to 1.9 pixels.
        const qreal r = 0.6 + random.bounded(14) / 10.0;
        painter.drawEllipse(QPointF(random.bounded(kWidth), random.bounded(kHeight / 2)), r, r);
    }

    for (int layer = 0; layer < 4; ++layer) {
        QPainterPath hills;
        // Each layer starts lower, at 550, 660, 770 and 880 pixels, and is darker than the one it
        // partly covers.
        const qreal base = kHeight * (0.55 + layer * 0.11);
        hills.moveTo(0, kHeight);
        // 1600 is a multiple of 8, so the last point lies on the right edge. Raising or lowering
        // the step must keep that.
        for (int x = 0; x <= kWidth; x += 8)
            hills.lineTo(x, base - 70 * ridge(x + index * 300, layer + index));
        hills.lineTo(kWidth, kHeight);
        hills.closeSubpath();
        painter.setBrush(QColor::fromHsv((hue + 180) % 360, 90, 110 - layer * 25));
        painter.drawPath(hills);
    }
    // Painting has to end before the pixels are written directly.
    painter.end();

    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            // From -10 to 10, the same for all three channels, so it changes brightness more than
            // hue; qBound keeps the sums within a byte.
            const int grain = int(random.bounded(21)) - 10;
            const QRgb p = line[x];
            line[x] = qRgb(qBound(0, qRed(p) + grain, 255), qBound(0, qGreen(p) + grain, 255),
                           qBound(0, qBlue(p) + grain, 255));
        }
    }
    return image;
}

} // namespace

// Returns 2 for bad arguments and 1 when a directory or picture cannot be written.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    QTextStream err(stderr);
    if (arguments.size() < 2 || arguments.size() > 3) {
        err << "usage: velto-demo-assets <dir> [megabytes]\n";
        return 2;
    }
    bool ok = true;
    const qint64 wanted =
        (arguments.size() == 3 ? arguments.at(2).toLongLong(&ok) : 24) * 1024 * 1024;
    // Only a given size can fail here, as the default of 24 passes, so arguments.at(2) exists.
    if (!ok || wanted <= 0) {
        err << "velto-demo-assets: bad size \"" << arguments.at(2) << "\"\n";
        return 2;
    }
    QDir dir(arguments.at(1));
    if (!dir.mkpath(QStringLiteral("."))) {
        err << "velto-demo-assets: unable to create \"" << arguments.at(1) << "\"\n";
        return 1;
    }
    qint64 total = 0;
    // Counts the bytes of the saved PNG files, so the number of pictures depends on how well they
    // compress. The last one may go past the wanted size.
    for (int index = 0; total < wanted; ++index) {
        // Numbered from 1 with at least two digits: scenery-01.png.
        const QString path =
            dir.filePath(QStringLiteral("scenery-%1.png").arg(index + 1, 2, 10, QLatin1Char('0')));
        if (!scenery(index).save(path, "PNG")) {
            err << "velto-demo-assets: unable to write \"" << path << "\"\n";
            return 1;
        }
        total += QFileInfo(path).size();
    }
    return 0;
}
