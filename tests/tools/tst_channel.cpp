// The static update channel, served by Debian's nginx with the server block
// the tool writes, by nginx with a studio's own TLS server block around the
// tool's locations, and by the tool's own server: all must answer every
// request alike, and the launcher's UpdateServer must get its three verdicts.
#include "publishtool.h"
#include "support/modalanswerer.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "update/updateserver.h"

#include "app/launchercontext.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

using testsupport::readFile;
using tooltest::runPublish;

namespace {

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

const QByteArray launcherPage = "https://tarnwick.example/get-the-new-launcher";

const QByteArray emptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

} // namespace

enum class Server { Nginx, NginxTls, Serve };
Q_DECLARE_METATYPE(Server)

class TestChannel : public QObject
{
    Q_OBJECT

public slots:
    void openUrl(const QUrl &url) { openedUrls.append(url); }

private slots:
    void initTestCase();
    void cleanupTestCase();

    void answers_data();
    void answers();
    void updateServerVerdicts_data();
    void updateServerVerdicts();
    void republishReplacesTheRelease();
    void badChannelInput_data();
    void badChannelInput();

private:
    QString path(const QString &relative) const { return sandbox->filePath(relative); }
    QString publish(const QString &torrent, const QString &channel, const QStringList &options);
    int get(Server server, const QByteArray &path, const QByteArray &agent, QByteArray *body);

    std::unique_ptr<QTemporaryDir> sandbox;
    QByteArray release1;
    QByteArray release2;
    quint16 nginxPort = 0;
    quint16 tlsPort = 0;     // the studio's own server block, with TLS
    quint16 oldOnlyPort = 0; // a channel that accepts no launcher of today
    tooltest::Nginx nginx;
    tooltest::ServeProcess serve;
    QList<QUrl> openedUrls;
};

QString TestChannel::publish(const QString &torrent, const QString &channel,
                             const QStringList &options)
{
    const tooltest::ToolRun run = runPublish(
        QStringList{QStringLiteral("channel"), torrent, QStringLiteral("-o"), channel} + options);
    return run.exitCode == 0 ? QString() : QString::fromUtf8(run.err);
}

int TestChannel::get(Server server, const QByteArray &target, const QByteArray &agent,
                     QByteArray *body)
{
    if (server == Server::NginxTls) {
        QString error;
        const int status =
            tooltest::httpsGet(tlsPort, path(QStringLiteral("tls/cert.pem")),
                               QStringLiteral("localhost"), target, agent, body, &error);
        if (status == 0)
            qWarning() << "TLS request failed:" << error;
        return status;
    }
    return tooltest::httpGet(server == Server::Nginx ? nginxPort : serve.port(), target, agent,
                             body);
}

