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
};

class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    explicit ModalAnswerer(QObject *parent = nullptr);

    // The button pressed for boxes with this title; others get Ok or, when the
    // box has no Ok, its escape button.
    void answer(const QString &title, QMessageBox::StandardButton button);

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
    QList<SeenBox> seen;
    QString directory;
    int chooserCount = 0;
};

} // namespace testsupport
