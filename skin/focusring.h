// A visible mark around the button that holds the keyboard focus, drawn the
// same over the built-in look and over any skin: the buttons are bare images
// and the style's own focus frame does not show on them.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class FocusRing : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FocusRing)

public:
    // Lies on `parent` (the widgets' common parent) above them.
    explicit FocusRing(QWidget *parent = nullptr);

    void watch(QWidget *widget);
    // The widget the ring is drawn around now, or null.
    QWidget *target() const { return current; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void follow(QWidget *widget);
    void place();

    QList<QPointer<QWidget>> watched;
    QPointer<QWidget> current;
};
