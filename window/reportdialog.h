// The report a player sends to support, shown whole in a window that fits the
// screen: the appendix of log lines makes it far taller than any screen, so
// it scrolls inside a read-only text view instead of sizing the window.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

class ReportDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReportDialog)

public:
    explicit ReportDialog(const QString &report, QWidget *parent = nullptr);

    // The share of the screen's available geometry the window may take.
    static constexpr double screenShare = 0.8;

signals:
    // Save… was pressed; the receiver asks where and writes the report while
    // the dialog stays open.
    void saveRequested(const QString &report);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fitToScreen();

    QString text;
    QPlainTextEdit *view = nullptr;
};
