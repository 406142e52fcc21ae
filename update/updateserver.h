// Asks the update server whether the game torrent file is still current.
#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QSettings;

class UpdateServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateServer)

public:
    explicit UpdateServer(QObject *parent = nullptr);

    QString calculateMD5(const QString &path);

signals:
    void message(const QString &text);
    void success(bool updated);
    void error();

public slots:
    void checkUpdates();

private slots:
    void requestFinished(QNetworkReply *reply);

private:
    QSettings *gameSettings = nullptr;
    QNetworkAccessManager *manager = nullptr;
};
