/*
 * Runs the publishing tool and nginx as child processes and talks to them over loopback with
 * blocking sockets, so callers need no event loop. One-shot runs come back as a ToolRun; the two
 * server classes keep their QProcess between calls and stop it on destruction. Each server's
 * start() has to succeed before requests make sense, since it is what waits for the server to come
 * up. The plain and TLS GETs differ only in how they connect: both send the same request text and
 * share one reply reader.
 */
#include "publishtool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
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

// Reads a whole HTTP/1.1 reply until the server closes; returns the status.
int readReply(QAbstractSocket &socket, QByteArray *body)
{
    QByteArray reply;
    const QDeadlineTimer deadline(10000);
    // The loop ends when the server closes, which the "Connection: close" request header asks for,
    // or after ten seconds. What arrived by then is still parsed.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    // Bytes that came in together with the close may still be buffered once the state has changed.
    reply += socket.readAll();
    const int end = reply.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    // "HTTP/1.1 200 OK" splits into three parts, and part 1 gives 200. The body is handed over as
    // sent, with no transfer encoding undone.
    const QList<QByteArray> status = reply.left(reply.indexOf("\r\n")).split(' ');
    *body = reply.mid(end + 4);
    return status.size() >= 2 ? status.at(1).toInt() : 0;
}

QByteArray request(const QByteArray &path, const QByteArray &agent)
{
    QByteArray text = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    // isNull(), not isEmpty(): an empty but non-null agent still sends the header, with an empty
    // value.
    if (!agent.isNull())
        text += "User-Agent: " + agent + "\r\n";
    return text + "\r\n";
}

} // namespace

ToolRun runPublish(const QStringList &arguments, int timeoutMs)
{
    ToolRun run;
    QProcess process;
    process.start(toolPath(), arguments);
    // Also false when the program could not be started, so that case ends here too, with exitCode
    // left at -1 and out empty.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = "velto-publish did not finish: " + process.readAllStandardError();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // After a crash exitCode() means nothing, so -1 stands for it.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

quint16 freePort()
{
    // Port 0 lets the system pick; the listener closes on return, which frees the number for the
    // caller's server.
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
    socket.write(request(path, agent));
    return readReply(socket, body);
}

int httpsGet(quint16 port, const QString &caFile, const QString &peerName, const QByteArray &path,
             const QByteArray &agent, QByteArray *body, QString *error)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    socket.setSslConfiguration(tls);
    // The connection goes to the address, but the certificate is checked against peerName: one
    // issued for "localhost" alone would not match 127.0.0.1.
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, peerName);
    if (!socket.waitForEncrypted(10000)) {
        *error = socket.errorString();
        for (const QSslError &e : socket.sslHandshakeErrors())
            *error += QStringLiteral("; ") + e.errorString();
        return 0;
    }
    socket.write(request(path, agent));
    return readReply(socket, body);
}

bool makeCertificate(const QString &certFile, const QString &keyFile, QString *error)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // -nodes leaves the key without a passphrase, so a server can load it unattended. The
    // subjectAltName carries the name that TLS clients check.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   keyFile, QStringLiteral("-out"), certFile, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost")});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl: ") + QString::fromUtf8(openssl.readAll());
        return false;
    }
    return true;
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
        // Searches the whole log rather than the latest read, since a line can arrive in pieces.
        // The channel line has to be printed before the ready line, as the port is taken only
        // here.
        if (log.contains("velto-publish: ready\n")) {
            httpPort = quint16(channel.match(QString::fromUtf8(log)).captured(1).toUInt());
            return true;
        }
    }
    log += process.readAll();
    *error = QStringLiteral("serve did not get ready: ") + QString::fromUtf8(log);
    return false;
}

QByteArray ServeProcess::output()
{
    log += process.readAll();
    return log;
}

bool ServeProcess::waitFor(const QByteArray &text, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Matches anything printed since the start, so text that is already logged returns at once.
    // output() runs before the exit check, so the last words of a process that has ended still
    // count.
    while (!output().contains(text)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(100);
    }
    return true;
}

int ServeProcess::stop()
{
    // Makes a repeated stop harmless: the destructor may follow an explicit call, which then gets
    // the same exit code again.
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
    directory = workDir;
    QFile conf(workDir + QStringLiteral("/nginx.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write the nginx configuration");
        return false;
    }
    // Workers run as root in the test, which reads the test's private files;
    // nginx insists on being told so.
    QByteArray text = geteuid() == 0 ? "user root;\n" : "";
    // An access log line comes out like: 200 512 "GET /a HTTP/1.1", where 512 counts body bytes
    // without headers.
    text += "worker_processes 1;\n"
            "error_log " +
            workDir.toUtf8() +
            "/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    log_format velto '$status $body_bytes_sent \"$request\"';\n"
            "    access_log " +
            workDir.toUtf8() + "/access.log velto;\n";
    for (const QString &block : serverBlocks)
        text += "    include \"" + block.toUtf8() + "\";\n";
    text += "}\n";
    conf.write(text);
    conf.close();
    process.setProcessChannelMode(QProcess::MergedChannels);
    // "daemon off" keeps the master as our direct child; otherwise it would fork away, and neither
    // the state checks nor the signal in stop() would reach it. -e sends errors to the work
    // directory even before the configuration is read.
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
    // A started process may not be listening yet, so a connection is tried until one succeeds. If
    // nginx exits early, for instance over a bad server block, the loop ends without using up the
    // ten seconds.
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        // Serves as the pause between probes and lets QProcess notice an exit.
        process.waitForFinished(100);
    }
    QFile log(workDir + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    *error = QStringLiteral("nginx did not listen: ") +
             QString::fromUtf8(process.readAll() + log.readAll());
    return false;
}

QStringList Nginx::accessLog() const
{
    QFile log(directory + QStringLiteral("/access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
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
