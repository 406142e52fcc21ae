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

    // The directory the image names below are relative to, with its trailing
    // "/": the game configuration directory. Set before the images.
    void setAssetDirectory(const QString &directory) { assetDir = directory; }
    // Loads the images (appending to those already loaded) and shows the next
    // one at once; an image that fails to load keeps its turn as an empty one.
    void setAdvertisment(const QStringList &names);
    void setAdvertismentOffset(int x, int y);
    void setFrame(const QString &name);

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString assetDir;
    static constexpr int rotationInterval = 5000;

    // One rotation step: the next advertisement, or nothing while there is none.
    void advance();

    // The image on show: the logo until the first rotation step, then an entry
    // of advertisments. Held as an index because appending may reallocate.
    const QImage &current() const;

    QImage logo;
    int currentIndex = -1;
    QImage frame;
    QList<QImage> advertisments;
    int nextIndex = 0;
    int offsetX = 0;
    int offsetY = 0;
};
