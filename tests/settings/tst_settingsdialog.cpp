/*
 * Drives a real SettingsDialog through its child widgets and checks what it displays, what it
 * leaves in QSettings and which signals it emits; the helpers supportText and isSameDirectory are
 * tested directly. Before each test or data row, init supplies an empty store, a new sandbox
 * directory and a new dialog, and cleanup takes them away again. A typical test fills the store,
 * shows the dialog, works the widgets by object name, then reads the store or the recorded
 * signals. The store has to be filled before show, since that is when the dialog loads its values.
 */
#include "app/launchercontext.h"
#include "app/usersettings.h"
#include "fsfixture.h"
#include "settings/settingsdialog.h"
#include "support/catalogueprobe.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"

#include <QCheckBox>
#include <QCommandLinkButton>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// A plain pointer because initMain is static and runs before a test object exists. It is created
// there and deleted in cleanupTestCase.
QTemporaryDir *homeDir = nullptr;

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

public:
    // Before the application object: the user settings store and the file
    // dialog's own settings then live in a private home.
    static void initMain()
    {
        homeDir = new QTemporaryDir;
        qputenv("HOME", homeDir->path().toLocal8Bit());
        // The XDG variables take precedence over HOME, so values inherited from the user's session
        // would lead the store out of the private home if only HOME were set.
        qputenv("XDG_CONFIG_HOME", (homeDir->path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (homeDir->path() + QStringLiteral("/share")).toLocal8Bit());
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void formTexts();
    void supportTextOfAnotherStudio();
    void showLoads_data();
    void showLoads();
    void okWithoutChange();
    void directoryChange_data();
    void directoryChange();
    void uncheckedLimitKeepsValue();
    void cancelStoresNothing();
    void sameDirectory_data();
    void sameDirectory();
    void selectPath_data();
    void selectPath();

private:
    // Searches the whole child tree for a widget matching both type and object name. A miss ends
    // the program through qFatal, so callers may dereference the result without a null check, and
    // renaming a widget in the form stops the run here.
    template<typename T>
    T *widget(const char *name) const
    {
        T *found = dialog->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }
    QString defaultDataDir() const { return getDefaultGameDataDirectory(); }

    // Declared before the dialog so that, if cleanup has not reset them, the dialog is still
    // destroyed first and the directory outlives it.
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<SettingsDialog> dialog;
    testsupport::CatalogueProbe catalogue;
};

void TestSettingsDialog::initTestCase()
{
    // A default-constructed QSettings derives its location from these names, so they have to be
    // set before the first one is created.
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnwick.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Settings Test"));
    // Tests clear the whole store, so the run must not go on with one outside the temporary home.
    // A failure in initTestCase keeps Qt Test from running the test functions.
    QVERIFY(QSettings().fileName().startsWith(homeDir->path()));
}

void TestSettingsDialog::init()
{
    // QTemporaryDir creates the directory for its owner alone, which is why the read and traverse
    // bits are added below.
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    // Traversable by the unprivileged user of the "not writable" case.
    QFile::setPermissions(sandbox->path(), QFile::permissions(sandbox->path()) | QFile::ReadOther |
                                               QFile::ExeOther | QFile::ReadGroup |
                                               QFile::ExeGroup);
    // The paths have to point into the new sandbox before the dialog is built on the launcher
    // context; otherwise it could start out with the previous test's directories.
    testsupport::setUpPaths(sandbox->path());
    QSettings().clear();
    dialog = std::make_unique<SettingsDialog>(launcherContext());
}

void TestSettingsDialog::cleanup()
{
    // The dialog goes first, while the directories it was working with still exist.
    dialog.reset();
    QSettings().clear();
    sandbox.reset();
    VELTO_VERIFY_CATALOGUE(catalogue);
}

void TestSettingsDialog::supportTextOfAnotherStudio()
{
    // A studio's addresses go into rich text: they are links, never markup.
    const QString text = supportText(QStringLiteral("help@studio.example"),
                                     QStringLiteral("https://forum.studio.example/?a=1&b=<2>"));
    // The second address contains an ampersand and angle brackets, and these must come out escaped
    // twice: in the href attribute and in the visible text. The mail address gets its mailto
    // prefix in the href only.
    QCOMPARE(text,
             QStringLiteral("<p>Problems or Questions? Email us at <a "
                            "href=\"mailto:help@studio.example\"><span style=\" text-decoration: "
                            "underline; color:#0000ff;\">help@studio.example</span></a><br/>Or "
                            "visit our forums at: <a "
                            "href=\"https://forum.studio.example/?a=1&amp;b=&lt;2&gt;\"><span "
                            "style=\" text-decoration: underline; "
                            "color:#0000ff;\">https://forum.studio.example/?a=1&amp;b=&lt;2&gt;</"
                            "span></a></p>"));
}

void TestSettingsDialog::cleanupTestCase()
{
    // Deleting the object also removes the temporary home from disk, including the settings file
    // in it.
    delete homeDir;
    homeDir = nullptr;
}

void TestSettingsDialog::formTexts()
{
    // The source texts are UTF-8; a mangled micro sign would show as "Âµ".
    QCOMPARE(widget<QLabel>("utpLabel")->text(), QString::fromUtf8("Enable \u00b5TP:"));
    QCOMPARE(widget<QLabel>("dataPathLabel_2")->text(), QStringLiteral("v0.2.6"));
    auto *support = widget<QLabel>("supportLabel");
    QVERIFY(support->openExternalLinks());
    QVERIFY(support->text().contains(QLatin1String("mailto:support@tarnwick.example")));
    QVERIFY(support->text().contains(QLatin1String("https://forum.tarnwick.example/")));
    // Read-only stops typing but not setText, which is how other tests put a path into this field
    // without going through the chooser.
    QVERIFY(widget<QLineEdit>("dataPathEdit")->isReadOnly());
    QVERIFY(!widget<QCommandLinkButton>("debugLinkButton")->icon().isNull());

    // The full check sits beside the report, on the same page.
    auto *verify = widget<QCommandLinkButton>("verifyLinkButton");
    QCOMPARE(verify->text(), QStringLiteral("Verify game files"));
    QCOMPARE(verify->parentWidget(), widget<QCommandLinkButton>("debugLinkButton")->parentWidget());

    // Both signals are watched during both clicks, so two buttons connected the wrong way round
    // would fail the counts.
    QSignalSpy debug(dialog.get(), &SettingsDialog::debugRequested);
    QSignalSpy verifying(dialog.get(), &SettingsDialog::verifyRequested);
    dialog->show();
    widget<QCommandLinkButton>("debugLinkButton")->click();
    QCOMPARE(debug.count(), 1);
    QCOMPARE(verifying.count(), 0);
    verify->click();
    QCOMPARE(verifying.count(), 1);
    QCOMPARE(debug.count(), 1);
    // Neither link button closes the dialog; it only asks its receiver to act.
    QVERIFY(dialog->isVisible());
}

// The first column is what the store holds, the others what the widgets must show after loading. A
// key left out of the map stands for a setting that was never saved, so its default is expected.
// The last row holds booleans as text, where the word "false" must load as false although the
// string is not empty.
void TestSettingsDialog::showLoads_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<bool>("seed");
    QTest::addColumn<bool>("downloadLimited");
    QTest::addColumn<bool>("uploadLimited");
    QTest::addColumn<int>("downloadRate");
    QTest::addColumn<int>("uploadRate");
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("utp");

    // With nothing stored, both limits are off, yet their spin boxes already hold 128, ready for
    // when a limit is switched on.
    QTest::newRow("empty-store-defaults")
        << QVariantMap() << true << false << false << 128 << 128 << 32 << true;
    // Each value here differs from its default, so a key that the dialog failed to read would show
    // up.
    QTest::newRow("stored-values") << QVariantMap{{UserSettings::seedEnabled.key(), false},
                                                  {UserSettings::downloadLimitEnabled.key(), true},
                                                  {UserSettings::uploadLimitEnabled.key(), true},
                                                  {UserSettings::downloadLimitValue.key(), 700},
                                                  {UserSettings::uploadLimitValue.key(), 64},
                                                  {UserSettings::connectionsLimitValue.key(), 100},
                                                  {UserSettings::utpEnabled.key(), false}}
                                   << false << true << true << 700 << 64 << 100 << false;
    // Out-of-range values move to the nearest bound instead of falling back to the default:
    // download 0 becomes 32 and not 128, upload 5000000 becomes 1000000, and connections 1 becomes
    // 8.
    QTest::newRow("values-held-to-range")
        << QVariantMap{{UserSettings::downloadLimitValue.key(), 0},
                       {UserSettings::uploadLimitValue.key(), 5000000},
                       {UserSettings::connectionsLimitValue.key(), 1}}
        << true << false << false << 32 << 1000000 << 8 << true;
    // Stored as text by an INI file edited by hand.
    QTest::newRow("text-values")
        << QVariantMap{{UserSettings::seedEnabled.key(), QStringLiteral("false")},
                       {UserSettings::uploadLimitEnabled.key(), QStringLiteral("true")},
                       {UserSettings::uploadLimitValue.key(), QStringLiteral("256")}}
        << false << false << true << 128 << 256 << 32 << true;
}

