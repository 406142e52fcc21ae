#include "skin/progresswidget.h"

ProgressWidget::ProgressWidget(QWidget *parent)
    : QWidget(parent)
{
}

void ProgressWidget::setBarSize(int, int, int, int) {}
void ProgressWidget::setBackground(const QString &) {}
void ProgressWidget::setForeground(const QString &) {}
void ProgressWidget::setFrame(const QString &) {}
void ProgressWidget::setValue(int) {}
void ProgressWidget::paintEvent(QPaintEvent *) {}
