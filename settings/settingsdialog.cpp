#include "settings/settingsdialog.h"

#include "ui_settingsdialog.h"

SettingsDialog::SettingsDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui_SettingsDialog)
{
    ui->setupUi(this);
}

SettingsDialog::~SettingsDialog()
{
    delete ui;
}

void SettingsDialog::show()
{
    QDialog::show();
}

void SettingsDialog::accept()
{
    QDialog::accept();
}

void SettingsDialog::selectPath() {}