void TestChannel::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       path(QStringLiteral("settings")));
    QCoreApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("ChannelTest"));

    QVERIFY(testsupport::makePayload(path(QStringLiteral("game/linux")),
                                     {{"velto-demo-game", 30000}, {"assets/a.png", 90000}}));
    // Two releases of one game: the second only differs in its comment,
    // which is enough for a different torrent file and digest.
    for (const QString &release : {QStringLiteral("1"), QStringLiteral("2")}) {
        const tooltest::ToolRun run = runPublish(
            {QStringLiteral("torrent"), path(QStringLiteral("game")), QStringLiteral("-o"),
             path(QStringLiteral("release%1.torrent").arg(release)), QStringLiteral("-t"),
             QStringLiteral("http://127.0.0.1:6969/announce"), QStringLiteral("--comment"),
             QStringLiteral("release ") + release});
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }
    release1 = readFile(path(QStringLiteral("release1.torrent")));
    release2 = readFile(path(QStringLiteral("release2.torrent")));
    QVERIFY(md5(release1) != md5(release2));

    nginxPort = tooltest::freePort();
    oldOnlyPort = tooltest::freePort();
    tlsPort = tooltest::freePort();
    QVERIFY(nginxPort != 0 && oldOnlyPort != 0 && tlsPort != 0);
    QCOMPARE(QSet<quint16>({nginxPort, oldOnlyPort, tlsPort}).size(), 3);
    QString error =
        publish(path(QStringLiteral("release1.torrent")), path(QStringLiteral("channel")),
                {QStringLiteral("--url-prefix"), QStringLiteral("/channel/"),
                 QStringLiteral("--launcher-page"), QString::fromLatin1(launcherPage),
                 QStringLiteral("--nginx-listen"), QStringLiteral("127.0.0.1:%1").arg(nginxPort)});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = publish(path(QStringLiteral("release1.torrent")), path(QStringLiteral("old-only")),
                    {QStringLiteral("--launcher-page"), QString::fromLatin1(launcherPage),
                     QStringLiteral("--agent"), QStringLiteral("VeltoLauncher/3"),
                     QStringLiteral("--nginx-listen"),
                     QStringLiteral("127.0.0.1:%1").arg(oldOnlyPort)});
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The studio's server: TLS with a certificate of its own, its own lines,
    // and the channel's locations included.
    QDir().mkpath(path(QStringLiteral("tls")));
    QVERIFY2(tooltest::makeCertificate(path(QStringLiteral("tls/cert.pem")),
                                       path(QStringLiteral("tls/key.pem")), &error),
             qPrintable(error));
    QFile studio(path(QStringLiteral("tls/studio.conf")));
    QVERIFY(studio.open(QIODevice::WriteOnly));
    studio.write(QStringLiteral("server {\n"
                                "    listen 127.0.0.1:%1 ssl;\n"
                                "    server_name localhost;\n"
                                "    ssl_certificate \"%2\";\n"
                                "    ssl_certificate_key \"%3\";\n"
                                "    add_header X-Studio \"own line\" always;\n"
                                "    include \"%4\";\n"
                                "    location / {\n"
                                "        return 404;\n"
                                "    }\n"
                                "}\n")
                     .arg(tlsPort)
                     .arg(path(QStringLiteral("tls/cert.pem")), path(QStringLiteral("tls/key.pem")),
                          path(QStringLiteral("channel/nginx-locations.conf")))
                     .toUtf8());
    studio.close();

    QVERIFY2(nginx.start({path(QStringLiteral("channel/nginx.conf")),
                          path(QStringLiteral("old-only/nginx.conf")),
                          path(QStringLiteral("tls/studio.conf"))},
                         nginxPort, path(QStringLiteral("nginx")), &error),
             qPrintable(error));
    QVERIFY2(serve.start({QStringLiteral("--channel"), path(QStringLiteral("channel")),
                          QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")},
                         &error),
             qPrintable(error));
}

void TestChannel::cleanupTestCase()
{
    nginx.stop();
    QCOMPARE(serve.stop(), 0);
}

