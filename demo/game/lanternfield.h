// The demo game's playing field: lanterns drift up over a scenery picture and
// the player catches them with the mouse before they leave the sky.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRandomGenerator>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class LanternField : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LanternField)

public:
    explicit LanternField(const QStringList &sceneryFiles, const QStringList &arguments,
                          QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Lantern
    {
        QPointF position;
        qreal speed = 0;
        qreal radius = 0;
        qreal phase = 0;
        QColor colour;
    };

    void tick();
    void newRound();
    void spawn();
    void loadScenery();

    QStringList scenery;
    QString startedWith;
    QImage background;
    int sceneryIndex = -1;
    QList<Lantern> lanterns;
    QRandomGenerator random{20240611};
    QTimer frameTimer;
    QElapsedTimer clock;
    qint64 lastFrame = 0;
    qint64 roundStart = 0;
    qreal spawnDebt = 0;
    int score = 0;
    int missed = 0;
    bool roundOver = false;
};
