// The sample skin shipped with the demo game: an 800 x 480 dark window with
// a rounded opening for the advertisements, a bevelled progress bar and a
// large Play button. It carries no logo and no words, so a studio that starts
// from it ships its own brand, and the launcher writes the Play button's word
// in the player's language. The geometry here and in
// demo/game_config/game.cfg must agree; docs/skinning.md walks through it.
#include "painting.h"

#include <QLinearGradient>
#include <QRadialGradient>

#include <cmath>
#include <functional>

namespace artwork {

namespace {

constexpr int windowW = 800;
constexpr int windowH = 480;
// The transparent opening in the frame, and the advertisement images that
// show through it: 4 px larger on every side, so the frame covers their edges.
const QRectF opening(24, 60, 752, 296);
// Must match the curve cut out at the end of drawFrame; the bezel radii are derived from it.
constexpr qreal openingRadius = 10;
constexpr int adW = 760;
constexpr int adH = 304;
// The bar inside the 568 x 44 progress widget.
constexpr int barW = 548;
constexpr int barH = 24;

// Paints the window as one solid card and cuts the opening out last, so that whatever the fill and
// the bezel left inside it disappears.
bool drawFrame(const QString &path)
{
    Canvas canvas(windowW, windowH);
    QPainter &p = canvas.painter();
    // Half a pixel of inset puts the 1 px outline exactly on the outermost pixels instead of
    // smearing it over two rows.
    const QRectF body(0.5, 0.5, windowW - 1, windowH - 1);

    QLinearGradient fill(0, 0, 0, windowH);
    fill.setColorAt(0, rgba(38, 46, 62));
    fill.setColorAt(0.15, rgba(30, 36, 50));
    fill.setColorAt(1, rgba(18, 21, 30));
    p.setPen(QPen(rgba(0, 0, 0, 160), 1));
    p.setBrush(fill);
    p.drawPath(roundedRect(body, 18));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(255, 255, 255, 34), 1));
    p.drawPath(roundedRect(body.adjusted(1, 1, -1, -1), 17));

    // Bezel round the opening: a dark groove and a faint lit edge below it.
    p.setPen(QPen(rgba(255, 255, 255, 30), 1));
    // The radius grows by the same amount as the rectangle, which keeps the curves concentric.
    // This line covers the pixels from 2 to 3 outside the opening.
    p.drawPath(roundedRect(opening.adjusted(-2.5, -2.5, 2.5, 2.5), openingRadius + 2.5));
    // The 3 px pen reaches from 2 px outside the opening to 1 px inside; the inner pixel is
    // cleared below, so 2 px of groove remain.
    p.setPen(QPen(rgba(0, 0, 0, 150), 3));
    p.drawPath(roundedRect(opening.adjusted(-0.5, -0.5, 0.5, 0.5), openingRadius + 0.5));

