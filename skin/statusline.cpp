#include "skin/statusline.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QVariant>

namespace {

constexpr char baseStyleProperty[] = "veltoStatusStyle";
// Below this a bold status text on a dark skin is no longer read.
constexpr int minimumPixelSize = 9;

bool fits(const QFont &font, const QRect &box, const QString &text)
{
    const QRect needed = QFontMetrics(font).boundingRect(
        QRect(box.topLeft(), QSize(box.width(), 1 << 20)), Qt::TextWordWrap, text);
    return needed.height() <= box.height() && needed.width() <= box.width();
}

void applyStyle(QLabel *label, const QString &styleSheet)
{
    if (label->styleSheet() != styleSheet)
        label->setStyleSheet(styleSheet);
}

} // namespace

void setStatusLineStyle(QLabel *label, const QString &styleSheet)
{
    label->setProperty(baseStyleProperty, styleSheet);
    label->setWordWrap(true);
    applyStyle(label, styleSheet);
    showStatusText(label, label->text());
}

void showStatusText(QLabel *label, const QString &text)
{
    const QString base = label->property(baseStyleProperty).toString();
    label->setWordWrap(true);
    // The skin's size first: a short text after a long one is drawn as the
    // skin wants it again.
    applyStyle(label, base);
    label->ensurePolished();
    label->setText(text);
    const QRect box = label->contentsRect();
    QFont font = label->font();
    if (text.isEmpty() || box.isEmpty() || fits(font, box, text)) {
        label->setToolTip(QString());
        return;
    }
    int size = QFontInfo(font).pixelSize();
    bool whole = false;
    while (size > minimumPixelSize && !whole) {
        font.setPixelSize(--size);
        whole = fits(font, box, text);
    }
    // The skin's rules stay; only the size is the line's own.
    applyStyle(label, base + QStringLiteral("\nQLabel { font-size: %1px; }").arg(size));
    label->setToolTip(whole ? QString() : text);
}
