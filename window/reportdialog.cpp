#include "window/reportdialog.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

ReportDialog::ReportDialog(const QString &report, QWidget *parent)
    : QDialog(parent)
    , text(report)
{
    setObjectName(QStringLiteral("reportDialog"));
    // The texts the report's message box had, in the window's translation
    // context where their translations already are.
    setWindowTitle(QCoreApplication::translate("MainWindow", "Debug Info"));
    setSizeGripEnabled(true);

    view = new QPlainTextEdit(this);
    view->setObjectName(QStringLiteral("reportText"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setPlainText(report);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton *copy = buttons->addButton(QCoreApplication::translate("MainWindow", "Copy"),
                                           QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyButton"));
    QPushButton *save = buttons->addButton(QCoreApplication::translate("MainWindow", "Save…"),
                                           QDialogButtonBox::ActionRole);
    save->setObjectName(QStringLiteral("saveButton"));
    // Enter closes the window, as the message box's OK did; Copy and Save…
    // take a click, or Tab and Space.
    copy->setAutoDefault(false);
    save->setAutoDefault(false);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(text); });
    connect(save, &QPushButton::clicked, this, [this] { emit saveRequested(text); });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(view);
    layout->addWidget(buttons);
}

void ReportDialog::showEvent(QShowEvent *event)
{
    fitToScreen();
    QDialog::showEvent(event);
}

void ReportDialog::fitToScreen()
{
    // The screen it opens on is its parent's; without one, the primary.
    QScreen *screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QSize limit(int(available.width() * screenShare), int(available.height() * screenShare));
    // Wide enough for the report's longest lines where the screen allows,
    // tall enough to read a good part of it.
    const QFontMetrics metrics(view->font());
    const QSize wanted(metrics.horizontalAdvance(QLatin1Char('x')) * 110,
                       metrics.lineSpacing() * 40);
    setMaximumSize(limit);
    resize(wanted.boundedTo(limit));
    move(available.center() - rect().center());
}
