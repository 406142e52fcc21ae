// The installed launcher from outside: exit status, log lines, a second
// instance, and what it leaves in a fresh HOME.
#include "launcherprocess.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {
const QByteArray kGameCfg = "[global]\n"
                            "name=Test Game\n"
                            "channel=http://127.0.0.1:9/\n"
                            "executable=linux/game\n";
const QString kGame = QStringLiteral("Test Game");
const QString kWindowTitle = QStringLiteral("Velto Launcher");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
} // namespace

class TestInstalled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installTreeCarriesItsPlugins();
    void speaksTlsToAnHttpsUpdateServer();
    void refusesWithoutConfiguration();
    void refusesSecondInstanceAndRecoversAfterKill();
    void freshHomeGetsLayoutVersionAndDataDirectory();
    void migratesOldLayout();
};

void TestInstalled::initTestCase()
{
    VELTO_REQUIRE_DESKTOP();
}

void TestInstalled::installTreeCarriesItsPlugins()
{
    // The launcher searches for plug-ins only beside itself, so an https
    // update server and the skin's images need these in the install tree.
    const QString prefix = qEnvironmentVariable("VELTO_PREFIX");
    for (const char *plugin :
         {"plugins/tls/libqopensslbackend.so", "plugins/imageformats/libqjpeg.so",
          "plugins/platforms/libqxcb.so", "lib/libQt6Core.so.6", "lib/libtorrent-rasterbar.so.2.0"})
        QVERIFY2(QFileInfo::exists(prefix + QLatin1Char('/') + QLatin1String(plugin)), plugin);
}

void TestInstalled::speaksTlsToAnHttpsUpdateServer()
{
    // Without its TLS plug-in the launcher would fail an https channel
    // before sending a byte; with it, the first byte is a TLS handshake record.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    connect(&server, &QTcpServer::newConnection, &server, [&server, &received] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &received] { received += socket->readAll(); });
    });
    LauncherSandbox sandbox("[global]\nname=Test Game\nchannel=https://127.0.0.1:" +
                            QByteArray::number(server.serverPort()) + "/\n");
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QTRY_VERIFY2_WITH_TIMEOUT(!received.isEmpty(), qPrintable(launcher.standardError()), 20000);
    QCOMPARE(received.at(0), char(0x16));
}

void TestInstalled::refusesWithoutConfiguration()
{
    LauncherSandbox sandbox{QByteArray()};
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());

    const quint64 box = launcher.waitForWindow(QStringLiteral("Unable to open game configuration"));
    QVERIFY2(box, qPrintable(launcher.standardError()));
    QVERIFY(launcher.pressReturn(box));
    QVERIFY(launcher.waitForExit());
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);

    const QString expected =
        QStringLiteral("MainWindow::MainWindow() unable to open configuration \"%1\"")
            .arg(sandbox.prefix() + QStringLiteral("/bin/../game_config/game.cfg"));
    QVERIFY2(launcher.standardError().split(QLatin1Char('\n')).contains(expected),
             qPrintable(launcher.standardError()));
    QVERIFY(!QFileInfo::exists(sandbox.home() + QStringLiteral("/.config/Tarnwick")));
}

void TestInstalled::refusesSecondInstanceAndRecoversAfterKill()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));

    LauncherProcess first(sandbox);
    QVERIFY(first.start());
    QVERIFY2(first.waitForWindow(kWindowTitle), qPrintable(first.standardError()));

    LauncherProcess second(sandbox);
    QVERIFY(second.start());
    const quint64 box = second.waitForWindow(QStringLiteral("Launcher is already running"));
    QVERIFY2(box, qPrintable(second.standardError()));
    QVERIFY(second.pressReturn(box));
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(first.isRunning());

    // A launcher that dies without cleaning up must not lock the player out.
    first.kill();
    LauncherProcess third(sandbox);
    QVERIFY(third.start());
    QVERIFY2(third.waitForWindow(kWindowTitle), qPrintable(third.standardError()));
    QVERIFY(third.isRunning());
}

void TestInstalled::freshHomeGetsLayoutVersionAndDataDirectory()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    QFile settings(sandbox.settingsFile(kGame));
    QVERIFY2(settings.open(QIODevice::ReadOnly), qPrintable(settings.fileName()));
    QVERIFY(settings.readAll().split('\n').contains("version=2"));
    QVERIFY(QFileInfo(sandbox.dataDir(kGame)).isDir());
}

void TestInstalled::migratesOldLayout()
{
    LauncherSandbox sandbox(kGameCfg);
    QVERIFY2(sandbox.isValid(), qPrintable(sandbox.error()));
    const QString old = sandbox.home() + QStringLiteral("/.local/share/Tarnwick/Launcher");
    writeFile(old + QStringLiteral("/duskhollow/linux/data.pak"), "game data");
    writeFile(old + QStringLiteral("/duskhollow.torrent"), "torrent");
    writeFile(sandbox.settingsFile(kGame), "[bt]\ndatapath=/somewhere/else\nseed_enabled=false\n");

    LauncherProcess launcher(sandbox);
    QVERIFY(launcher.start());
    QVERIFY2(launcher.waitForWindow(kWindowTitle), qPrintable(launcher.standardError()));

    const QString data = sandbox.dataDir(kGame);
    QFile moved(data + QStringLiteral("/game_data/linux/data.pak"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("game data"));
    QVERIFY(QFileInfo::exists(data + QStringLiteral("/game.torrent")));
    QVERIFY(!QFileInfo::exists(old));

    QSettings store(sandbox.settingsFile(kGame), QSettings::IniFormat);
    QVERIFY(!store.contains(QStringLiteral("bt/datapath")));
    QCOMPARE(store.value(QStringLiteral("bt/seed_enabled")).toBool(), false);
    QCOMPARE(store.value(QStringLiteral("version")).toInt(), 2);
}

QTEST_GUILESS_MAIN(TestInstalled)
#include "tst_installed.moc"
