/*
 * Carries a one-line request between two launcher processes over a local socket whose path both
 * derive from the same key. The running side calls listen(), and each connection then passes from
 * accept(), which checks the peer's user id, to read(), which emits rung() on an exact match. The
 * second launcher needs only the static ringRunning(), which blocks and uses no event loop.
 */
#include "window/instancebeacon.h"

#include "app/logging.h"
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
// A request is one short line; a peer that sends more or dawdles is dropped.
constexpr qint64 kMaxRequest = 16;
constexpr int kPeerTimeoutMs = 2000;
} // namespace

// The wide signed result keeps -1 apart from every real id, so accept() refuses a peer whose
// lookup failed.
qint64 peerUserId(qintptr socketDescriptor)
{
#if defined(SO_PEERCRED)
    struct ucred credentials
    {
    };
    socklen_t length = sizeof(credentials);
    if (getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return qint64(credentials.uid);
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (getpeereid(int(socketDescriptor), &uid, &gid) != 0)
        return -1;
    return qint64(uid);
#endif
}

InstanceBeacon::InstanceBeacon(const QString &key, QObject *parent)
    : QObject(parent)
    , path(socketPath(key))
{
}

InstanceBeacon::~InstanceBeacon() = default;

QString InstanceBeacon::socketPath(const QString &key)
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // With key "k" and user 1000, /run/user/1000 gives /run/user/1000/k-1000.socket; the id keeps
    // users apart in a shared temporary directory.
    if (dir.isEmpty() || QDir::isRelativePath(dir))
        dir = QDir::tempPath();
    return QDir(dir).filePath(key + QLatin1Char('-') + QString::number(getuid()) +
                              QStringLiteral(".socket"));
}

bool InstanceBeacon::listen()
{
    if (server)
        return true;
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        qCWarning(lcWindow) << "InstanceBeacon::listen() unable to listen on" << path
                            << server->errorString();
        // A non-null server means listening, so clearing it lets a later call try again.
        delete server;
        server = nullptr;
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, &InstanceBeacon::accept);
    return true;
}

void InstanceBeacon::accept()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The socket's mode keeps other users out where the platform honours
        // it; the peer's credentials settle it everywhere.
        if (peerUserId(socket->socketDescriptor()) != qint64(getuid())) {
            qCWarning(lcWindow) << "InstanceBeacon::accept() refused a peer of another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The socket is the timer's context, so a peer that has gone takes its timeout with it.
        QTimer::singleShot(kPeerTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // The request may have arrived before readyRead was connected.
        read(socket);
    }
}

void InstanceBeacon::read(QLocalSocket *socket)
{
    if (socket->bytesAvailable() > kMaxRequest) {
        socket->abort();
        return;
    }
    // A partial line stays buffered until more arrives or the timeout aborts the socket.
    if (!socket->canReadLine())
        return;
    const QByteArray line = socket->readLine(kMaxRequest);
    socket->disconnectFromServer();
    if (line == request)
        emit rung();
}

bool InstanceBeacon::ringRunning(const QString &key, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath(key));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request);
    // True means the bytes were written; no reply is awaited. Each wait gets the full timeout, so
    // the default can total about 6 seconds.
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return sent;
}
