// Answers the message boxes and directory choosers a test provokes, as a
// player would, and keeps a record of each: the code under test runs their
// nested event loops as usual.
#pragma once

#include <QHash>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace testsupport {

struct SeenBox
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
    bool hadParent;
    QMessageBox::StandardButtons buttons;
};

class ModalAnswerer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ModalAnswerer)

public:
    // Ways to leave a box without pressing one of its buttons.
    enum class Dismissal { EscapeKey, CloseWindow };

    explicit ModalAnswerer(QObject *parent = nullptr);

    // The button pressed for boxes with this title; others get Ok or, when the
    // box has no Ok, its escape button.
    void answer(const QString &title, QMessageBox::StandardButton button);
    // Boxes with this title are left with the Escape key or closed as a window.
    void answer(const QString &title, Dismissal dismissal);

    // The next directory chooser selects this directory; an empty path
    // cancels it.
    void chooseDirectory(const QString &path) { directory = path; }

    QList<SeenBox> boxes() const { return seen; }
    QStringList titles() const;
    // "title|text" of every box answered so far, oldest first.
    QStringList messageBoxes() const;
    int fileDialogs() const { return chooserCount; }
    void clear() { seen.clear(); }

private:
    void poll();

    QTimer timer;
    QHash<QString, QMessageBox::StandardButton> answers;
    QHash<QString, Dismissal> dismissals;
    QList<SeenBox> seen;
    QString directory;
    int chooserCount = 0;
};

} // namespace testsupport