void TestSettingsDialog::showLoads()
{
    QFETCH(QVariantMap, stored);
    {
        // The dialog was already built in init, so these values can reach its widgets only if it
        // reads the store on being shown.
        QSettings settings;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    dialog->show();
    QVERIFY(dialog->isVisible());

    QTEST(widget<QCheckBox>("seedCheckBox")->isChecked(), "seed");
    // No row stores a data path, so the default directory is expected throughout.
    QCOMPARE(widget<QLineEdit>("dataPathEdit")->text(), defaultDataDir());
    QTEST(widget<QCheckBox>("downloadCheckBox")->isChecked(), "downloadLimited");
    // The same column serves the check box and the spin box, because loading must also set the
    // enabled state, without a click.
    QTEST(widget<QSpinBox>("downloadSpin")->isEnabled(), "downloadLimited");
    QTEST(widget<QCheckBox>("uploadCheckBox")->isChecked(), "uploadLimited");
    QTEST(widget<QSpinBox>("uploadSpin")->isEnabled(), "uploadLimited");
    QTEST(widget<QSpinBox>("downloadSpin")->value(), "downloadRate");
    QTEST(widget<QSpinBox>("uploadSpin")->value(), "uploadRate");
    QTEST(widget<QSpinBox>("connectionsSpin")->value(), "connections");
    QTEST(widget<QCheckBox>("utpCheckBox")->isChecked(), "utp");
}

void TestSettingsDialog::okWithoutChange()
{
    // An out-of-range value that the user never touches: it is displayed as 32, and OK must write
    // that 32 back.
    QSettings().setValue(UserSettings::downloadLimitValue.key(), 0);
    QSignalSpy moves(dialog.get(), &SettingsDialog::moveGameDataRequested);
    QStringList keysSeenByReceiver;
    // The keys are read while accepted is being emitted. This proves that a receiver of the signal
    // already finds the settings stored, which a look at the store after the click could not show.
    connect(dialog.get(), &QDialog::accepted, this,
            [&keysSeenByReceiver] { keysSeenByReceiver = QSettings().allKeys(); });

    dialog->show();
    widget<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok)->click();

    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QCOMPARE(moves.count(), 0);
    // The data path key is missing on purpose: an unchanged directory is not written, so the store
    // goes on following the default. Both lists are sorted because only their contents matter.
    QStringList expected{
        UserSettings::seedEnabled.key(),        UserSettings::downloadLimitEnabled.key(),
        UserSettings::uploadLimitEnabled.key(), UserSettings::downloadLimitValue.key(),
        UserSettings::uploadLimitValue.key(),   UserSettings::connectionsLimitValue.key(),
        UserSettings::utpEnabled.key()};
    expected.sort();
    keysSeenByReceiver.sort();
    QCOMPARE(keysSeenByReceiver, expected);

    QSettings settings;
    // The 0 has become 32, while the settings that were absent are now stored with their defaults.
    QCOMPARE(settings.value(UserSettings::downloadLimitValue.key()).toInt(), 32);
    QCOMPARE(settings.value(UserSettings::uploadLimitValue.key()).toInt(), 128);
    QCOMPARE(settings.value(UserSettings::connectionsLimitValue.key()).toInt(), 32);
    QCOMPARE(settings.value(UserSettings::seedEnabled.key()).toBool(), true);
    QCOMPARE(settings.value(UserSettings::utpEnabled.key()).toBool(), true);
    QCOMPARE(settings.value(UserSettings::downloadLimitEnabled.key()).toBool(), false);
}

