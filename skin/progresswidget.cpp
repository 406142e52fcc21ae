/*
 * Draws a progress bar in layers: background, the revealed left part of the foreground, frame,
 * then the percentage. Setters store their value and repaint at once, and paintEvent() works from
 * that state alone. Progress counts in hundredths of a percent, so 10000 fills the bar.
 */
#include "skin/progresswidget.h"

#include <QFont>
#include <QPainter>

#include <algorithm>
#include <limits>

ProgressWidget::ProgressWidget(QWidget *parent)
    : QWidget(parent)
{
}

void ProgressWidget::setBarSize(int x, int y, int width, int height)
{
    barX = x;
    barY = y;
    barWidth = width;
    barHeight = height;
    repaint();
}

void ProgressWidget::setBackground(const QString &name)
{
    background = QImage(assetDir + name);
    repaint();
}

void ProgressWidget::setForeground(const QString &name)
{
    foreground = QImage(assetDir + name);
    repaint();
}

void ProgressWidget::setFrame(const QString &name)
{
    frame = QImage(assetDir + name);
    repaint();
}

void ProgressWidget::setValue(int newValue)
{
    value = newValue;
    repaint();
}

QString ProgressWidget::percentText(int value)
{
    // Single-precision division first: 3333 must read 33.33, not 33.330000001.
    // QString::number always writes '.', whatever the user's locale.
    const double percent = static_cast<float>(value) / 100.0f;
    // Six significant digits without trailing zeros: 1250 gives "12.5 %" and 10000 gives "100 %".
    return QStringLiteral("%1 %").arg(QString::number(percent, 'g', 6));
}

int ProgressWidget::pieceWidth(int value, int barWidth)
{
    // The value is not clamped, so the product may leave the int range.
    const qint64 width = static_cast<qint64>(value) * barWidth / 10000;
    return static_cast<int>(std::clamp<qint64>(width, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

void ProgressWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(barX, barY, background);

    const int piece = pieceWidth(value, barWidth);
    // Qt takes a source size of zero or less as the rest of the image, so without this test a
    // value of 0 would show the whole foreground.
    if (piece > 0 && barHeight > 0)
        painter.drawImage(QPoint(barX, barY), foreground, QRect(0, 0, piece, barHeight));

    painter.drawImage(0, 0, frame);

    QFont font(QStringLiteral("sans serif"), 14, QFont::Bold, false);
    font.setStyleHint(QFont::SansSerif);
    painter.setFont(font);
    painter.setPen(QColor(220, 220, 220, 255));
    painter.drawText(QRect(barX, barY, barWidth, barHeight), Qt::AlignCenter | Qt::TextSingleLine,
                     percentText(value));
}