    // Footer: a slightly raised panel behind the status text and the bar.
    QLinearGradient panel(0, 364, 0, 460);
    panel.setColorAt(0, rgba(255, 255, 255, 10));
    panel.setColorAt(1, rgba(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(panel);
    p.drawPath(roundedRect(QRectF(16, 364, 768, 100), 12));

    // Clear mode erases to transparent whatever the brush colour, but a brush must be set for the
    // shape to be filled at all. The pen is still off, so the hole keeps its exact size. Shapes
    // drawn after this line would erase as well, so it has to stay last.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setBrush(Qt::black);
    p.drawPath(roundedRect(opening, openingRadius));
    return canvas.save(path);
}

// A closed path from the bottom-left corner along y = f(x) to the
// bottom-right corner: the outline of a hill or mountain range.
QPainterPath skyline(int width, int height, const std::function<qreal(qreal)> &f)
{
    // The curve is sampled every 4 px. A width divisible by 4, such as 760, gets its last sample
    // exactly on the right edge; another width would end in a slope down to the corner. Since y
    // grows downwards, a smaller f(x) means higher ground.
    QPainterPath path;
    path.moveTo(0, height);
    for (int x = 0; x <= width; x += 4)
        path.lineTo(x, f(x));
    path.lineTo(width, height);
    path.closeSubpath();
    return path;
}

// Jagged ridge: random peaks joined by straight slopes.
QPainterPath ridge(Random &random, qreal base, qreal spread, qreal step)
{
    // The outline starts 20 px left of the picture and ends at least 20 px right of it, so its
    // steep sides stay out of sight. Peaks rise at most spread above base. The number of peaks
    // depends on the random steps, and with it how much of the sequence is used up before the
    // caller draws on it again.
    QPainterPath path;
    path.moveTo(0, adH);
    qreal x = -20;
    path.lineTo(x, base);
    while (x < adW + 20) {
        x += random.range(step * 0.5, step * 1.3);
        path.lineTo(x, base - random.range(0, spread));
    }
    path.lineTo(adW + 20, adH);
    path.closeSubpath();
    return path;
}

bool drawDawn(const QString &path)
{
    Canvas canvas(adW, adH);
    QPainter &p = canvas.painter();
    QLinearGradient sky(0, 0, 0, adH);
    sky.setColorAt(0, rgba(43, 29, 84));
    sky.setColorAt(0.45, rgba(196, 72, 120));
    sky.setColorAt(0.8, rgba(255, 170, 100));
    sky.setColorAt(1, rgba(255, 214, 140));
    p.fillRect(QRect(0, 0, adW, adH), sky);

    const QPointF sun(520, 150);
    QRadialGradient glow(sun, 200);
    // The glow fades to alpha 0 exactly at the radius of the circle that carries it, so no rim
    // shows against the sky.
    glow.setColorAt(0, rgba(255, 236, 170, 200));
    glow.setColorAt(0.25, rgba(255, 200, 120, 90));
    glow.setColorAt(1, rgba(255, 160, 100, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(sun, 200, 200);
    p.setBrush(rgba(255, 240, 196));
    p.drawEllipse(sun, 46, 46);

    // One sequence feeds the ridges and then the birds, so a change to the ridges also moves the
    // birds.
    Random random(7);
    const QColor layers[] = {rgba(150, 62, 112), rgba(104, 40, 96), rgba(62, 24, 72),
                             rgba(30, 14, 44)};
    // Painted from back to front: each layer is darker, lower, flatter and more finely jagged than
    // the one behind it. The base runs from 214 to 286, the spread from 64 to 34 and the step from
    // 70 to 46.
    for (int i = 0; i < 4; ++i) {
        p.setBrush(layers[i]);
        p.drawPath(ridge(random, 214 + i * 24, 64 - i * 10, 70 - i * 8));
    }

    // A few birds over the sun.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(40, 20, 50, 200), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (int i = 0; i < 5; ++i) {
        const QPointF at(440 + random.range(0, 160), 90 + random.range(0, 60));
        // This is the reach of one wing, so a bird is 10 to 18 px wide. The wings are two curves
        // that meet at the body, with tips raised by 0.35 of the reach and control points higher
        // still, which arches them.
        const qreal span = random.range(5, 9);
        QPainterPath bird;
        bird.moveTo(at + QPointF(-span, -span * 0.35));
        bird.quadTo(at + QPointF(-span * 0.4, -span * 0.6), at);
        bird.quadTo(at + QPointF(span * 0.4, -span * 0.6), at + QPointF(span, -span * 0.35));
        p.drawPath(bird);
    }
    return canvas.save(path);
}

bool drawNightSea(const QString &path)
{
    Canvas canvas(adW, adH);
    QPainter &p = canvas.painter();
    // The lambda for the shore reads this without capturing it, which works because it is a const
    // int with a constant value; as a qreal it would need a capture.
    const int horizon = 196;
    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0, rgba(8, 16, 42));
    sky.setColorAt(1, rgba(36, 66, 120));
    p.fillRect(QRect(0, 0, adW, horizon), sky);

    Random random(42);
    p.setPen(Qt::NoPen);
    // The stars come before the halo and the moon so that both lie over them, and they end 20 px
    // above the horizon.
    for (int i = 0; i < 140; ++i) {
        const QPointF at(random.range(0, adW), random.range(0, horizon - 20));
        const qreal r = random.range(0.5, 1.6);
        p.setBrush(rgba(255, 255, 240, int(random.range(90, 255))));
        p.drawEllipse(at, r, r);
    }

    const QPointF moon(170, 80);
    QRadialGradient halo(moon, 110);
    halo.setColorAt(0, rgba(220, 230, 255, 90));
    halo.setColorAt(1, rgba(220, 230, 255, 0));
    p.setBrush(halo);
    p.drawEllipse(moon, 110, 110);
    // The crescent is a real cut-out, not a dark disc painted on top, so sky, stars and halo show
    // through the bite. The smaller circle is moved up and to the right, leaving the thick side at
    // the lower left.
    QPainterPath disc;
    disc.addEllipse(moon, 34, 34);
    QPainterPath bite;
    bite.addEllipse(moon + QPointF(14, -8), 30, 30);
    p.setBrush(rgba(246, 242, 222));
    p.drawPath(disc.subtracted(bite));

    QLinearGradient sea(0, horizon, 0, adH);
    sea.setColorAt(0, rgba(22, 50, 96));
    sea.setColorAt(1, rgba(6, 16, 34));
    p.fillRect(QRect(0, horizon, adW, adH - horizon), sea);

    // Moonlight on the water: short strokes that thin out towards the shore.
    for (int row = 0; row < 22; ++row) {
        // Rows are 5 px apart and grow wider and fainter towards the viewer: row 0 is 20 px wide
        // with alpha 150, row 20 is 148 px wide with alpha 50. The alpha would reach 0 at row 30
        // and turn negative, an invalid colour, from row 31 on.
        const qreal y = horizon + 4 + row * 5;
        const qreal half = 10 + row * 3.2;
        const qreal centre = moon.x() + random.range(-6, 6);
        p.setPen(QPen(rgba(240, 236, 210, 150 - row * 5), 1.4, Qt::SolidLine, Qt::RoundCap));
        // Dashes of 4 to 14 px alternate with gaps of 3 to 9 px, and the last dash is cut off at
        // the edge of the band. Both lower limits are above zero, so the loop always moves on.
        qreal x = centre - half;
        while (x < centre + half) {
            const qreal length = random.range(4, 14);
            p.drawLine(QPointF(x, y), QPointF(std::min(x + length, centre + half), y));
            x += length + random.range(3, 9);
        }
    }

    // Far shore with a lighthouse, and a sailing boat.
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(10, 20, 40));
    // Left of 430 the curve equals the base line, so the shape has no height there and the land
    // begins as a steep bank. The base lies 2 px below the horizon to overlap the water. Under the
    // lighthouse the formula gives about 178, where the foot of the tower stands, so the two have
    // to change together.
    p.drawPath(skyline(adW, horizon + 2, [](qreal x) {
        return x < 430 ? horizon + 2.0
                       : horizon - 14 - 10 * std::sin((x - 430) / 60.0) - (x - 430) * 0.05;
    }));
    p.drawRect(QRectF(690, horizon - 58, 9, 40));
    p.setBrush(rgba(255, 220, 130));
    p.drawEllipse(QPointF(694.5, horizon - 62), 5, 5);
    // The gradient runs from right to left like the beam, which leaves the lamp at a point and has
    // faded out where it is 36 px high, at x 560.
    QLinearGradient beam(694, 0, 560, 0);
    beam.setColorAt(0, rgba(255, 220, 130, 90));
    beam.setColorAt(1, rgba(255, 220, 130, 0));
    p.setBrush(beam);
    p.drawPolygon(QPolygonF(
        {QPointF(694, horizon - 62), QPointF(560, horizon - 82), QPointF(560, horizon - 46)}));

    // The boat uses fixed coordinates and comes after the shore, because its sails reach above the
    // horizon and overlap the land.
    p.setBrush(rgba(6, 12, 26));
    p.drawPolygon(
        QPolygonF({QPointF(486, 236), QPointF(560, 236), QPointF(548, 248), QPointF(496, 248)}));
    p.drawPolygon(QPolygonF({QPointF(520, 150), QPointF(520, 232), QPointF(556, 232)}));
    p.drawPolygon(QPolygonF({QPointF(516, 162), QPointF(516, 232), QPointF(490, 232)}));
    return canvas.save(path);
}

// Paints from the sky forwards, each layer covering the foot of the one behind. Clouds, mountains
// and trees share one random sequence, so a change to an earlier one alters those that follow.
bool drawValley(const QString &path)
{
    Canvas canvas(adW, adH);
    QPainter &p = canvas.painter();
    QLinearGradient sky(0, 0, 0, adH);
    sky.setColorAt(0, rgba(92, 170, 240));
    sky.setColorAt(0.7, rgba(200, 232, 255));
    p.fillRect(QRect(0, 0, adW, adH), sky);

    Random random(2024);
    p.setPen(Qt::NoPen);
    for (int c = 0; c < 4; ++c) {
        const QPointF at(80 + c * 180 + random.range(-30, 30), 50 + random.range(0, 40));
        p.setBrush(rgba(255, 255, 255, 230));
        // Six puffs sit 14 px apart, from 35 px left of the cloud's centre to 35 px right of it;
        // odd ones hang 6 px lower, which makes the outline uneven.
        for (int puff = 0; puff < 6; ++puff) {
            const qreal r = random.range(14, 26);
            p.drawEllipse(at + QPointF(puff * 14 - 35, -random.range(0, 14) + (puff % 2) * 6), r,
                          r * 0.8);
        }
    }

    // Distant mountains, then the hill with the castle, then the meadows.
    p.setBrush(rgba(140, 170, 200));
    p.drawPath(ridge(random, 160, 60, 60));
    p.setBrush(rgba(96, 168, 80));
    // The cosine peaks at x 560, where the crest is at y 172 - 28 = 144. The castle is centred on
    // that point.
    p.drawPath(skyline(adW, adH, [](qreal x) { return 172 - 28 * std::cos((x - 560) / 110.0); }));

    // Castle on the hill's crest.
    p.setBrush(rgba(58, 68, 92));
    // Walls and towers reach 6 px below this line, to y 152, because the hill has already dropped
    // to about 147 at the outer towers; ending them higher would leave them floating.
    const qreal baseY = 146;
    p.drawRect(QRectF(520, baseY - 34, 84, 40));
    // Left edge, height and width of each tower. A roof adds 22 px and overhangs by 3 px on both
    // sides, so the middle tower's tip is at baseY - 98, where the flagpole starts.
    const qreal towers[][3] = {{508, 60, 20}, {548, 76, 24}, {594, 56, 20}};
    for (const auto &tower : towers) {
        p.drawRect(QRectF(tower[0], baseY - tower[1], tower[2], tower[1] + 6));
        p.drawPolygon(QPolygonF({QPointF(tower[0] - 3, baseY - tower[1]),
                                 QPointF(tower[0] + tower[2] / 2, baseY - tower[1] - 22),
                                 QPointF(tower[0] + tower[2] + 3, baseY - tower[1])}));
    }
    for (int m = 0; m < 6; ++m)
        p.drawRect(QRectF(522 + m * 14, baseY - 42, 8, 9));
    p.setBrush(rgba(255, 214, 102));
    p.drawRect(QRectF(557, baseY - 52, 6, 10));
    p.drawRect(QRectF(514, baseY - 38, 6, 9));
    p.setPen(QPen(rgba(58, 68, 92), 1.5));
    p.drawLine(QPointF(560, baseY - 98), QPointF(560, baseY - 118));
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(230, 70, 60));
    p.drawPolygon(QPolygonF(
        {QPointF(560, baseY - 118), QPointF(576, baseY - 113), QPointF(560, baseY - 108)}));