// The stored path is compared with the one put into the dialog. The first two rows spell the same
// directory differently and must not cause a move. A null stored path means the key is not written
// at all.
void TestSettingsDialog::directoryChange_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("moves");

    // Paths relative to the sandbox; "link" points at "games".
    QTest::newRow("trailing-slash") << "games"
                                    << "games/" << false;
    QTest::newRow("through-symlink") << "games"
                                     << "link/" << false;
    QTest::newRow("other-directory") << "games"
                                     << "other" << true;
    // The default directory does not exist at this point, and changing away from it must still be
    // announced.
    QTest::newRow("from-default-missing") << QString() << "other" << true;
}

void TestSettingsDialog::directoryChange()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(bool, moves);

    const QString root = sandbox->path() + QLatin1Char('/');
    QVERIFY(QDir().mkdir(root + QStringLiteral("games")));
    QVERIFY(QDir().mkdir(root + QStringLiteral("other")));
    QVERIFY(QFile::link(root + QStringLiteral("games"), root + QStringLiteral("link")));
    // The path the dialog is expected to treat as current, either the stored one or the default.
    // It later serves as the expected origin of the move.
    const QString storedPath = stored.isNull() ? defaultDataDir() : root + stored;
    if (!stored.isNull())
        QSettings().setValue(UserSettings::dataPath.key(), storedPath);

    // Filled inside the signal handler, so it keeps the state of the store at the moment of
    // emission. If it stays empty, the signal never came.
    QVariantMap atMove;
    connect(dialog.get(), &SettingsDialog::moveGameDataRequested, this,
            [&atMove](const QString &from, const QString &to) {
                QSettings settings;
                atMove[QStringLiteral("from")] = from;
                atMove[QStringLiteral("to")] = to;
                atMove[QStringLiteral("datapath")] = settings.value(UserSettings::dataPath.key());
                atMove[QStringLiteral("networkKeys")] =
                    settings.contains(UserSettings::connectionsLimitValue.key());
                atMove[QStringLiteral("seedKey")] =
                    settings.contains(UserSettings::seedEnabled.key());
            });

    dialog->show();
    widget<QLineEdit>("dataPathEdit")->setText(root + shown);
    dialog->accept();

    QCOMPARE(!atMove.isEmpty(), moves);
    if (!moves) {
        // The original spelling has to survive: after "games/" or "link/" was entered, the store
        // still says "games".
        QCOMPARE(QSettings().value(UserSettings::dataPath.key()).toString(), storedPath);
        return;
    }
    QCOMPARE(atMove.value("from").toString(), storedPath);
    QCOMPARE(atMove.value("to").toString(), root + shown);
    // The receiver sees the new directory stored, the network keys not yet.
    QCOMPARE(atMove.value("datapath").toString(), root + shown);
    // Together these checks fix the order within accept: seed setting and directory first, then
    // the move signal, then the network settings. A receiver must therefore not rely on the
    // network keys while handling the signal.
    QCOMPARE(atMove.value("seedKey").toBool(), true);
    QCOMPARE(atMove.value("networkKeys").toBool(), false);
    // Once accept has returned, the network settings are stored as well, so the move did not cut
    // the saving short.
    QVERIFY(QSettings().contains(UserSettings::connectionsLimitValue.key()));
}

