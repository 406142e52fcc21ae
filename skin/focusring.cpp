/*
 * Keeps a drawn ring around whichever watched widget has the focus. The application's focus signal
 * leads to follow(), which sets the target, and place() then fits the ring to it or hides it. An
 * event filter on the watched widgets calls place() again when the target moves, resizes, or
 * changes its visibility or enabled state.
 */
#include "skin/focusring.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>

namespace {
// Room outside the widget for the two strokes.
constexpr int kMargin = 3;
} // namespace

FocusRing::FocusRing(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("focusRing"));
    // The ring lies above the button and would otherwise take its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget *, QWidget *now) { follow(now); });
}

void FocusRing::watch(QWidget *widget)
{
    watched.append(widget);
    widget->installEventFilter(this);
    // A widget that already has the focus causes no focus change, so the ring must be placed here.
    if (widget->hasFocus())
        follow(widget);
}

bool FocusRing::eventFilter(QObject *object, QEvent *event)
{
    if (object == current) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::EnabledChange:
            place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(object, event);
}

void FocusRing::follow(QWidget *widget)
{
    current = nullptr;
    for (const QPointer<QWidget> &candidate : watched) {
        if (candidate && candidate == widget)
            current = widget;
    }
    place();
}

void FocusRing::place()
{
    // geometry() is in the parent's coordinates, so the ring can only follow a sibling.
    if (!current || !current->isVisible() || !current->isEnabled() ||
        current->parentWidget() != parentWidget()) {
        hide();
        return;
    }
    // A button at the window's edge keeps a whole ring, over its own rim.
    setGeometry(current->geometry()
                    .adjusted(-kMargin, -kMargin, kMargin, kMargin)
                    .intersected(parentWidget()->rect()));
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the 3-pixel pen falls outside the path; the 1.5 inset keeps it inside the ring.
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    // A dark stroke under a light one shows on any skin, light or dark.
    painter.setPen(QPen(QColor(0, 0, 0, 160), 3));
    painter.drawRoundedRect(frame, 5, 5);
    painter.setPen(QPen(QColor(255, 255, 255, 230), 1.5));
    painter.drawRoundedRect(frame, 5, 5);
}
