// Where the player changes the launcher's per-user settings.
#pragma once

#include <QDialog>
#include <QString>

class Ui_SettingsDialog;

class SettingsDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    explicit SettingsDialog(QWidget *parent = nullptr);
    ~SettingsDialog() override;

signals:
    void debugRequested();
    void moveGameDataRequested(const QString &from, const QString &to);

public slots:
    void show();
    void accept() override;
    void selectPath();

private:
    Ui_SettingsDialog *ui = nullptr;
};
