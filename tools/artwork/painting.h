// Drawing helpers shared by the artwork: a canvas that saves itself as PNG,
// a small stroke alphabet for the few words the images spell, and a
// deterministic random sequence so every run draws the same pixels.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace artwork {

// A transparent premultiplied image with an anti-aliasing painter on it.
class Canvas
{
public:
    Canvas(int width, int height);
    QPainter &painter() { return p; }
    // Ends painting and writes a straight-alpha PNG; false when it cannot.
    bool save(const QString &path);

private:
    QImage image;
    QPainter p;
};

// Same sequence on every machine, unlike the library's generators, whose
// algorithm is not promised to stay the same.
class Random
{
public:
    explicit Random(quint32 seed)
        : state(seed)
    {
    }
    double next(); // in [0, 1)
    double range(double low, double high) { return low + (high - low) * next(); }

private:
    quint32 state;
};

// Capital letters drawn as strokes in a box of the given height. Supports
// A E L O P T V Y and space, which is all the artwork writes.
QPainterPath wordPath(const QString &word, qreal height, qreal tracking);
qreal wordWidth(const QString &word, qreal height, qreal tracking);
// Strokes the word so that its box is centred on the given point.
void drawWord(QPainter &p, const QString &word, QPointF centre, qreal height, qreal stroke,
              qreal tracking, const QColor &colour);

QPainterPath roundedRect(const QRectF &rect, qreal radius);
QColor rgba(int r, int g, int b, int a = 255);

// A cog wheel with a round hole, for the settings buttons.
QPainterPath gearPath(QPointF centre, qreal outer, qreal inner, qreal hole, int teeth);

// The launcher's emblem: a disc with a white chevron, centred on the point.
void drawEmblem(QPainter &p, QPointF centre, qreal radius);

// Writes the five built-in images into the directory.
bool drawBuiltinImages(const QString &dir);
// Writes the sample skin's images into the directory.
bool drawSampleSkin(const QString &dir);

} // namespace artwork
