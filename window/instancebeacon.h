// Lets a second start of the launcher ask the first one to bring up its
// window: a local socket per user, answered only for the same user.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

class InstanceBeacon : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceBeacon)

public:
    explicit InstanceBeacon(const QString &key, QObject *parent = nullptr);
    ~InstanceBeacon() override;

    // Starts answering. Only the holder of the single-instance lock calls it,
    // so a socket left by a launcher that died is removed first.
    bool listen();

    // In $XDG_RUNTIME_DIR when set, else the temporary directory; the name
    // carries the user id.
    static QString socketPath(const QString &key);

    // Asks the launcher that holds the lock to show its window; false when
    // none answers in time.
    static bool ringRunning(const QString &key, int timeoutMs = 2000);

    static constexpr char request[] = "show\n";

signals:
    void rung();

private:
    void accept();
    void read(QLocalSocket *socket);

    QString path;
    QLocalServer *server = nullptr;
};

// The user id of the process at the other end of a connected local socket,
// or -1 when the platform cannot tell.
qint64 peerUserId(qintptr socketDescriptor);
