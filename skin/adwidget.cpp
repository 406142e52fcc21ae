#include "skin/adwidget.h"

AdWidget::AdWidget(QWidget *parent)
    : QWidget(parent)
{
}

void AdWidget::setAdvertisment(const QStringList &) {}
void AdWidget::setAdvertismentOffset(int, int) {}
void AdWidget::setFrame(const QString &) {}
void AdWidget::timerEvent(QTimerEvent *) {}
void AdWidget::paintEvent(QPaintEvent *) {}
