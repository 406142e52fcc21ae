/*
 * Gives the artwork a canvas, a repeatable random sequence and vector shapes to draw with. A
 * Canvas opens its painter in the constructor and closes it in save, so drawing has to happen
 * between the two. For words, addLetter appends strokes to a path, wordPath moves along from
 * letter to letter, and drawWord centres and strokes the result. The path and its measured width
 * agree because both take their advances from letterWidth.
 */
#include "painting.h"

#include <QDir>
#include <QFileInfo>
#include <QLinearGradient>
#include <QRadialGradient>

#include <cmath>

namespace artwork {

Canvas::Canvas(int width, int height)
    : image(width, height, QImage::Format_ARGB32_Premultiplied)
{
    // A new QImage holds uninitialised pixels, so they have to be cleared before the first shape
    // is blended onto them.
    image.fill(Qt::transparent);
    p.begin(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

bool Canvas::save(const QString &path)
{
    // The painter has to let go of the image before the pixels are converted. It stays inactive
    // afterwards, so drawing after save has no effect.
    p.end();
    // A directory that cannot be created shows up as a failed save below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Straight alpha is what every image viewer and the launcher expect;
    // no text chunks, so the bytes depend only on the pixels.
    return image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG");
}

double Random::next()
{
    // Numerical Recipes' 32-bit linear congruential generator.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so the lowest 8 are dropped; the other 24,
    // divided by 2^24, stay below 1. Seed 0 steps to 1013904223, which gives 3960563 / 16777216,
    // about 0.236.
    return (state >> 8) / double(1u << 24);
}

QColor rgba(int r, int g, int b, int a)
{
    return QColor(r, g, b, a);
}

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

namespace {

// Advance width of each letter, as a fraction of the letter height.
qreal letterWidth(QChar c)
{
    switch (c.unicode()) {
    case 'A':
        return 0.78;
    case 'E':
        return 0.56;
    case 'L':
        return 0.52;
    case 'O':
        return 0.92;
    case 'P':
        return 0.6;
    case 'T':
        return 0.66;
    case 'V':
        return 0.78;
    case 'Y':
        return 0.74;
    // The space ends up here, as does a letter without strokes of its own: it leaves a gap but
    // draws nothing.
    default:
        return 0.4;
    }
}

// Appends the letter's strokes in a box from x to x + w, with y 0 at the top and h at the foot.
// The line helper starts a new subpath, which lifts the pen between strokes.
void addLetter(QPainterPath &path, QChar c, qreal x, qreal h)
{
    const qreal w = letterWidth(c) * h;
    auto line = [&](qreal x1, qreal y1, qreal x2, qreal y2) {
        path.moveTo(x + x1, y1);
        path.lineTo(x + x2, y2);
    };
    switch (c.unicode()) {
    case 'A':
        path.moveTo(x, h);
        path.lineTo(x + w / 2, 0);
        path.lineTo(x + w, h);
        line(w * 0.2, h * 0.66, w * 0.8, h * 0.66);
        break;
    case 'E':
        path.moveTo(x + w, 0);
        path.lineTo(x, 0);
        path.lineTo(x, h);
        path.lineTo(x + w, h);
        line(0, h / 2, w * 0.86, h / 2);
        break;
    case 'L':
        path.moveTo(x, 0);
        path.lineTo(x, h);
        path.lineTo(x + w, h);
        break;
    case 'O':
        path.addEllipse(QRectF(x, 0, w, h));
        break;
    case 'P': {
        // The bowl is a half circle of radius r, swept clockwise from its top at (x + w - r, 0)
        // down to y = 2r, where the last line runs back to the stem. At height 30 it closes at
        // 16.8.
        const qreal r = h * 0.28;
        path.moveTo(x, h);
        path.lineTo(x, 0);
        path.lineTo(x + w - r, 0);
        path.arcTo(QRectF(x + w - 2 * r, 0, 2 * r, 2 * r), 90, -180);
        path.lineTo(x, 2 * r);
        break;
    }
    case 'T':
        line(0, 0, w, 0);
        line(w / 2, 0, w / 2, h);
        break;
    case 'V':
        path.moveTo(x, 0);
        path.lineTo(x + w / 2, h);
        path.lineTo(x + w, 0);
        break;
    case 'Y':
        path.moveTo(x, 0);
        path.lineTo(x + w / 2, h * 0.54);
        path.lineTo(x + w, 0);
        line(w / 2, h * 0.54, w / 2, h);
        break;
    default:
        break;
    }
}

} // namespace

qreal wordWidth(const QString &word, qreal height, qreal tracking)
{
    qreal width = 0;
    // Tracking counts between letters but not after the last, or centred words would sit too far
    // left. VELTO at height 30 and tracking 9 measures 3.44 * 30 + 4 * 9 = 139.2.
    for (qsizetype i = 0; i < word.size(); ++i)
        width += letterWidth(word.at(i)) * height + (i + 1 < word.size() ? tracking : 0);
    return width;
}

QPainterPath wordPath(const QString &word, qreal height, qreal tracking)
{
    QPainterPath path;
    qreal x = 0;
    for (const QChar c : word) {
        addLetter(path, c, x, height);
        x += letterWidth(c) * height + tracking;
    }
    return path;
}

void drawWord(QPainter &p, const QString &word, QPointF centre, qreal height, qreal stroke,
              qreal tracking, const QColor &colour)
{
    // The box ignores the stroke width, so the ink reaches half a stroke beyond it.
    const QPainterPath path = wordPath(word, height, tracking)
                                  .translated(centre.x() - wordWidth(word, height, tracking) / 2,
                                              centre.y() - height / 2);
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.restore();
}

void drawEmblem(QPainter &p, QPointF centre, qreal radius)
{
    p.save();
    QLinearGradient disc(centre - QPointF(radius, radius), centre + QPointF(radius, radius));
    disc.setColorAt(0, rgba(34, 201, 180));
    disc.setColorAt(1, rgba(58, 91, 217));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(centre, radius, radius);

    // A soft highlight on the upper half gives the disc some depth.
    QRadialGradient shine(centre - QPointF(radius * 0.35, radius * 0.55), radius * 1.1);
    shine.setColorAt(0, rgba(255, 255, 255, 70));
    shine.setColorAt(1, rgba(255, 255, 255, 0));
    p.setBrush(shine);
    p.drawEllipse(centre, radius, radius);

    p.setBrush(Qt::NoBrush);
    // The ring scales with the emblem but never gets thinner than one pixel: 1.86 at radius 62,
    // and 1 below a radius of about 33.
    p.setPen(QPen(rgba(255, 255, 255, 60), std::max<qreal>(1, radius * 0.03)));
    p.drawEllipse(centre, radius * 0.86, radius * 0.86);

    // The chevron: a V whose right arm runs on past the top like a launch
    // trail, stroked white with round ends.
    QPainterPath chevron;
    chevron.moveTo(centre + QPointF(-radius * 0.42, -radius * 0.34));
    chevron.lineTo(centre + QPointF(0, radius * 0.42));
    chevron.lineTo(centre + QPointF(radius * 0.46, -radius * 0.46));
    p.setPen(QPen(rgba(255, 255, 255), radius * 0.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(255, 210, 90));
    p.drawEllipse(centre + QPointF(radius * 0.46, -radius * 0.46), radius * 0.13, radius * 0.13);
    p.restore();
}

QPainterPath gearPath(QPointF centre, qreal outer, qreal inner, qreal hole, int teeth)
{
    // Teeth alternate between the outer and the inner radius, each tooth a
    // little narrower at the tip than at its root.
    QPainterPath gear;
    // With 8 teeth a step is 45 degrees: 27 for the root of a tooth, 15.3 for its tip and 18 for
    // the gap. The quarter turn subtracted below points the first tooth straight up.
    const qreal step = 2 * M_PI / teeth;
    for (int i = 0; i < teeth; ++i) {
        const qreal a = i * step - M_PI / 2;
        const QPointF points[] = {
            centre + QPointF(std::cos(a - step * 0.30), std::sin(a - step * 0.30)) * inner,
            centre + QPointF(std::cos(a - step * 0.17), std::sin(a - step * 0.17)) * outer,
            centre + QPointF(std::cos(a + step * 0.17), std::sin(a + step * 0.17)) * outer,
            centre + QPointF(std::cos(a + step * 0.30), std::sin(a + step * 0.30)) * inner,
        };
        for (int k = 0; k < 4; ++k) {
            if (i == 0 && k == 0)
                gear.moveTo(points[k]);
            else
                gear.lineTo(points[k]);
        }
        // The gap is a straight line to the root where the next tooth begins; after the last tooth
        // this is the starting point again.
        const qreal next = a + step - step * 0.30;
        gear.lineTo(centre + QPointF(std::cos(next), std::sin(next)) * inner);
    }
    gear.closeSubpath();
    QPainterPath holePath;
    holePath.addEllipse(centre, hole, hole);
    return gear.subtracted(holePath);
}

} // namespace artwork
