// Answers the message boxes a test provokes, as a player would, and keeps a
// record of each: the code under test runs their nested event loops as usual.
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

    QList<SeenBox> boxes() const { return seen; }
    QStringList titles() const;
    void clear() { seen.clear(); }

private:
    void poll();

    QTimer timer;
    QHash<QString, QMessageBox::StandardButton> answers;
    QList<SeenBox> seen;
};

} // namespace testsupport
