/*
 * Checks how the launcher's file locations are composed from an application directory and a data
 * directory. Each data row names a helper as text, and one test body turns that text into a call
 * on a composed LauncherPaths, so new cases need only a row. A separate test takes the installed
 * context away and checks what the free functions return then.
 */
#include "app/launchercontext.h"
#include "support/testsupport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void composition_data();
    void composition();
    void emptyBeforeInitialisation();
};

void TestPaths::composition_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("expected");

    QTest::newRow("config-dir") << "game_config_dir"
                                << "/opt/game/bin/../game_config/";
    QTest::newRow("config-file") << "game_config_file"
                                 << "/opt/game/bin/../game_config/game.cfg";
    QTest::newRow("asset") << "asset:frame.png"
                           << "/opt/game/bin/../game_config/frame.png";
    QTest::newRow("asset-subdir") << "asset:skin/a.png"
                                  << "/opt/game/bin/../game_config/skin/a.png";
    QTest::newRow("asset-empty") << "asset:"
                                 << "/opt/game/bin/../game_config/";
    // Asset names are appended as given, so a leading slash yields a double slash.
    QTest::newRow("asset-leading-slash") << "asset:/x.png"
                                         << "/opt/game/bin/../game_config//x.png";
    QTest::newRow("torrent") << "torrent"
                             << "/home/p/.local/share/Tarnwick/G/game.torrent";
    QTest::newRow("data-dir") << "data"
                              << "/home/p/.local/share/Tarnwick/G/game_data";
}

void TestPaths::composition()
{
    QFETCH(QString, helper);
    QFETCH(QString, expected);

    const LauncherPaths paths = composeLauncherPaths(
        QStringLiteral("/opt/game/bin"), QStringLiteral("/home/p/.local/share/Tarnwick/G"));

    // A helper name without a branch leaves this empty and fails the row, as no row expects an
    // empty path.
    QString actual;
    if (helper == QLatin1String("game_config_dir"))
        actual = paths.game_config_dir;
    else if (helper == QLatin1String("game_config_file"))
        actual = paths.game_config_file;
    else if (helper.startsWith(QLatin1String("asset:")))
        actual = paths.asset(helper.mid(6));
    else if (helper == QLatin1String("torrent"))
        actual = paths.gameTorrentFile();
    else if (helper == QLatin1String("data"))
        actual = paths.defaultGameDataDirectory();
    QCOMPARE(actual, expected);
}

void TestPaths::emptyBeforeInitialisation()
{
    // Without a context both directories are empty. The torrent helper adds its own slash, while
    // the config directory normally brings one, so the asset name comes back bare.
    installLauncherContext(nullptr);
    QCOMPARE(getGameTorrentFile(), QStringLiteral("/game.torrent"));
    QCOMPARE(getAsset(QStringLiteral("a.png")), QStringLiteral("a.png"));
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
