// The images compiled into the launcher: the three window buttons, the
// attention sign of the settings dialog and the logo of the unskinned window.
#include "painting.h"

#include <QLinearGradient>
#include <QRadialGradient>

#include <cmath>

namespace artwork {

namespace {

// Button icons are 32 x 33: a 29 px disc centred in the top 32 x 32 square,
// the extra row holds the soft shadow below it.
constexpr QPointF iconCentre(16, 16);
constexpr qreal iconRadius = 14.5;

void drawIconDisc(QPainter &p, const QColor &top, const QColor &bottom)
{
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(0, 0, 0, 60));
    p.drawEllipse(iconCentre + QPointF(0, 1.2), iconRadius + 0.4, iconRadius + 0.4);

    QLinearGradient fill(0, iconCentre.y() - iconRadius, 0, iconCentre.y() + iconRadius);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.setBrush(fill);
    p.drawEllipse(iconCentre, iconRadius, iconRadius);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(255, 255, 255, 50), 1));
    p.drawEllipse(iconCentre, iconRadius - 0.5, iconRadius - 0.5);
}

QPen glyphPen(qreal width)
{
    return QPen(rgba(245, 247, 250), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

bool drawClose(const QString &path)
{
    Canvas canvas(32, 33);
    QPainter &p = canvas.painter();
    drawIconDisc(p, rgba(70, 78, 96), rgba(40, 45, 58));
    p.setPen(glyphPen(2.6));
    const qreal arm = 5.2;
    p.drawLine(iconCentre + QPointF(-arm, -arm), iconCentre + QPointF(arm, arm));
    p.drawLine(iconCentre + QPointF(arm, -arm), iconCentre + QPointF(-arm, arm));
    return canvas.save(path);
}

bool drawSettings(const QString &path)
{
    Canvas canvas(32, 33);
    QPainter &p = canvas.painter();
    drawIconDisc(p, rgba(70, 78, 96), rgba(40, 45, 58));
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(245, 247, 250));
    p.drawPath(gearPath(iconCentre, 8.6, 6.2, 2.6, 8));
    return canvas.save(path);
}

bool drawPlay(const QString &path)
{
    Canvas canvas(32, 33);
    QPainter &p = canvas.painter();
    drawIconDisc(p, rgba(72, 209, 128), rgba(30, 150, 88));
    // Centred on its centroid, not its bounding box, so it looks centred.
    QPainterPath triangle;
    triangle.moveTo(12.6, 10.0);
    triangle.lineTo(22.4, 16.0);
    triangle.lineTo(12.6, 22.0);
    triangle.closeSubpath();
    p.setPen(QPen(rgba(255, 255, 255), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(rgba(255, 255, 255));
    p.drawPath(triangle);
    return canvas.save(path);
}

bool drawAttention(const QString &path)
{
    Canvas canvas(40, 40);
    QPainter &p = canvas.painter();
    QPainterPath sign;
    sign.moveTo(20, 5.5);
    sign.lineTo(36, 33.5);
    sign.lineTo(4, 33.5);
    sign.closeSubpath();

    // A thick round-joined outline in the fill colour rounds the corners.
    p.setPen(QPen(rgba(0, 0, 0, 55), 6.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(rgba(0, 0, 0, 55));
    p.drawPath(sign.translated(0, 1.2));
    QLinearGradient fill(0, 3, 0, 37);
    fill.setColorAt(0, rgba(255, 200, 64));
    fill.setColorAt(1, rgba(240, 140, 0));
    p.setPen(QPen(QBrush(fill), 5.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(sign);

    p.setPen(QPen(rgba(45, 32, 0), 3.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(20, 15), QPointF(20, 24.5));
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(45, 32, 0));
    p.drawEllipse(QPointF(20, 30), 2.2, 2.2);
    return canvas.save(path);
}

// The unskinned window is this image: a light card, so that the status
// label's default dark text stays legible over its lower half.
bool drawLogo(const QString &path)
{
    Canvas canvas(350, 350);
    QPainter &p = canvas.painter();
    const QRectF card(0.5, 0.5, 349, 349);

    QLinearGradient fill(0, 0, 0, 350);
    fill.setColorAt(0, rgba(250, 251, 253));
    fill.setColorAt(1, rgba(226, 232, 242));
    p.setPen(QPen(rgba(30, 40, 60, 60), 1));
    p.setBrush(fill);
    p.drawPath(roundedRect(card, 26));

    // Faint rays behind the emblem.
    p.save();
    p.setClipPath(roundedRect(card.adjusted(1, 1, -1, -1), 25));
    QRadialGradient glow(175, 104, 150);
    glow.setColorAt(0, rgba(58, 140, 217, 46));
    glow.setColorAt(1, rgba(58, 140, 217, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(175, 104), 150, 150);
    p.restore();

    drawEmblem(p, QPointF(175, 100), 62);
    drawWord(p, QStringLiteral("VELTO"), QPointF(175, 188), 30, 5.5, 9, rgba(38, 48, 65));

    p.setPen(QPen(rgba(38, 48, 65, 40), 1));
    p.drawLine(QPointF(95, 212.5), QPointF(255, 212.5));
    return canvas.save(path);
}

} // namespace

bool drawBuiltinImages(const QString &dir)
{
    return drawClose(dir + QStringLiteral("/close.png")) &&
           drawSettings(dir + QStringLiteral("/settings.png")) &&
           drawPlay(dir + QStringLiteral("/play.png")) &&
           drawAttention(dir + QStringLiteral("/attention.png")) &&
           drawLogo(dir + QStringLiteral("/velto.png"));
}

} // namespace artwork
