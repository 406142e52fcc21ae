/*
 * Accepts connections, gathers the bytes of each in a buffer until a whole request is there, then
 * sends the reply that the handler or the fixed setting gives. onNewConnection registers a socket,
 * onReadyRead parses and records, answer writes, and startRepeating keeps bytes coming. A hold
 * queues requests between recording and answering. It all runs in callbacks, so the fixture's
 * thread needs a running event loop.
 */
#include "support/httpfixture.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace testsupport {

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

QByteArray HttpFixture::Request::header(const QByteArray &name) const
{
    for (const Header &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

int HttpFixture::Request::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const Header &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            ++count;
    }
    return count;
}

// Content-Length is worked out from the body and added after the caller's headers, so these should
// not bring their own.
HttpFixture::Reply HttpFixture::reply(int status, const QByteArray &body,
                                      const QList<Header> &headers)
{
    QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const Header &h : headers)
        raw += h.first + ": " + h.second + "\r\n";
    raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n";
    raw += body;
    return Reply{raw, true};
}

HttpFixture::Reply HttpFixture::webSeedFile(const QString &root, const Request &request)
{
    // Decoded before the check below, so /web/%2e%2e/x turns into ../x and gets a 404.
    const QString relative = QUrl::fromPercentEncoding(request.target.mid(int(qstrlen("/web/"))));
    QFile file(root + QLatin1Char('/') + relative);
    if (!request.target.startsWith("/web/") || relative.contains(QLatin1String("..")) ||
        !file.open(QIODevice::ReadOnly))
        return reply(404, QByteArray());
    const qint64 size = file.size();
    qint64 first = 0;
    qint64 last = size - 1;
    // For a file of 150 bytes, bytes=100-199 gives first 100 and last min(149, 199) = 149, so 50
    // bytes go out as bytes 100-149/150. An open end, as in bytes=100-, leaves last at 149.
    // Without a Range header the whole file goes out, still as 206.
    const QByteArray range = request.header("Range");
    if (range.startsWith("bytes=")) {
        const QList<QByteArray> ends = range.mid(6).split('-');
        first = ends.value(0).toLongLong();
        if (!ends.value(1).isEmpty())
            last = qMin(last, ends.value(1).toLongLong());
    }
    if (first > last)
        return reply(416, QByteArray());
    file.seek(first);
    const QByteArray body = file.read(last - first + 1);
    return reply(
        206, body,
        {{"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) +
                               '/' + QByteArray::number(size)}});
}

HttpFixture::Reply HttpFixture::silence()
{
    return Reply{QByteArray(), false};
}

HttpFixture::Reply HttpFixture::stall(const QByteArray &raw)
{
    return Reply{raw, false};
}

HttpFixture::Reply HttpFixture::cut(const QByteArray &raw)
{
    return Reply{raw, true};
}

HttpFixture::Reply HttpFixture::endless(const QByteArray &raw, const QByteArray &chunk)
{
    return Reply{raw, false, chunk, 0};
}

HttpFixture::Reply HttpFixture::trickle(const QByteArray &raw, const QByteArray &piece,
                                        int intervalMs)
{
    return Reply{raw, false, piece, intervalMs};
}

HttpFixture::HttpFixture(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
    , fixed(reply(404, QByteArray()))
{
    connect(server, &QTcpServer::newConnection, this, &HttpFixture::onNewConnection);
}

HttpFixture::~HttpFixture()
{
    // Sockets are children; abort them so a client waiting on a silent
    // connection sees it end rather than a half-destroyed object.
    const QList<QTcpSocket *> sockets = buffers.keys();
    // The list is a copy because abort() emits disconnected, whose handler takes the socket out of
    // buffers during this loop. That handler needs buffers and muted, so it has to run before the
    // members are gone.
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

bool HttpFixture::listen(quint16 port)
{
    return server->listen(QHostAddress::LocalHost, port);
}

void HttpFixture::close()
{
    server->close();
    const QList<QTcpSocket *> sockets = buffers.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

// Qt gives 0 once the server has stopped listening, so a test that wants the same port again must
// read it before close().
quint16 HttpFixture::port() const
{
    return server->serverPort();
}

QString HttpFixture::url(const QString &path) const
{
    // The path goes in last, so a percent escape in it, such as %20, is not mistaken for a
    // placeholder.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void HttpFixture::setReply(const Reply &r)
{
    fixed = r;
}

void HttpFixture::setHandler(std::function<Reply(const Request &)> h)
{
    handler = std::move(h);
}

void HttpFixture::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setParent(this);
        buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // The one place where a socket leaves buffers and muted. The signal comes from the socket
        // itself, so its deletion has to wait until the emission is over.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            buffers.remove(socket);
            muted.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpFixture::onReadyRead(QTcpSocket *socket)
{
    auto it = buffers.find(socket);
    if (it == buffers.end())
        return;
    QByteArray &buffer = it.value();
    buffer += socket->readAll();
    // This connection has had its reply; reading and dropping the bytes keeps the buffer from
    // growing.
    if (muted.contains(socket)) {
        buffer.clear();
        return;
    }

    for (;;) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        request.version = requestLine.value(2);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // Without the header this is 0. With headEnd at 100 and a length of 10, nothing happens
        // until 114 bytes have arrived; until then each readyRead parses the head anew.
        const int bodyLength = request.header("Content-Length").toInt();
        if (buffer.size() < headEnd + 4 + bodyLength)
            return;
        request.body = buffer.mid(headEnd + 4, bodyLength);
        // Taken out before the signal and the handler run: they may close the connection, which
        // removes the entry that buffer refers to.
        buffer.remove(0, headEnd + 4 + bodyLength);

        received.append(request);
        emit requestReceived(request);

        if (held) {
            waiting.append({QPointer<QTcpSocket>(socket), request});
            return;
        }
        answer(socket, request);
        return;
    }
}

void HttpFixture::answer(QTcpSocket *socket, const Request &request)
{
    const Reply r = handler ? handler(request) : fixed;
    if (!r.raw.isEmpty())
        socket->write(r.raw);
    if (!r.repeat.isEmpty())
        startRepeating(socket, r);
    if (r.close) {
        // Qt still sends what is queued before it closes, which abort() would throw away.
        socket->disconnectFromHost();
        return;
    }
    // A silent or stalled reply: whatever the client sends next goes
    // unanswered, as a hung server would leave it.
    muted.insert(socket);
}

void HttpFixture::setHeld(bool hold)
{
    held = hold;
    if (held)
        return;
    // The queue is emptied before any answer goes out, so requests held anew during the replay
    // wait for the next release. The pointer is null once a socket is deleted; the state check
    // skips one that has closed but is not deleted yet.
    const QList<std::pair<QPointer<QTcpSocket>, Request>> due = std::exchange(waiting, {});
    for (const auto &[socket, request] : due) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            answer(socket, request);
    }
}

void HttpFixture::startRepeating(QTcpSocket *socket, const Reply &r)
{
    const QByteArray chunk = r.repeat;
    const auto write = [this, socket, chunk] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return false;
        socket->write(chunk);
        repeated += chunk.size();
        return true;
    };
    if (r.repeatMs > 0) {
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, write);
        timer->start(r.repeatMs);
        return;
    }
    // A few chunks in flight keep the client busy without piling up here.
    const auto feed = [socket, chunk, write] {
        // With chunks of 1000 bytes it writes until 4000 are queued, and bytesWritten calls it
        // again as the queue drains.
        while (socket->bytesToWrite() < 4 * chunk.size()) {
            if (!write())
                return;
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
}

} // namespace testsupport
