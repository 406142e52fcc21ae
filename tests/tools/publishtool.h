// Drives the velto-publish program and the web servers in front of its
// channel: the tool as the publisher runs it, nginx as a studio runs it.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tooltest {

struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs velto-publish to its end (the path comes from VELTO_PUBLISH).
ToolRun runPublish(const QStringList &arguments, int timeoutMs = 120000);

// A port on 127.0.0.1 that nothing listens on right now.
quint16 freePort();

// One GET on 127.0.0.1; a null agent sends no User-Agent header at all.
// Returns the status (0 when there was no answer) and fills *body.
int httpGet(quint16 port, const QByteArray &path, const QByteArray &agent, QByteArray *body);

// The same over TLS, trusting only the certificate in caFile and checking it
// against the name peerName.
int httpsGet(quint16 port, const QString &caFile, const QString &peerName, const QByteArray &path,
             const QByteArray &agent, QByteArray *body, QString *error);

// A self-signed certificate for "localhost" and its key, made by openssl.
bool makeCertificate(const QString &certFile, const QString &keyFile, QString *error);

// "velto-publish serve" until stop(), which ends it as a terminal would.
class ServeProcess
{
    Q_DISABLE_COPY_MOVE(ServeProcess)

public:
    ServeProcess() = default;
    ~ServeProcess();

    // Returns once the tool says "ready", or false with its output in *error.
    bool start(const QStringList &arguments, QString *error, int timeoutMs = 60000);
    // SIGTERM, then waits; returns the exit code (-1 when it had to be killed).
    int stop();
    quint16 port() const { return httpPort; }
    // What the tool printed so far.
    QByteArray output();
    // Waits until the output holds `text`.
    bool waitFor(const QByteArray &text, int timeoutMs = 60000);

private:
    QProcess process;
    QByteArray log;
    quint16 httpPort = 0;
};

// Debian's nginx with a configuration of its own around channels' server
// blocks; start() returns once the first block's port answers.
class Nginx
{
    Q_DISABLE_COPY_MOVE(Nginx)

public:
    Nginx() = default;
    ~Nginx();

    bool start(const QStringList &serverBlocks, quint16 port, const QString &workDir,
               QString *error);
    void stop();
    // Requests logged so far, as "<status> <bytes sent> <request line>".
    QStringList accessLog() const;

private:
    QProcess process;
    QString directory;
};

} // namespace tooltest
