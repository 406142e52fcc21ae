/*
 * Carries the launcher's per-user settings between the store and a form. show() fills the form
 * from the stored values, the player edits it freely, and accept() writes it back, so a dismissed
 * dialog leaves the keys as they were. A changed data directory is announced by a signal, as are
 * the debug and verify requests, and the work is left to the receivers. The path field holds
 * native separators, so accept() and selectPath() convert it before comparing.
 */
#include "settings/settingsdialog.h"

#include "app/identity.h"
#include "app/launchercontext.h"
#include "app/logging.h"
#include "app/usersettings.h"
#include "ui_settingsdialog.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace {

// Drops the slashes at the end but keeps a lone "/": "/games//" becomes "/games", while the root
// stays the root.
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

bool isSameDirectory(const QString &a, const QString &b)
{
    const QString left = withoutTrailingSlash(a);
    const QString right = withoutTrailingSlash(b);
    if (left == right)
        return true;
    const QFileInfo leftInfo(left);
    const QFileInfo rightInfo(right);
    const bool leftExists = leftInfo.exists();
    const bool rightExists = rightInfo.exists();
    // Canonical paths see through symbolic links but come back empty for a missing path, so they
    // can be compared only when both exist; two different missing paths would otherwise look
    // equal.
    if (leftExists && rightExists)
        return leftInfo.canonicalFilePath() == rightInfo.canonicalFilePath();
    // With nothing on disk to resolve, "/a/b/../c" and "/a/c" still match once cleaned. Relative
    // paths are taken from the working directory.
    if (!leftExists && !rightExists)
        return QDir::cleanPath(leftInfo.absoluteFilePath()) ==
               QDir::cleanPath(rightInfo.absoluteFilePath());
    return false;
}

QString supportText(const QString &email, const QString &forum)
{
    const auto link = [](const QString &target, const QString &shown) {
        return QStringLiteral("<a href=\"%1\"><span style=\" text-decoration: underline; "
                              "color:#0000ff;\">%2</span></a>")
            .arg(target.toHtmlEscaped(), shown.toHtmlEscaped());
    };
    // This form of arg() fills its markers in one pass, so a "%1" inside an address is not taken
    // for a marker.
    return QStringLiteral("<p>%1 %2<br/>%3 %4</p>")
        .arg(SettingsDialog::tr("Problems or Questions? Email us at"),
             link(QStringLiteral("mailto:") + email, email),
             SettingsDialog::tr("Or visit our forums at:"), link(forum, forum));
}

SettingsDialog::SettingsDialog(const LauncherContext &launcherContext, QWidget *parent)
    : QDialog(parent)
    , context(launcherContext)
    , ui(new Ui_SettingsDialog)
{
    ui->setupUi(this);
    // The studio's names come from the build; the texts around them stay
    // the form's and go to the translators as they are.
    ui->supportLabel->setText(supportText(identity::supportEmail(), identity::supportForum()));
    ui->dataPathLabel_2->setText(QLatin1Char('v') + identity::launcherVersion());
    ui->label->setText(ui->label->text().replace(QLatin1String("Tarnwick"),
                                                 identity::organisation().toHtmlEscaped()));
    connect(ui->debugLinkButton, &QCommandLinkButton::clicked, this,
            &SettingsDialog::debugRequested);
    connect(ui->verifyLinkButton, &QCommandLinkButton::clicked, this,
            &SettingsDialog::verifyRequested);
    connect(ui->dataPathButton, &QToolButton::clicked, this, &SettingsDialog::selectPath);
}

SettingsDialog::~SettingsDialog()
{
    // The form object only points at the widgets; they are children of the dialog and are
    // destroyed with it.
    delete ui;
}