    p.setBrush(rgba(70, 150, 60));
    // This meadow stays between y 200 and 244, the next one between 246 and 278, so the nearer
    // crest never rises above the farther one.
    p.drawPath(skyline(adW, adH, [](qreal x) { return 222 + 22 * std::sin(x / 90.0); }));
    p.setBrush(rgba(48, 118, 48));
    p.drawPath(skyline(adW, adH, [](qreal x) { return 262 + 16 * std::sin(x / 70.0 + 2); }));

    // A path winding down from the castle.
    QPainterPath road;
    road.moveTo(560, 150);
    // The road ends 10 px below the picture to keep its round cap out of sight.
    road.cubicTo(QPointF(470, 200), QPointF(640, 230), QPointF(380, adH + 10));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(226, 204, 150), 7, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(road);

    // Trees scattered over the meadow.
    p.setPen(Qt::NoPen);
    for (int t = 0; t < 14; ++t) {
        // The trees stay left of x 350 with their crowns, clear of the road, which does not come
        // further left than about 376.
        const QPointF at(random.range(20, 340), random.range(236, 290));
        const qreal size = random.range(10, 18);
        p.setBrush(rgba(90, 60, 40));
        p.drawRect(QRectF(at.x() - 1.5, at.y(), 3, size * 0.5));
        p.setBrush(rgba(34, 96, 44));
        p.drawEllipse(at, size * 0.55, size * 0.75);
    }
    return canvas.save(path);
}

