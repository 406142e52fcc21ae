#include "support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>

namespace testsupport {

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
{
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer.start();
}

void ModalAnswerer::answer(const QString &title, QMessageBox::StandardButton button)
{
    answers.insert(title, button);
}

QStringList ModalAnswerer::titles() const
{
    QStringList result;
    for (const SeenBox &box : seen)
        result.append(box.title);
    return result;
}

void ModalAnswerer::poll()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        seen.append({box->icon(), box->windowTitle(), box->text(), box->parentWidget() != nullptr});
        QAbstractButton *button = nullptr;
        const auto wanted = answers.constFind(box->windowTitle());
        if (wanted != answers.constEnd())
            button = box->button(*wanted);
        if (!button)
            button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->escapeButton();
        if (button)
            button->click();
        else
            box->reject();
    }
}

} // namespace testsupport
