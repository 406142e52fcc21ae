// What the launch asks of the BitTorrent side: a session, the game data kept
// in step with the game torrent, and seeding. The launch's owner chooses who
// does it, so a test can play a torrent's progress of its own.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class GameSync : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameSync)

public:
    using QObject::QObject;

    virtual bool openSession() = 0;
    virtual void closeSession() = 0;
    virtual bool openTorrent(const QString &torrent, const QString &destinationDir) = 0;
    // Takes the player's settings as they are stored now.
    virtual void applySettings() = 0;
    virtual void pauseSeeding() = 0;
    // Caps the upload rate until applySettings() restores the player's own.
    virtual void limitUpload(int kibPerSecond) = 0;
    // For the support report: the session's report, then each torrent's
    // state, trackers and peers.
    virtual QString debugReport() = 0;
    virtual QString supportInfo() = 0;
    // Whether the files were trusted from the record of what was verified.
    virtual bool startedFromRecord() const = 0;

signals:
    void message(const QString &text);
    void progress(int value);
    void success(bool complete);
    void error();
    // Before the success that ends a check verifyFiles() began: the game's
    // files (paths inside the torrent) that the check found damaged and that
    // are whole again.
    void verified(const QStringList &repaired);
    // Once per opened torrent, when its files are checked: the bytes still to
    // download.
    void fetching(qint64 bytes);

public slots:
    // Forgets what was verified and checks every file of the game again;
    // false when no check began.
    virtual bool verifyFiles() = 0;
};