bool drawProgressBack(const QString &path)
{
    Canvas canvas(barW, barH);
    QPainter &p = canvas.painter();
    QLinearGradient fill(0, 0, 0, barH);
    fill.setColorAt(0, rgba(6, 8, 12));
    fill.setColorAt(1, rgba(26, 31, 42));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // A radius of half the height turns the ends into half circles.
    p.drawPath(roundedRect(QRectF(0, 0, barW, barH), barH / 2.0));
    return canvas.save(path);
}

bool drawProgressFront(const QString &path)
{
    Canvas canvas(barW, barH);
    QPainter &p = canvas.painter();
    // Moved by 10 px, this is exactly the hole that drawProgressFrame cuts, radius 11.5 included,
    // so the two have to change together.
    const QPainterPath shape = roundedRect(QRectF(0.5, 0.5, barW - 1, barH - 1), barH / 2.0 - 0.5);
    QLinearGradient fill(0, 0, barW, 0);
    fill.setColorAt(0, rgba(14, 150, 116));
    fill.setColorAt(1, rgba(37, 99, 235));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(shape);

    // The stripes and the gloss are drawn past the rounded ends and rely on this clip to stay
    // inside the bar.
    p.setClipPath(shape);
    // Diagonal stripes, then a gloss over the top half.
    p.setBrush(rgba(255, 255, 255, 22));
    // Each stripe is 8 px wide and shifts by barH over the height of the bar, a slant of 45
    // degrees. Starting at -barH lets the first one touch the top edge from x 0 to 8, so the left
    // end is not bare.
    for (int x = -barH; x < barW; x += 18)
        p.drawPolygon(QPolygonF({QPointF(x, barH), QPointF(x + 8, barH), QPointF(x + 8 + barH, 0),
                                 QPointF(x + barH, 0)}));
    QLinearGradient gloss(0, 0, 0, barH);
    gloss.setColorAt(0, rgba(255, 255, 255, 80));
    gloss.setColorAt(0.5, rgba(255, 255, 255, 16));
    // Two stops this close give the gloss a hard lower edge at mid-height; below it the bar
    // darkens gently.
    gloss.setColorAt(0.51, rgba(255, 255, 255, 0));
    gloss.setColorAt(1, rgba(0, 0, 0, 40));
    p.setBrush(gloss);
    p.drawRect(QRectF(0, 0, barW, barH));
    return canvas.save(path);
}

