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
        QByteArray raw;    // written as is once the request has been read
        bool close = true; // close the connection after writing; false keeps it open, silent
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

    explicit HttpFixture(QObject *parent = nullptr);
    ~HttpFixture() override;

    // Listens on 127.0.0.1 on a free port.
    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    QString url(const QString &path = QStringLiteral("/")) const;

    // The reply for every request (default: 404 with an empty body).
    void setReply(const Reply &reply);
    // Chooses the reply per request; overrides setReply.
    void setHandler(std::function<Reply(const Request &)> handler);

    QList<Request> requests() const { return received; }

signals:
    void requestReceived(const testsupport::HttpFixture::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QTcpServer *server = nullptr;
    QHash<QTcpSocket *, QByteArray> buffers;
    QSet<QTcpSocket *> muted;
    QList<Request> received;
    Reply fixed;
    std::function<Reply(const Request &)> handler;
};

} // namespace testsupport
