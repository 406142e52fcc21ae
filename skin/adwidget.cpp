/*
 * Shows a logo, then a rotating list of images, beneath a fixed frame image. A timer and each
 * setAdvertisment() call both go through advance(), which picks the next entry and repaints. The
 * list only grows and nextIndex wraps at its size, so currentIndex stays valid once set.
 */
#include "skin/adwidget.h"

#include "app/logging.h"
#include <QDebug>
#include <QPainter>

AdWidget::AdWidget(QWidget *parent)
    : QWidget(parent)
    , logo(QStringLiteral(":/images/velto.png"))
{
    // Runs for the widget's whole life, so the first step falls one interval
    // after construction however late the skin supplies the images.
    startTimer(rotationInterval);
}

const QImage &AdWidget::current() const
{
    return currentIndex < 0 ? logo : advertisments.at(currentIndex);
}

void AdWidget::setAdvertisment(const QStringList &names)
{
    QStringList quoted;
    quoted.reserve(names.size());
    for (const QString &name : names)
        quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
    qCDebug(lcSkin).noquote() << "AdWidget::setAdvertisment"
                              << QLatin1Char('(') + quoted.join(QLatin1String(", ")) +
                                     QLatin1Char(')');

    for (qsizetype i = 0; i < names.size(); ++i) {
        QImage image;
        if (!image.load(assetDir + names.at(i)))
            qCCritical(lcSkin) << "AdWidget::setAdvertisment error loading image" << i;
        advertisments.append(image);
    }

    // The rotation goes on where it was: with three images loaded and entry 0 on show, appending
    // two more shows entry 1, not the new entry 3. The timer is not restarted, so this image may
    // stay for less than 5 s.
    advance();
    repaint();
}

void AdWidget::setAdvertismentOffset(int x, int y)
{
    offsetX = x;
    offsetY = y;
}

void AdWidget::setFrame(const QString &name)
{
    frame = QImage(assetDir + name);
    repaint();
}

void AdWidget::timerEvent(QTimerEvent *)
{
    advance();
}

void AdWidget::advance()
{
    if (advertisments.isEmpty())
        return;
    currentIndex = nextIndex;
    if (++nextIndex >= advertisments.size())
        nextIndex = 0;
    repaint();
}

void AdWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(offsetX, offsetY, current());
    painter.drawImage(0, 0, frame);
}
