// A small HTTP/1.1 server on 127.0.0.1 for tests that talk to an update server.
//
// It reads each request up to its blank line (and a Content-Length body),
// records it, and writes a canned reply. A reply can also say nothing, or stop
// half-way, to play a stalled or broken server.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

class HttpFixture : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpFixture)

public:
    using Header = std::pair<QByteArray, QByteArray>;

    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent on the request line, e.g. "/chan/linux/latest/..."
        QByteArray version;
        QList<Header> headers; // in the order sent, names as sent
        QByteArray body;

        // The value of the first header with that name (case-insensitive), or a
        // null array when the request has none.
        QByteArray header(const QByteArray &name) const;
        int headerCount(const QByteArray &name) const;
    };

    struct Reply
    {
        Reply(const QByteArray &bytes = QByteArray(), bool closeAfter = true,
              const QByteArray &again = QByteArray(), int againMs = 0)
            : raw(bytes)
            , close(closeAfter)
            , repeat(again)
            , repeatMs(againMs)
        {
        }

        QByteArray raw;    // written as is once the request has been read
        bool close = true; // close the connection after writing; false keeps it open, silent
        // Not empty: after `raw`, written again and again until the client
        // goes, every `repeatMs` milliseconds or (0) as fast as it reads.
        QByteArray repeat;
        int repeatMs = 0;
    };

    // A complete response with the reason phrase, Content-Length and
    // "Connection: close".
    static Reply reply(int status, const QByteArray &body, const QList<Header> &headers = {});
    // Reads the request and never answers.
    static Reply silence();
    // Writes `raw` (e.g. a status line and part of a body) and then goes quiet.
    static Reply stall(const QByteArray &raw);
    // Writes `raw` and closes, whatever the headers promised.
    static Reply cut(const QByteArray &raw);
    // Writes `raw`, then `chunk` for ever, as fast as the client takes it.
    static Reply endless(const QByteArray &raw, const QByteArray &chunk);
    // Writes `raw`, then `piece` every `intervalMs`, for ever.
    static Reply trickle(const QByteArray &raw, const QByteArray &piece, int intervalMs);
    // A web seed's answer to a (range) request under /web/, from the files
    // under root: 206 with the range, 404 outside root, 416 past the end.
    static Reply webSeedFile(const QString &root, const Request &request);

    explicit HttpFixture(QObject *parent = nullptr);
    ~HttpFixture() override;

    // Listens on 127.0.0.1 on a free port, or on `port` again after close().
    bool listen(quint16 port = 0);
    // A server that went away: refuses connections and drops the open ones.
    void close();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    QString url(const QString &path = QStringLiteral("/")) const;

    // The reply for every request (default: 404 with an empty body).
    void setReply(const Reply &reply);
    // Chooses the reply per request; overrides setReply.
    void setHandler(std::function<Reply(const Request &)> handler);

    // While held, requests are read and recorded but wait for their reply
    // until the hold ends: a server that has not made up its mind yet.
    void setHeld(bool hold);

    QList<Request> requests() const { return received; }
    // Bytes written by endless and trickling replies so far.
    qint64 bytesRepeated() const { return repeated; }

signals:
    void requestReceived(const testsupport::HttpFixture::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void startRepeating(QTcpSocket *socket, const Reply &reply);
    // Writes the reply the request gets; the connection takes no further one.
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer *server = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    QSet<QTcpSocket *> muted;
    QList<Request> received;
    Reply fixed;
    qint64 repeated = 0;
    std::function<Reply(const Request &)> handler;
    bool held = false;
    QList<std::pair<QPointer<QTcpSocket>, Request>> waiting;
};

} // namespace testsupport
