// The window's central widget: rotating advertisements under a frame image.
#pragma once

#include <QImage>
#include <QList>
#include <QStringList>
#include <QWidget>

class AdWidget : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AdWidget)

public:
    explicit AdWidget(QWidget *parent = nullptr);

    void setAdvertisment(const QStringList &names);
    void setAdvertismentOffset(int x, int y);
    void setFrame(const QString &name);

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