void TestChannel::answers_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // "FRESH", "UPDATE", "LAUNCHER" or the exact body

    const QByteArray current = md5(readFile(sandbox->filePath(QStringLiteral("release1.torrent"))));
    const QByteArray latest = "/channel/linux/latest/";
    const QByteArray agent = "VeltoLauncher/2";
    const QList<std::pair<Server, const char *>> servers = {
        {Server::Nginx, "nginx"}, {Server::NginxTls, "nginx-tls"}, {Server::Serve, "serve"}};
    for (const auto &[useNginx, server] : servers) {
        auto row = [&, server = server](const char *name) {
            return &QTest::newRow(qPrintable(QStringLiteral("%1/%2").arg(server, name)));
        };
        *row("current-digest") << useNginx << latest + current << agent << 200
                               << QByteArray("FRESH");
        *row("other-digest") << useNginx << latest + md5("older") << agent << 200
                             << QByteArray("UPDATE");
        *row("no-torrent-yet") << useNginx << latest + emptyDigest << agent << 200
                               << QByteArray("UPDATE");
        *row("query-ignored") << useNginx << latest + current + "?t=1" << agent << 200
                              << QByteArray("FRESH");
        *row("dot-segments") << useNginx << "/channel/linux/x/../latest/" + current << agent << 200
                             << QByteArray("FRESH");
        *row("old-launcher") << useNginx << latest + current << QByteArray("VeltoLauncher/1") << 200
                             << QByteArray("LAUNCHER");
        *row("browser") << useNginx << latest + md5("older") << QByteArray("Mozilla/5.0") << 200
                        << QByteArray("LAUNCHER");
        *row("no-agent") << useNginx << latest + current << QByteArray() << 200
                         << QByteArray("LAUNCHER");
        *row("agent-case-differs") << useNginx << latest + current << QByteArray("veltolauncher/2")
                                   << 200 << QByteArray("LAUNCHER");
        *row("without-prefix") << useNginx << "/linux/latest/" + current << agent << 404
                               << QByteArray();
        *row("unpublished-platform") << useNginx << QByteArray("/channel/mac/latest/") + current
                                     << agent << 404 << QByteArray();
        *row("no-digest") << useNginx << latest << agent << 404 << QByteArray();
        *row("update-file-directly")
            << useNginx << QByteArray("/channel/linux/update") << agent << 404 << QByteArray();
        *row("settings-file") << useNginx << QByteArray("/channel/channel.ini") << agent << 404
                              << QByteArray();
        *row("internal-location") << useNginx << QByteArray("/.velto-channel/linux/update") << agent
                                  << 404 << QByteArray();
    }
}

void TestChannel::answers()
{
    QFETCH(Server, server);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, agent);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    QByteArray got;
    QCOMPARE(get(server, path, agent, &got), status);
    if (status != 200)
        return;
    if (body == "UPDATE")
        body = "UPDATE:" + release1;
    else if (body == "LAUNCHER")
        body = "LAUNCHER:" + launcherPage;
    QCOMPARE(got.size(), body.size());
    QVERIFY(got == body);
}

void TestChannel::updateServerVerdicts_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QByteArray>("torrentBefore"); // null: no torrent file yet
    QTest::addColumn<QString>("lastMessage");
    QTest::addColumn<int>("verdict"); // 0 fresh, 1 updated, 2 launcher page

    QTest::newRow("fresh") << nginxPort << release1 << "No updates avaliable" << 0;
    QTest::newRow("older-torrent")
        << nginxPort << QByteArray("d8:announce0:e") << "BT-info updated" << 1;
    QTest::newRow("no-torrent-yet") << nginxPort << QByteArray() << "BT-info updated" << 1;
    QTest::newRow("launcher-too-old")
        << oldOnlyPort << release1 << "Update launcher and try again!" << 2;
}

