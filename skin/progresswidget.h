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

    // The directory the image names below are relative to, with its trailing
    // "/": the game configuration directory. Set before the images.
    void setAssetDirectory(const QString &directory) { assetDir = directory; }
    void setBarSize(int x, int y, int width, int height);
    void setBackground(const QString &name);
    void setForeground(const QString &name);
    void setFrame(const QString &name);

    // Progress in hundredths of a percent as the bar writes it: "12.34 %".
    static QString percentText(int value);
    // Width of the revealed part of the foreground for a bar of barWidth.
    static int pieceWidth(int value, int barWidth);

public slots:
    void setValue(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString assetDir;
    int value = 0;
    int barX = 0;
    int barY = 0;
    int barWidth = 0;
    int barHeight = 0;
    QImage background;
    QImage foreground;
    QImage frame;
};
