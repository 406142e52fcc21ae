// Answers the modal dialogs that code under test opens with their static
// helpers (QMessageBox::critical, QFileDialog::getExistingDirectory, ...),
// which would otherwise wait for a person.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QWidget;

namespace testsupport {

class ModalResponder : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ModalResponder)

public:
    // Returns true when it took care of the widget.
    using Handler = std::function<bool(QWidget *)>;

    explicit ModalResponder(QObject *parent = nullptr);

    // The next file dialog selects this directory; an empty path cancels it.
    void chooseDirectory(const QString &path);
    // Consulted first for every modal widget that shows up.
    void setHandler(Handler handler);

    // "title|text" of every message box answered so far, oldest first.
    QStringList messageBoxes() const { return boxes; }
    int fileDialogs() const { return chooserCount; }

private:
    void poll();

    QTimer timer;
    Handler handler;
    QString directory;
    QStringList boxes;
    int chooserCount = 0;
};

} // namespace testsupport