void TestSettingsDialog::uncheckedLimitKeepsValue()
{
    {
        QSettings settings;
        settings.setValue(UserSettings::uploadLimitEnabled.key(), true);
        settings.setValue(UserSettings::uploadLimitValue.key(), 500);
    }
    dialog->show();
    auto *check = widget<QCheckBox>("uploadCheckBox");
    auto *spin = widget<QSpinBox>("uploadSpin");
    QVERIFY(spin->isEnabled());
    // Switches the stored limit off. The spin box is greyed out but keeps its 500.
    check->click();
    QVERIFY(!spin->isEnabled());
    dialog->accept();

    QSettings settings;
    QCOMPARE(settings.value(UserSettings::uploadLimitEnabled.key()).toBool(), false);
    // Saving must include the value of a disabled spin box, so that the user finds the old rate
    // again on re-enabling the limit.
    QCOMPARE(settings.value(UserSettings::uploadLimitValue.key()).toInt(), 500);

    // A click switches the box while open; the next opening resets it from the store.
    widget<QCheckBox>("downloadCheckBox")->click();
    QVERIFY(widget<QSpinBox>("downloadSpin")->isEnabled());
    // Rejecting leaves the store alone. The earlier accept saved the download limit as off, so
    // showing the dialog again disables the spin box.
    dialog->reject();
    dialog->show();
    QVERIFY(!widget<QSpinBox>("downloadSpin")->isEnabled());
}

