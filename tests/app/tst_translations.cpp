// The player's language: the launcher's German catalogue, Qt's own texts, and
// a studio's catalogue in game_config/translations.
#include "app/launchercontext.h"
#include "app/translations.h"
#include "settings/settingsdialog.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QCommandLinkButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Installed translators belong to the application, not to a test, so each test installs the locale
// it needs and cleanup() resets it. The sandbox is shared as well, which is why catalogues put
// there must be removed after each test.
class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void germanLocale();
    void studioCatalogueWins();
    void untranslatedLocaleKeepsSourceTexts();

private:
    // Ends in a slash, so callers append names directly.
    QString configDir() const { return sandbox.filePath(QStringLiteral("game_config/")); }

    QTemporaryDir sandbox;
};

void TestTranslations::initTestCase()
{
    testsupport::isolateUserEnvironment(QStringLiteral("Language Game"));
    testsupport::setUpPaths(sandbox.path(), "[global]\nname=Language Game\n");
}

void TestTranslations::cleanup()
{
    // Runs after each test function. Without it, German texts could still be in force when the
    // next test looks for source texts.
    installTranslations(configDir(), QLocale::c());
    QDir(configDir() + QStringLiteral("translations")).removeRecursively();
}

void TestTranslations::germanLocale()
{
    // The result lists the catalogues loaded. The launcher's own has a fixed resource path, but
    // Qt's directory varies by machine, so that one is matched by file name.
    const QStringList loaded = installTranslations(configDir(), QLocale(QStringLiteral("de_DE")));
    QVERIFY2(loaded.contains(QStringLiteral(":/i18n/velto_de.qm")), qPrintable(loaded.join(',')));
    QVERIFY2(!loaded.filter(QStringLiteral("qtbase_de.qm")).isEmpty(),
             qPrintable(loaded.join(',')));

    testsupport::ModalAnswerer boxes;
    // Built after the catalogues are installed, since tr() looks a text up at the moment it runs.
    MainWindow window(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("reportLabel"))->text(),
             QStringLiteral("Spielinformationen werden geladen"));

    SettingsDialog dialog(launcherContext());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Launcher-Einstellungen"));
    QCOMPARE(dialog.findChild<QCommandLinkButton *>(QStringLiteral("debugLinkButton"))->text(),
             QStringLiteral("DEBUG-Daten für das Support-Team erzeugen."));
    const QString support = dialog.findChild<QLabel *>(QStringLiteral("supportLabel"))->text();
    QVERIFY2(support.contains(QStringLiteral("Probleme oder Fragen? Schreib uns an")),
             qPrintable(support));
    QVERIFY(support.contains(QStringLiteral("mailto:support@tarnwick.example")));
    // Qt's own buttons speak German too.
    const auto *buttons = dialog.findChild<QDialogButtonBox *>();
    // Found by type alone, so a dialog without a button box must stop the test before the pointer
    // is used.
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
}

void TestTranslations::studioCatalogueWins()
{
    // A studio's catalogue named by the locale alone; the launcher's German
    // one stands in for a French translation a studio made.
    QDir().mkpath(configDir() + QStringLiteral("translations"));
    QVERIFY(QFile::copy(QStringLiteral(":/i18n/velto_de.qm"),
                        configDir() + QStringLiteral("translations/fr.qm")));
    const QStringList loaded = installTranslations(configDir(), QLocale(QStringLiteral("fr_FR")));
    QVERIFY2(loaded.contains(configDir() + QStringLiteral("translations/fr.qm")),
             qPrintable(loaded.join(',')));
    // German text under a French locale can only come from the copied file, which proves the
    // studio's catalogue is in use and not just listed as loaded.
    QCOMPARE(QCoreApplication::translate("MainWindow", "Loading Game Information"),
             QStringLiteral("Spielinformationen werden geladen"));
}

void TestTranslations::untranslatedLocaleKeepsSourceTexts()
{
    installTranslations(configDir(), QLocale(QStringLiteral("ja_JP")));
    MainWindow window(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("reportLabel"))->text(),
             QStringLiteral("Loading Game Information"));
    // translate() returns the source text when no catalogue has it. That text is also the lookup
    // key, so its spelling must match the one in the code.
    QCOMPARE(QCoreApplication::translate("TorrentClient", "Game Syncronized"),
             QStringLiteral("Game Syncronized"));
}

// The widgets made here need a full QApplication, which the guiless main does not create.
QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
