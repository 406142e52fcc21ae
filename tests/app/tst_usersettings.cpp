/*
 * Pins the key, the default and the type conversion of the player's stored settings. Settings of
 * different types pass through one table by way of Probe, which turns each typed read into a
 * QVariant. Every row reads its setting from an empty store first, then writes a raw value under
 * the key spelt out by hand and reads again. The window position is tested apart, because its
 * default comes from the caller.
 */
#include "app/paths.h"
#include "app/usersettings.h"
#include "support/testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// One row's view of a setting, whatever its type.
struct Probe
{
    QString key;
    std::function<QVariant(const QSettings &)> read;
};

// Captures the setting by reference, so it must outlive the probe. The rows pass only named
// UserSettings objects, not temporaries.
template<typename T>
Probe probe(const UserSetting<T> &setting)
{
    return {setting.key(), [&setting](const QSettings &store) {
                return QVariant::fromValue(setting.value(store));
            }};
}

} // namespace

// Lets a test column carry a Probe inside a QVariant. The macro has to stand outside any
// namespace, after the complete type.
Q_DECLARE_METATYPE(Probe)

class TestUserSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void keysAndDefaults_data();
    void keysAndDefaults();
    void windowPositionDefaultIsTheReaders();

private:
    QTemporaryDir sandbox;
};

void TestUserSettings::initTestCase()
{
    testsupport::isolateUserEnvironment();
    testsupport::setUpPaths(sandbox.path());
}

void TestUserSettings::init()
{
    // Runs before every row, so the first read in keysAndDefaults() finds no value left by the row
    // before.
    QSettings().clear();
}

void TestUserSettings::keysAndDefaults_data()
{
    QTest::addColumn<Probe>("setting");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("fallback"); // read from an empty store
    QTest::addColumn<QVariant>("stored");   // written by hand under the key
    QTest::addColumn<QVariant>("read");     // what the setting makes of it

    // The default data path is derived from the directories that initTestCase() set up, not from a
    // constant.
    const QString dataDir = sandbox.path() + QStringLiteral("/data/game_data");
    QTest::newRow("data-path") << probe(UserSettings::dataPath) << "bt/datapath"
                               << QVariant(dataDir) << QVariant("/games/g/")
                               << QVariant("/games/g/");
    // The text "false" stands for what an INI file gives back, where values are read as strings.
    QTest::newRow("seed") << probe(UserSettings::seedEnabled) << "bt/seed_enabled" << QVariant(true)
                          << QVariant("false") << QVariant(false);
    QTest::newRow("utp") << probe(UserSettings::utpEnabled) << "bt/utp_enabled" << QVariant(true)
                         << QVariant(false) << QVariant(false);
    QTest::newRow("upload-limited")
        << probe(UserSettings::uploadLimitEnabled) << "bt/upload_limit_enabled" << QVariant(false)
        << QVariant("true") << QVariant(true);
    QTest::newRow("upload-limit") << probe(UserSettings::uploadLimitValue)
                                  << "bt/upload_limit_value" << QVariant(128) << QVariant("256")
                                  << QVariant(256);
    QTest::newRow("download-limited")
        << probe(UserSettings::downloadLimitEnabled) << "bt/download_limit_enabled"
        << QVariant(false) << QVariant(true) << QVariant(true);
    // Text that is no number reads as 0 and not as the default of 128: the default applies only
    // when the key is absent.
    QTest::newRow("download-limit")
        << probe(UserSettings::downloadLimitValue) << "bt/download_limit_value" << QVariant(128)
        << QVariant("fast") << QVariant(0);
    QTest::newRow("connections") << probe(UserSettings::connectionsLimitValue)
                                 << "bt/connections_limit_value" << QVariant(32) << QVariant(80)
                                 << QVariant(80);
}

// The keys are the player's stored settings: a respelt key silently forgets them.
void TestUserSettings::keysAndDefaults()
{
    QFETCH(Probe, setting);
    QFETCH(QString, key);
    QFETCH(QVariant, fallback);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, read);

    QCOMPARE(setting.key, key);
    QSettings store;
    // Must come before setValue(), while the key is still absent.
    QCOMPARE(setting.read(store), fallback);
    store.setValue(key, stored);
    QCOMPARE(setting.read(store), read);
}

void TestUserSettings::windowPositionDefaultIsTheReaders()
{
    QSettings store;
    QCOMPARE(UserSettings::windowX.key(), QStringLiteral("MainWindowX"));
    QCOMPARE(UserSettings::windowY.key(), QStringLiteral("MainWindowY"));
    QCOMPARE(UserSettings::windowX.value(store, 17), 17);
    // A negative coordinate is a real position, so it must come back as stored and not give way to
    // the default of 17.
    UserSettings::windowX.setValue(store, -40);
    QCOMPARE(UserSettings::windowX.value(store, 17), -40);
    QCOMPARE(store.value(QStringLiteral("MainWindowX")), QVariant(-40));
}

QTEST_GUILESS_MAIN(TestUserSettings)
#include "tst_usersettings.moc"
