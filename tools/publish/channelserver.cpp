/*
 * Answers HTTP requests for a channel directory, one request per connection. The bytes of a
 * connection are gathered until the blank line that ends the headers, the request line and user
 * agent are picked out, and resolveRequest() decides on status and file. The response then goes
 * out and the connection is closed. What must be remembered about a connection is kept in dynamic
 * properties and a child timer of its socket, so it goes away with the socket.
 */
#include "channelserver.h"

#include <QFile>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

namespace publish {

namespace {
// A request line and the headers of a launcher or a browser fit easily; a
// peer that sends more, or nothing at all, is cut off.
constexpr int kMaxHeaderBytes = 16 * 1024;
constexpr int kIdleTimeoutMs = 30 * 1000;
} // namespace

ChannelServer::ChannelServer(const QString &channelDir, const ChannelConfig &channelConfig,
                             QObject *parent)
    : QObject(parent)
    , dir(channelDir)
    , config(channelConfig)
{
    connect(&server, &QTcpServer::newConnection, this, &ChannelServer::onNewConnection);
}

bool ChannelServer::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void ChannelServer::onNewConnection()
{
    // One newConnection signal may stand for several waiting connections, so the queue is emptied
    // here.
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Started once and not restarted by traffic: the time counts from the moment the
        // connection is taken. As a child of the socket the timer is deleted with it.
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        connect(idle, &QTimer::timeout, socket, &QObject::deleteLater);
        idle->start(kIdleTimeoutMs);
    }
}

void ChannelServer::onReadyRead(QTcpSocket *socket)
{
    // Bytes after the first request are read and dropped, so a pipelined second request gets no
    // second response.
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    // A header may arrive in pieces; the earlier ones wait in the property and are joined before
    // the search, so a blank line split between two reads is still found.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxHeaderBytes)
            reply(socket, 431, QByteArrayLiteral("request header too large\n"), true);
        else
            socket->setProperty("buffer", buffer);
        return;
    }
    // Set before the request is looked at, so that refused requests and held-back answers count as
    // answered too.
    socket->setProperty("answered", true);
    socket->setProperty("buffer", QVariant());

    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    // "GET /a?x=1 HTTP/1.1" gives three parts. A second space in a row gives an empty fourth part
    // and ends in 400.
    if (request.size() != 3 || !request.at(2).startsWith("HTTP/1.") ||
        !request.at(1).startsWith('/')) {
        reply(socket, 400, QByteArrayLiteral("bad request\n"), true);
        return;
    }
    QString userAgent;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "user-agent")
            userAgent = QString::fromLatin1(line.mid(colon + 1).trimmed());
    }
    QByteArray target = request.at(1);
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
    const int query = target.indexOf('?');
    if (query >= 0)
        target.truncate(query);
    const QByteArray method = request.at(0);
    const QString path = QUrl::fromPercentEncoding(target);
    if (replyDelay > 0) {
        // With the socket as context, the delayed call is dropped when the socket is deleted
        // first.
        QTimer::singleShot(replyDelay, socket, [this, socket, method, path, userAgent] {
            answer(socket, method, path, userAgent);
        });
    } else {
        answer(socket, method, path, userAgent);
    }
}

void ChannelServer::answer(QTcpSocket *socket, const QByteArray &method, const QString &path,
                           const QString &userAgent)
{
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
        reply(socket, 405, QByteArrayLiteral("method not allowed\n"), true);
        return;
    }
    const ChannelAnswer found = resolveRequest(dir, config, path, userAgent);
    QByteArray body = QByteArrayLiteral("not found\n");
    int status = found.status;
    if (status == 200) {
        QFile file(found.file);
        if (file.open(QIODevice::ReadOnly)) {
            body = file.readAll();
        } else {
            status = 500;
            body = QByteArrayLiteral("unable to read the channel\n");
        }
    }
    QTextStream(stdout) << "velto-publish: " << method << ' ' << path << " \"" << userAgent << "\" "
                        << status << ' ' << body.size() << Qt::endl;
    // HEAD gets the Content-Length of the body that GET would get, but no body.
    reply(socket, status, body, !head);
}

void ChannelServer::reply(QTcpSocket *socket, int status, const QByteArray &body, bool withBody)
{
    // Stands for statuses without a case below, such as 404.
    const char *reason = "Not Found";
    switch (status) {
    case 200:
        reason = "OK";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    default:
        break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Cache-Control: no-cache\r\nVary: User-Agent\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (withBody)
        socket->write(body);
    // Closes after the written data has been sent; the disconnected signal then deletes the
    // socket.
    socket->disconnectFromHost();
}

} // namespace publish