// The bezel round the bar, anchored at the progress widget's corner; its
// hole is the bar rectangle (10, 10, 548, 24) made a half pixel smaller so
// it covers the bar images' anti-aliased rims.
bool drawProgressFrame(const QString &path)
{
    Canvas canvas(568, 44);
    QPainter &p = canvas.painter();
    const QPainterPath outer = roundedRect(QRectF(2.5, 2.5, 563, 39), 19.5);
    const QPainterPath hole = roundedRect(QRectF(10.5, 10.5, barW - 1, barH - 1), 11.5);
    QLinearGradient fill(0, 2, 0, 42);
    fill.setColorAt(0, rgba(66, 76, 98));
    fill.setColorAt(1, rgba(28, 33, 45));
    p.setPen(QPen(rgba(0, 0, 0, 170), 1));
    p.setBrush(fill);
    // Subtracting the hole keeps the middle transparent so the bar shows through. The pen also
    // follows the hole and covers the outermost pixel of the bar.
    p.drawPath(outer.subtracted(hole));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(255, 255, 255, 40), 1));
    p.drawPath(roundedRect(QRectF(3.5, 3.5, 561, 37), 18.5));
    p.setPen(QPen(rgba(0, 0, 0, 130), 1));
    // This line lies just outside the hole, on the pixel next to the bar, and makes the bar look
    // sunk into the frame.
    p.drawPath(roundedRect(QRectF(9.5, 9.5, barW + 1, barH + 1), 12.5));
    return canvas.save(path);
}