// QWidget::show() is not virtual, so the reload happens only for calls made on a SettingsDialog,
// not through a QWidget pointer.
void SettingsDialog::show()
{
    const UserSettingsValues values = readUserSettings(context.userSettings());
    ui->seedCheckBox->setChecked(values.seedEnabled);
    ui->dataPathEdit->setText(QDir::toNativeSeparators(context.gameDataDirectory()));

    ui->downloadCheckBox->setChecked(values.downloadLimitEnabled);
    ui->uploadCheckBox->setChecked(values.uploadLimitEnabled);
    // setChecked() does not emit clicked(), so the form's own link to the
    // spin boxes stays silent here.
    ui->downloadSpin->setEnabled(values.downloadLimitEnabled);
    ui->uploadSpin->setEnabled(values.uploadLimitEnabled);

    ui->downloadSpin->setValue(values.downloadLimitValue);
    ui->uploadSpin->setValue(values.uploadLimitValue);
    ui->connectionsSpin->setValue(values.connectionsLimitValue);
    ui->utpCheckBox->setChecked(values.utpEnabled);

    QDialog::show();
}

void SettingsDialog::accept()
{
    QSettings &settings = context.userSettings();
    UserSettings::seedEnabled.setValue(settings, ui->seedCheckBox->isChecked());

    // Read before dataPath is written, while it still names the directory in use.
    const QString oldPath = context.gameDataDirectory();
    const QString newPath = QDir::fromNativeSeparators(ui->dataPathEdit->text());
    // Respelling the same directory, say with a slash at the end, neither rewrites the key nor
    // asks for a move.
    if (!isSameDirectory(oldPath, newPath)) {
        UserSettings::dataPath.setValue(settings, ui->dataPathEdit->text());
        // The receiver moves the data before the network keys below are
        // written, and may set the data path back when the move fails.
        emit moveGameDataRequested(QDir(oldPath).absolutePath(), QDir(newPath).absolutePath());
    }

    UserSettings::downloadLimitEnabled.setValue(settings, ui->downloadCheckBox->isChecked());
    UserSettings::uploadLimitEnabled.setValue(settings, ui->uploadCheckBox->isChecked());
    UserSettings::downloadLimitValue.setValue(settings, ui->downloadSpin->value());
    UserSettings::uploadLimitValue.setValue(settings, ui->uploadSpin->value());
    UserSettings::connectionsLimitValue.setValue(settings, ui->connectionsSpin->value());
    UserSettings::utpEnabled.setValue(settings, ui->utpCheckBox->isChecked());

    QDialog::accept();
    // Flushed only once the receivers of accepted() have read the keys.
    settings.sync();
}

// A successful choice only changes the edit field; the stored key and the move wait for accept().
void SettingsDialog::selectPath()
{
    const QString current = QDir::fromNativeSeparators(ui->dataPathEdit->text());
    const QFileInfo currentInfo(current);
    // The chooser opens in its parent when the directory is missing; the game
    // directory itself is the more useful place to start.
    if (!currentInfo.exists())
        QDir().mkdir(currentInfo.absoluteFilePath());

    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Choose path to store game"),
                                                             currentInfo.absoluteFilePath(),
                                                             QFileDialog::ShowDirsOnly);
    // An empty result means the player cancelled. Choosing the directory already in the field ends
    // here too, because the emptiness test below would refuse it once it holds the game.
    if (chosen.isEmpty() || isSameDirectory(current, chosen))
        return;

    qCDebug(lcSettings) << "SettingsDialog::selectPath() validating path" << chosen;

    if (!QFileInfo(chosen).isWritable()) {
        QMessageBox::critical(this, tr("Unable to use selected directory"),
                              tr("Unable to use selected directory\n\nDirectory is not writable, "
                                 "make sure that you are not using system directory."),
                              QMessageBox::Ok);
        return;
    }

    // rmdir() succeeds only on a directory without any entry, hidden ones
    // included, which is exactly the emptiness the relocation needs.
    if (QDir().rmdir(chosen)) {
        // The test has just removed the directory, so it has to be created again before its path
        // is offered.
        QDir().mkdir(chosen);
        ui->dataPathEdit->setText(chosen);
    } else {
        QMessageBox::critical(this, tr("Unable to use selected directory"),
                              tr("Unable to use selected directory\n\nDirectory is not empty, we "
                                 "need empty directory to relocate game data."),
                              QMessageBox::Ok);
    }
}