void TestSettingsDialog::cancelStoresNothing()
{
    QSignalSpy moves(dialog.get(), &SettingsDialog::moveGameDataRequested);
    dialog->show();
    // Edits a check box, a spin box and the path, so that a leak of any of these into the store
    // would be noticed.
    widget<QCheckBox>("seedCheckBox")->click();
    widget<QSpinBox>("connectionsSpin")->setValue(200);
    widget<QLineEdit>("dataPathEdit")->setText(sandbox->path());
    widget<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel)->click();

    QVERIFY(!dialog->isVisible());
    QCOMPARE(moves.count(), 0);
    // Not even defaults may be written on Cancel; the store has to be as empty as init left it.
    QVERIFY(QSettings().allKeys().isEmpty());
    dialog->show();
    // The same dialog object is shown again, so the rejected 200 and the sandbox path must have
    // been replaced by freshly loaded values.
    QCOMPARE(widget<QSpinBox>("connectionsSpin")->value(), 32);
    QCOMPARE(widget<QLineEdit>("dataPathEdit")->text(), defaultDataDir());
}

void TestSettingsDialog::sameDirectory_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    // Relative to the sandbox, which holds "dir", "dir2" and "link" -> "dir".
    QTest::newRow("identical-text") << "dir"
                                    << "dir" << true;
    QTest::newRow("trailing-slash") << "dir/"
                                    << "dir" << true;
    QTest::newRow("symlink-both-exist") << "link"
                                        << "dir" << true;
    // Both paths exist and lead to one directory on disk, although their texts differ.
    QTest::newRow("dot-segments-existing") << "dir2/../dir"
                                           << "dir" << true;
    QTest::newRow("different-existing") << "dir"
                                        << "dir2" << false;
    // With nothing on disk to resolve, the cleaned texts decide: "gone/x/../y" and "gone/y/" both
    // reduce to "gone/y".
    QTest::newRow("neither-exists-cleaned") << "gone/x/../y"
                                            << "gone/y/" << true;
    QTest::newRow("neither-exists-different") << "gone/a"
                                              << "gone/b" << false;
    // Cleaning the text would turn "dir/missing/.." into "dir", but on disk it cannot be resolved
    // because "missing" is not there. A path that exists and one that does not count as different,
    // whatever their texts reduce to.
    QTest::newRow("only-one-exists") << "dir/missing/.."
                                     << "dir" << false;
}

void TestSettingsDialog::sameDirectory()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    const QString root = sandbox->path() + QLatin1Char('/');
    QVERIFY(QDir().mkdir(root + QStringLiteral("dir")));
    QVERIFY(QDir().mkdir(root + QStringLiteral("dir2")));
    QVERIFY(QFile::link(root + QStringLiteral("dir"), root + QStringLiteral("link")));
    QTEST(isSameDirectory(root + a, root + b), "same");
    // The answer must not depend on the order of the arguments; this matters most for the row
    // where only one path exists.
    QTEST(isSameDirectory(root + b, root + a), "same");
}

// The prepare column picks the state of the target directory: "empty", "hidden" with one dot file
// inside, "locked" without write permission, or "none" for no target at all. An empty expectBox
// means that no message box may appear.
void TestSettingsDialog::selectPath_data()
{
    QTest::addColumn<QString>("choose");    // relative to the sandbox; empty cancels
    QTest::addColumn<QString>("prepare");   // what the chosen directory holds
    QTest::addColumn<QString>("expectBox"); // last line of the box text
    QTest::addColumn<bool>("taken");

    QTest::newRow("empty-writable") << "target"
                                    << "empty" << QString() << true;
    // A listing that leaves out hidden entries would take this directory for empty.
    QTest::newRow("hidden-file-only")
        << "target"
        << "hidden"
        << "Directory is not empty, we need empty directory to relocate "
           "game data."
        << false;
    QTest::newRow("not-writable") << "target"
                                  << "locked"
                                  << "Directory is not writable, make sure that you are not using "
                                     "system directory."
                                  << false;
    QTest::newRow("cancelled") << QString() << "empty" << QString() << false;
    // Picking the directory already in use ends quietly: it is neither validated nor refused, and
    // the text stays the same.
    QTest::newRow("current-again") << "data/game_data"
                                   << "none" << QString() << false;
}