void TestChannel::updateServerVerdicts()
{
    QFETCH(quint16, port);
    QFETCH(QByteArray, torrentBefore);
    QFETCH(QString, lastMessage);
    QFETCH(int, verdict);

    const QString prefix = port == nginxPort ? QStringLiteral("/channel/") : QStringLiteral("/");
    testsupport::setUpPaths(
        path(QStringLiteral("launcher")),
        QStringLiteral("[global]\nname=ChannelTest\nchannel=http://127.0.0.1:%1%2\n")
            .arg(port)
            .arg(prefix)
            .toUtf8());
    QFile::remove(getGameTorrentFile());
    if (!torrentBefore.isNull()) {
        QFile file(getGameTorrentFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(torrentBefore);
    }

    testsupport::ModalAnswerer answerer;
    answerer.answer(QStringLiteral("Launcher need to be updated"), QMessageBox::Ok);
    openedUrls.clear();
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");

    UpdateServer server(launcherContext());
    QSignalSpy messages(&server, &UpdateServer::message);
    QSignalSpy success(&server, &UpdateServer::success);
    QSignalSpy error(&server, &UpdateServer::error);
    server.checkUpdates();
    QTRY_COMPARE_WITH_TIMEOUT(messages.last().first().toString(), lastMessage, 15000);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    QCOMPARE(error.size(), 0);
    if (verdict == 2) {
        QCOMPARE(success.size(), 0);
        QCOMPARE(answerer.titles(), QStringList{QStringLiteral("Launcher need to be updated")});
        QCOMPARE(openedUrls, QList<QUrl>{QUrl(QString::fromLatin1(launcherPage))});
    } else {
        QCOMPARE(success.size(), 1);
        QCOMPARE(success.first().first().toBool(), verdict == 1);
        QVERIFY(answerer.titles().isEmpty());
    }
    // Whatever the verdict, the launcher ends up holding the current release.
    QVERIFY(readFile(getGameTorrentFile()) == (verdict == 1 ? release1 : torrentBefore));
}

void TestChannel::republishReplacesTheRelease()
{
    const QString channel = path(QStringLiteral("channel"));
    // The studio edits the server block the tool wrote; a release keeps it.
    QByteArray block = readFile(channel + QStringLiteral("/nginx.conf"));
    block.replace("server {\n", "server {\n    # studio: ssl lines go here\n");
    QFile edited(channel + QStringLiteral("/nginx.conf"));
    QVERIFY(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
    edited.write(block);
    edited.close();

    // Nothing but --output: the prefix, page and listen address stay as they are.
    const QString error = publish(path(QStringLiteral("release2.torrent")), channel, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(readFile(channel + QStringLiteral("/nginx.conf")), block);

    // The last release's players are told to update, to the new torrent.
    QCOMPARE(QDir(channel + QStringLiteral("/linux/latest")).entryList(QDir::Files | QDir::Hidden),
             QStringList{QString::fromLatin1(md5(release2))});
    for (const Server server : {Server::Nginx, Server::NginxTls, Server::Serve}) {
        QByteArray got;
        QCOMPARE(get(server, "/channel/linux/latest/" + md5(release1), "VeltoLauncher/2", &got),
                 200);
        QVERIFY(got == "UPDATE:" + release2);
        QCOMPARE(get(server, "/channel/linux/latest/" + md5(release2), "VeltoLauncher/2", &got),
                 200);
        QCOMPARE(got, QByteArray("FRESH"));
        QCOMPARE(get(server, "/channel/linux/latest/" + md5(release2), "VeltoLauncher/1", &got),
                 200);
        QCOMPARE(got, "LAUNCHER:" + launcherPage);
    }
    QVERIFY(readFile(channel + QStringLiteral("/nginx.conf"))
                .contains("listen 127.0.0.1:" + QByteArray::number(nginxPort) + ";"));
}

void TestChannel::badChannelInput_data()
{
    QTest::addColumn<QString>("torrent");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("reason");

    const QString release = QStringLiteral("release1.torrent");
    QTest::newRow("missing-torrent") << "nothing.torrent" << QStringList() << "unable to read";
    QTest::newRow("not-a-torrent") << "channel/channel.ini" << QStringList() << "is not a torrent";
    QTest::newRow("other-platform")
        << release << QStringList{"--platform", "mac"}
        << "the torrent's root folder is \"linux\", but the mac launcher";
    QTest::newRow("page-not-http")
        << release << QStringList{"--launcher-page", "file:///etc/passwd"} << "bad launcher page";
    QTest::newRow("agent-with-quote")
        << release << QStringList{"--agent", "Velto\"; return 200 x; #"} << "bad user agent";
    QTest::newRow("prefix-without-slash")
        << release << QStringList{"--url-prefix", "channel"} << "bad URL prefix";
    QTest::newRow("listen-with-directive")
        << release << QStringList{"--nginx-listen", "80; include /etc/passwd"}
        << "bad listen address";
}

void TestChannel::badChannelInput()
{
    QFETCH(QString, torrent);
    QFETCH(QStringList, options);
    QFETCH(QString, reason);

    const QString channel = path(QStringLiteral("bad-channel"));
    const QString error = publish(path(torrent), channel, options);
    QVERIFY2(error.startsWith(QStringLiteral("velto-publish channel: ")), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(!QFileInfo::exists(channel + QStringLiteral("/nginx.conf")));
    QVERIFY(!QFileInfo::exists(channel + QStringLiteral("/linux/update")));
}

QTEST_MAIN(TestChannel)
#include "tst_channel.moc"
