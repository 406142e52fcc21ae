// Where the player changes the launcher's per-user settings.
#pragma once

#include <QDialog>
#include <QString>

class LauncherContext;
class Ui_SettingsDialog;

class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    explicit SettingsDialog(const LauncherContext &context, QWidget *parent = nullptr);
    ~SettingsDialog() override;

signals:
    void debugRequested();
    // The player wants every game file checked again, whatever was verified.
    void verifyRequested();
    void moveGameDataRequested(const QString &from, const QString &to);

public slots:
    // Hides QWidget::show on purpose: every opening reloads the stored values.
    void show();
    void accept() override;
    void selectPath();

private:
    const LauncherContext &context;
    Ui_SettingsDialog *ui = nullptr;
};

// Whether two spellings name the same directory: equal text (a trailing "/"
// aside), the same canonical path when both exist, the same cleaned absolute
// path when neither does. A path that exists never equals one that does not.
bool isSameDirectory(const QString &a, const QString &b);

// The support label's rich text: the mail address and the forum as links
// that show their own address.
QString supportText(const QString &email, const QString &forum);