bool drawPlayButton(const QString &path)
{
    Canvas canvas(164, 84);
    QPainter &p = canvas.painter();
    // The face ends at y 78.5 and its shadow, 2.5 px lower, at 81, so both fit into the 84 px
    // image.
    const QRectF face(3.5, 2.5, 157, 76);
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(0, 0, 0, 90));
    p.drawPath(roundedRect(face.translated(0, 2.5), 16));

    QLinearGradient fill(0, face.top(), 0, face.bottom());
    fill.setColorAt(0, rgba(255, 176, 82));
    fill.setColorAt(1, rgba(236, 94, 20));
    p.setPen(QPen(rgba(130, 44, 0, 200), 1));
    p.setBrush(fill);
    p.drawPath(roundedRect(face, 16));

    QLinearGradient gloss(0, face.top(), 0, face.center().y());
    gloss.setColorAt(0, rgba(255, 255, 255, 90));
    gloss.setColorAt(1, rgba(255, 255, 255, 10));
    p.setPen(Qt::NoPen);
    p.setBrush(gloss);
    // The gloss is 2 px inside the face with a radius 2 px smaller, and ends at y 40.5, the middle
    // of the face, where its gradient ends too.
    p.drawPath(roundedRect(face.adjusted(2, 2, -2, -face.height() / 2), 14));
    return canvas.save(path);
}

// Header buttons: a light glyph on a faint plate, legible on the dark frame.
void drawPlate(QPainter &p)
{
    // The pen and brush set here stay active, so a caller has to choose its own before drawing the
    // glyph.
    p.setPen(QPen(rgba(255, 255, 255, 26), 1));
    p.setBrush(rgba(255, 255, 255, 14));
    p.drawPath(roundedRect(QRectF(0.5, 0.5, 31, 31), 8));
}

bool drawHeaderClose(const QString &path)
{
    Canvas canvas(32, 32);
    QPainter &p = canvas.painter();
    drawPlate(p);
    p.setPen(QPen(rgba(214, 222, 236), 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11, 11), QPointF(21, 21));
    p.drawLine(QPointF(21, 11), QPointF(11, 21));
    return canvas.save(path);
}

bool drawHeaderSettings(const QString &path)
{
    Canvas canvas(32, 32);
    QPainter &p = canvas.painter();
    drawPlate(p);
    // Without this the plate's faint outline pen would also be drawn round the gear.
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(214, 222, 236));
    p.drawPath(gearPath(QPointF(16, 16), 9, 6.5, 2.8, 8));
    return canvas.save(path);
}

} // namespace

// Stops at the first image that cannot be written and leaves the earlier ones in place. Each scene
// that uses random numbers seeds its own sequence, so the order of the calls does not affect the
// pixels.
bool drawSampleSkin(const QString &dir)
{
    return drawFrame(dir + QStringLiteral("/frame.png")) &&
           drawDawn(dir + QStringLiteral("/ad_dawn.png")) &&
           drawNightSea(dir + QStringLiteral("/ad_harbour.png")) &&
           drawValley(dir + QStringLiteral("/ad_valley.png")) &&
           drawProgressBack(dir + QStringLiteral("/progress_back.png")) &&
           drawProgressFront(dir + QStringLiteral("/progress_front.png")) &&
           drawProgressFrame(dir + QStringLiteral("/progress_frame.png")) &&
           drawPlayButton(dir + QStringLiteral("/play.png")) &&
           drawHeaderClose(dir + QStringLiteral("/close.png")) &&
           drawHeaderSettings(dir + QStringLiteral("/settings.png"));
}

} // namespace artwork
