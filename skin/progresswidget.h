// A progress bar drawn from three skin images, with the percentage on top.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

class ProgressWidget : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressWidget)

public:
    explicit ProgressWidget(QWidget *parent = nullptr);

    void setBarSize(int x, int y, int width, int height);
    void setBackground(const QString &name);
    void setForeground(const QString &name);
    void setFrame(const QString &name);

public slots:
    void setValue(int value);

protected:
    void paintEvent(QPaintEvent *event) override;
};
