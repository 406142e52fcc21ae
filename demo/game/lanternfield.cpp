/*
 * Runs a 45-second catching game from one 16 ms timer: each tick() measures the time since the
 * last one, adds lanterns, moves them and asks for a repaint. The tick, the mouse handler and
 * paintEvent() share the lantern list, whose order is also the drawing order. newRound() resets
 * the counts and the start time, and roundOver then decides whether lanterns spawn, clicks count
 * and Space restarts. The clock has to run before the first round, because both stored times are
 * readings of it.
 */
#include "lanternfield.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QtMath>

namespace {
constexpr int kRoundSeconds = 45;
constexpr qreal kLanternsPerSecond = 1.4;
} // namespace

LanternField::LanternField(const QStringList &sceneryFiles, const QStringList &arguments,
                           QWidget *parent)
    : QWidget(parent)
    , scenery(sceneryFiles)
    , startedWith(arguments.isEmpty() ? QStringLiteral("no arguments")
                                      : arguments.join(QLatin1Char(' ')))
{
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(640, 400);
    connect(&frameTimer, &QTimer::timeout, this, &LanternField::tick);
    frameTimer.start(16);
    clock.start();
    newRound();
}

void LanternField::loadScenery()
{
    background = QImage();
    if (scenery.isEmpty())
        return;
    // The index starts at -1, so three pictures come up as 0, 1, 2, 0 over four rounds. The modulo
    // needs the non-empty list that the return above ensures.
    sceneryIndex = (sceneryIndex + 1) % scenery.size();
    background.load(scenery.at(sceneryIndex));
}

void LanternField::newRound()
{
    loadScenery();
    lanterns.clear();
    score = 0;
    missed = 0;
    roundOver = false;
    roundStart = clock.elapsed();
    lastFrame = roundStart;
}

void LanternField::spawn()
{
    static const QColor colours[] = {QColor(255, 196, 92), QColor(255, 140, 80),
                                     QColor(255, 226, 140), QColor(250, 120, 140)};
    Lantern lantern;
    lantern.radius = 14 + random.bounded(14);
    // The centre starts one radius below the bottom edge and at least a radius from each side: at
    // width 960 and radius 20 the draw is 0 to 919, giving x from 20 to 939. qMax() keeps the
    // bound positive in a narrow field.
    lantern.position =
        QPointF(lantern.radius + random.bounded(qMax(1, width() - 2 * int(lantern.radius))),
                height() + lantern.radius);
    lantern.speed = 40 + random.bounded(70);
    lantern.phase = random.bounded(628) / 100.0;
    lantern.colour = colours[random.bounded(4)];
    lanterns.append(lantern);
}

void LanternField::tick()
{
    const qint64 now = clock.elapsed();
    const qreal dt = (now - lastFrame) / 1000.0;
    lastFrame = now;
    if (!roundOver) {
        if (now - roundStart >= kRoundSeconds * 1000)
            roundOver = true;
        // A 16 ms frame adds about 0.022, so a lantern comes roughly every 45 frames. After a
        // stall of 2 s the debt grows by 2.8, which spawns at least two at once and carries the
        // fraction on.
        spawnDebt += dt * kLanternsPerSecond;
        while (spawnDebt >= 1) {
            spawn();
            spawnDebt -= 1;
        }
    }
    // Backwards, so that removeAt() shifts only entries already visited. Lanterns go on drifting
    // after the round but no longer count as missed.
    for (qsizetype i = lanterns.size() - 1; i >= 0; --i) {
        Lantern &lantern = lanterns[i];
        lantern.position.ry() -= lantern.speed * dt;
        lantern.position.rx() += qSin(now / 700.0 + lantern.phase) * 0.4;
        if (lantern.position.y() < -lantern.radius) {
            lanterns.removeAt(i);
            if (!roundOver)
                ++missed;
        }
    }
    update();
}

void LanternField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!background.isNull()) {
        painter.drawImage(rect(), background);
    } else {
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, QColor(20, 24, 52));
        sky.setColorAt(1, QColor(90, 50, 70));
        painter.fillRect(rect(), sky);
    }

    for (const Lantern &lantern : std::as_const(lanterns)) {
        // The glow is 2.2 radii wide and reaches the halo colour at 0.45 of that, or 0.99 of the
        // radius, so the strong colour ends about at the lantern's nominal edge.
        QRadialGradient glow(lantern.position, lantern.radius * 2.2);
        QColor halo = lantern.colour;
        halo.setAlpha(110);
        glow.setColorAt(0, lantern.colour);
        glow.setColorAt(0.45, halo);
        glow.setColorAt(1, Qt::transparent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(lantern.position, lantern.radius * 2.2, lantern.radius * 2.2);
        painter.setBrush(lantern.colour.lighter(130));
        painter.drawEllipse(lantern.position, lantern.radius * 0.55, lantern.radius * 0.7);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 140));
    painter.drawRoundedRect(QRectF(12, 12, width() - 24, 40), 8, 8);
    QFont font = painter.font();
    font.setPixelSize(18);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(240, 232, 210));
    // Elapsed time is cut to whole seconds, so 44.9 s still shows 1 s left. The clock runs on
    // after the round, and qMax() holds the display at 0.
    const int left = qMax<qint64>(0, kRoundSeconds - (clock.elapsed() - roundStart) / 1000);
    painter.drawText(
        QRectF(28, 12, width() - 56, 40), Qt::AlignVCenter | Qt::AlignLeft,
        tr("Lanterns caught: %1   missed: %2   time: %3 s").arg(score).arg(missed).arg(left));
    painter.drawText(QRectF(28, 12, width() - 56, 40), Qt::AlignVCenter | Qt::AlignRight,
                     tr("Esc quits"));

    font.setPixelSize(13);
    font.setBold(false);
    painter.setFont(font);
    const QString footer =
        background.isNull() && !scenery.isEmpty()
            ? tr("The scenery pictures could not be read: is the game data complete?")
        : scenery.isEmpty()
            ? tr("No scenery found in assets/: the launcher brings it with the game data")
            : tr("Started by the launcher with: %1").arg(startedWith);
    painter.setPen(QColor(0, 0, 0, 160));
    painter.drawText(QRectF(21, height() - 33, width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     footer);
    painter.setPen(QColor(240, 232, 210));
    painter.drawText(QRectF(20, height() - 34, width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     footer);

    if (roundOver) {
        font.setPixelSize(34);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(255, 236, 190));
        painter.drawText(rect(), Qt::AlignCenter,
                         tr("%1 lanterns caught!\nSpace plays again, Esc quits").arg(score));
    }
}

void LanternField::mousePressEvent(QMouseEvent *event)
{
    if (roundOver)
        return;
    const QPointF at = event->position();
    // Newest first, since later entries are painted on top; one click takes one lantern. The
    // factor 2.5 on the squared radius reaches about 1.58 radii: at radius 20, up to some 31
    // pixels from the centre.
    for (qsizetype i = lanterns.size() - 1; i >= 0; --i) {
        const QPointF d = lanterns.at(i).position - at;
        if (QPointF::dotProduct(d, d) <= lanterns.at(i).radius * lanterns.at(i).radius * 2.5) {
            lanterns.removeAt(i);
            ++score;
            return;
        }
    }
}

void LanternField::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Q:
        window()->close();
        break;
    case Qt::Key_Space:
        if (roundOver)
            newRound();
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}
