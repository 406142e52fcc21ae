// An update server for development and demonstrations: serves a channel
// directory over HTTP with the same answers as the channel's nginx block.
#pragma once

#include "channel.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace publish {

class ChannelServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChannelServer)

public:
    explicit ChannelServer(const QString &dir, const ChannelConfig &config,
                           QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const { return server.errorString(); }
    quint16 port() const { return server.serverPort(); }
    // Holds every answer back, so the launcher's "checking" state can be seen.
    void setReplyDelay(int milliseconds) { replyDelay = milliseconds; }
    // The channel's settings changed on disk.
    void setConfig(const ChannelConfig &changed) { config = changed; }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &method, const QString &path,
                const QString &userAgent);
    static void reply(QTcpSocket *socket, int status, const QByteArray &body, bool withBody);

    QTcpServer server;
    QString dir;
    ChannelConfig config;
    int replyDelay = 0;
};

} // namespace publish