void TestSettingsDialog::selectPath()
{
    QFETCH(QString, choose);
    QFETCH(QString, prepare);
    QFETCH(QString, expectBox);
    QFETCH(bool, taken);

    const QString target = sandbox->path() + QStringLiteral("/target");
    if (prepare != QLatin1String("none"))
        QVERIFY(QDir().mkdir(target));
    if (prepare == QLatin1String("hidden")) {
        QFile hidden(target + QStringLiteral("/.keep"));
        // Opening for writing is enough to create the file, which stays empty and is closed at the
        // end of the block.
        QVERIFY(hidden.open(QIODevice::WriteOnly));
    }
    if (prepare == QLatin1String("locked"))
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ExeOwner |
                                                  QFile::ReadGroup | QFile::ExeGroup |
                                                  QFile::ReadOther | QFile::ExeOther));

    dialog->show();
    const QString before = widget<QLineEdit>("dataPathEdit")->text();
    // Makes the later check meaningful: if the directory exists after the click, the click created
    // it.
    QVERIFY(!QFileInfo::exists(before));

    testsupport::ModalAnswerer responder;
    const QString chosen =
        choose.isEmpty() ? QString() : sandbox->path() + QLatin1Char('/') + choose;
    // The answer has to be in place before the click, because a modal chooser holds up the test
    // until it is dealt with.
    responder.chooseDirectory(chosen);
    testsupport::LogCapture log;
    {
        // The guard is created for the locked row alone and ends with this block, so the checks
        // that follow run as the original user.
        std::unique_ptr<fsfixture::RunAsNobody> nobody;
        if (prepare == QLatin1String("locked")) {
            nobody = std::make_unique<fsfixture::RunAsNobody>();
            QVERIFY(nobody->ok());
            // Permission bits do not hold back root, so the target is first shown to be unwritable
            // for the user now in effect.
            QVERIFY2(!QFileInfo(target).isWritable(), "the check would pass vacuously");
        }
        widget<QToolButton>("dataPathButton")->click();
    }

    // One chooser only, even after a refusal: the dialog does not ask again by itself. The next
    // check skips the locked row, whose click runs as a user with just read and traverse rights on
    // the sandbox.
    QCOMPARE(responder.fileDialogs(), 1);
    // The chooser opens in the game directory, which is created for it.
    if (prepare != QLatin1String("locked"))
        QVERIFY(QFileInfo(before).isDir());
    // A refused or cancelled choice leaves the previous path in the field.
    QCOMPARE(widget<QLineEdit>("dataPathEdit")->text(), taken ? chosen : before);
    // The log line tells whether validation was reached. It is expected for accepted and refused
    // directories, but not after cancelling or picking the current one.
    QCOMPARE(log.contains(
                 QStringLiteral("SettingsDialog::selectPath() validating path \"%1\"").arg(chosen)),
             !expectBox.isEmpty() || taken);
    if (expectBox.isEmpty()) {
        QVERIFY(responder.messageBoxes().isEmpty());
    } else {
        // An entry is the title and the text joined by a bar. The text repeats the title, then
        // gives the reason after a blank line.
        QCOMPARE(responder.messageBoxes(),
                 QStringList{QStringLiteral("Unable to use selected directory|Unable to use "
                                            "selected directory\n\n") +
                             expectBox});
    }
    // Validation may only look: the target and its hidden file must still be there, even after a
    // refusal.
    if (prepare != QLatin1String("none"))
        QVERIFY(QFileInfo(target).isDir());
    if (prepare == QLatin1String("hidden"))
        QVERIFY(QFile::exists(target + QStringLiteral("/.keep")));
    // Nothing is stored before OK.
    QVERIFY(QSettings().allKeys().isEmpty());
}

// The generated main calls initMain before constructing the application. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestSettingsDialog)
#include "tst_settingsdialog.moc"
