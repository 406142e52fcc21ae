/*
 * Polls by timer for open dialogs and answers them with what was set up for their title. The timer
 * also fires inside the nested event loop of a modal dialog, which is how an answer gets in while
 * the code under test is blocked in exec(). A file chooser takes precedence on a tick; without
 * one, all visible message boxes are handled, modal or not.
 */
#include "support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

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
    // A title stands in only one of the two tables, so the last call for it wins.
    dismissals.remove(title);
    answers.insert(title, button);
}

void ModalAnswerer::answer(const QString &title, Dismissal dismissal)
{
    answers.remove(title);
    dismissals.insert(title, dismissal);
}

QStringList ModalAnswerer::titles() const
{
    QStringList result;
    for (const SeenBox &box : seen)
        result.append(box.title);
    return result;
}

QStringList ModalAnswerer::messageBoxes() const
{
    QStringList result;
    for (const SeenBox &box : seen)
        result.append(box.title + QLatin1Char('|') + box.text);
    return result;
}

void ModalAnswerer::poll()
{
    auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (chooser && chooser->isVisible()) {
        ++chooserCount;
        if (directory.isEmpty()) {
            chooser->reject();
        } else {
            chooser->setDirectory(directory);
            chooser->selectFile(directory);
            // The dialog fills its name field again once its model has read
            // the directory; typing the full path makes the choice certain.
            if (auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(directory);
            // QFileDialog declares accept() protected, QDialog has it public, hence the cast.
            static_cast<QDialog *>(chooser)->accept(); // virtual: QFileDialog::accept
        }
        return;
    }

    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        // Noted on each tick that finds the box visible, so a box that stays open after its answer
        // is recorded again.
        seen.append({box->icon(), box->windowTitle(), box->text(), box->parentWidget() != nullptr,
                     box->standardButtons()});
        const auto dismissal = dismissals.constFind(box->windowTitle());
        if (dismissal != dismissals.constEnd()) {
            if (*dismissal == Dismissal::EscapeKey)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->close();
            continue;
        }
        QAbstractButton *button = nullptr;
        const auto wanted = answers.constFind(box->windowTitle());
        if (wanted != answers.constEnd())
            button = box->button(*wanted);
        // Also reached when the box lacks the button that was set for its title.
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
