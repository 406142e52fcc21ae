#include "publishtool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <signal.h>
#include <unistd.h>

namespace tooltest {

namespace {

QString toolPath()
{
    return qEnvironmentVariable("VELTO_PUBLISH");
}

} // namespace

ToolRun runPublish(const QStringList &arguments, int timeoutMs)
{
    ToolRun run;
    QProcess process;
    process.start(toolPath(), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = "velto-publish did not finish: " + process.readAllStandardError();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

quint16 freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

int httpGet(quint16 port, const QByteArray &path, const QByteArray &agent, QByteArray *body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!agent.isNull())
        request += "User-Agent: " + agent + "\r\n";
    socket.write(request + "\r\n");
    QByteArray reply;
    const QDeadlineTimer deadline(10000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    reply += socket.readAll();
    const int end = reply.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    const QList<QByteArray> status = reply.left(reply.indexOf("\r\n")).split(' ');
    *body = reply.mid(end + 4);
    return status.size() >= 2 ? status.at(1).toInt() : 0;
}

ServeProcess::~ServeProcess()
{
    stop();
}

bool ServeProcess::start(const QStringList &arguments, QString *error, int timeoutMs)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(toolPath(), QStringList{QStringLiteral("serve")} + arguments);
    const QDeadlineTimer deadline(timeoutMs);
    static const QRegularExpression channel(QStringLiteral("channel http://[^:]+:(\\d+)/"));
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        log += process.readAll();
        if (log.contains("velto-publish: ready\n")) {
            httpPort = quint16(channel.match(QString::fromUtf8(log)).captured(1).toUInt());
            return true;
        }
    }
    log += process.readAll();
    *error = QStringLiteral("serve did not get ready: ") + QString::fromUtf8(log);
    return false;
}

int ServeProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    log += process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

Nginx::~Nginx()
{
    stop();
}

bool Nginx::start(const QStringList &serverBlocks, quint16 port, const QString &workDir,
                  QString *error)
{
    QDir().mkpath(workDir);
    QFile conf(workDir + QStringLiteral("/nginx.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write the nginx configuration");
        return false;
    }
    // Workers run as root in the test, which reads the test's private files;
    // nginx insists on being told so.
    QByteArray text = geteuid() == 0 ? "user root;\n" : "";
    text += "worker_processes 1;\n"
            "error_log " +
            workDir.toUtf8() +
            "/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    access_log off;\n";
    for (const QString &block : serverBlocks)
        text += "    include \"" + block.toUtf8() + "\";\n";
    text += "}\n";
    conf.write(text);
    conf.close();
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nginx"),
                  {QStringLiteral("-p"), workDir, QStringLiteral("-c"), conf.fileName(),
                   QStringLiteral("-e"), workDir + QStringLiteral("/error.log"),
                   QStringLiteral("-g"),
                   QStringLiteral("daemon off; pid %1/nginx.pid;").arg(workDir)});
    if (!process.waitForStarted(5000)) {
        *error = QStringLiteral("nginx did not start: ") + process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        process.waitForFinished(100);
    }
    QFile log(workDir + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    *error = QStringLiteral("nginx did not listen: ") +
             QString::fromUtf8(process.readAll() + log.readAll());
    return false;
}

void Nginx::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGQUIT: workers finish their requests and the master exits.
    ::kill(pid_t(process.processId()), SIGQUIT);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

} // namespace tooltest
