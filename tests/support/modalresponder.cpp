/*
 * Polls by timer for the active modal widget, also inside that widget's own event loop, and closes
 * it so that the blocked call returns. The handler has the first say; otherwise a message box gets
 * Ok or its first button, and a file dialog the stored directory. Other widgets are left open.
 */
#include "support/modalresponder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

namespace testsupport {

ModalResponder::ModalResponder(QObject *parent)
    : QObject(parent)
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalResponder::poll);
    timer.start();
}

void ModalResponder::chooseDirectory(const QString &path)
{
    directory = path;
}

void ModalResponder::setHandler(Handler newHandler)
{
    handler = std::move(newHandler);
}

void ModalResponder::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    // Asked again on each tick while the widget stays visible, so a handler must bear repeated
    // calls. What it takes care of is not recorded or counted.
    if (handler && handler(modal))
        return;
    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        boxes.append(box->windowTitle() + QLatin1Char('|') + box->text());
        QAbstractButton *button = box->button(QMessageBox::Ok);
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (button)
            button->click();
        else
            box->reject();
        return;
    }
    if (auto *chooser = qobject_cast<QFileDialog *>(modal)) {
        ++chooserCount;
        if (directory.isEmpty()) {
            chooser->reject();
            return;
        }
        chooser->setDirectory(directory);
        chooser->selectFile(directory);
        static_cast<QDialog *>(chooser)->accept(); // virtual: QFileDialog::accept
    }
}

} // namespace testsupport
