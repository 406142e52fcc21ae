// Moving the game data directory when a plain rename cannot: the chosen
// directory lies on another drive, so the tree is copied and the source removed
// only once the copy is complete and on disk.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>

class QThread;

enum class RenameResult {
    Renamed,
    // The destination is on another file system (or mount): only a copy can move the data.
    OtherFileSystem,
    // Anything else, the destination existing included; the source is where it was.
    Failed,
};

// Renames a directory without ever replacing an existing destination. On
// failure *reason, when given, says why in the system's words.
RenameResult renameDirectory(const QString &from, const QString &to, QString *reason = nullptr);

// Copies a directory tree on a worker thread that does nothing but file I/O;
// results come back through queued signals, so the GUI keeps running.
class DataMover : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataMover)

public:
    enum Result {
        // Everything copied and synced; the source is removed (see finished()).
        Moved,
        // Nothing usable at the destination, the source untouched; the error says why.
        Failed,
        // Stopped by cancel(); the partial copy is removed, the source untouched.
        Aborted,
    };
    Q_ENUM(Result)

    explicit DataMover(QObject *parent = nullptr);
    // Cancels a running copy and waits until its partial copy is removed.
    ~DataMover() override;

    // Copies the tree at source to destination, which must not exist yet: regular
    // files with their permissions and modification times, directories, and
    // symbolic links as links. Other kinds of file are left out. Starts once.
    void start(const QString &source, const QString &destination);
    bool isRunning() const;

public slots:
    // Honoured until the copy is complete; the source's removal is not undone.
    void cancel();

signals:
    // Bytes of regular files copied so far, of all there are.
    void progress(qint64 copied, qint64 total);
    // Once per start(). With Moved, a non-empty error tells that some of the source
    // could not be removed; the copy is whole all the same.
    void finished(DataMover::Result result, const QString &error);

private:
    void run(const QString &source, const QString &destination);

    std::atomic_bool cancelled{false};
    QThread *worker = nullptr;
};
