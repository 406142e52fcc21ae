// The body of one update-server reply, read as it arrives: never more than a
// cap, only its first bytes in memory, and the payload of a reply that starts
// with a given prefix spooled to a temporary file instead.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QIODevice;

class ReplyBody
{
public:
    // Enough for any verdict, a launcher page and a readable log line.
    static constexpr int keptBytes = 64 * 1024;

    explicit ReplyBody(qint64 cap);
    ~ReplyBody();
    ReplyBody(const ReplyBody &) = delete;
    ReplyBody &operator=(const ReplyBody &) = delete;

    // Takes what `reply` has to give. A body that begins with `spoolPrefix`
    // (none when empty) has the bytes after it written to a temporary file.
    // False when the reply is to be given up: over the cap, or the spool
    // cannot be written; the state says which.
    bool read(QIODevice &reply, const QByteArray &spoolPrefix);
    // The whole body has been read: the spool is flushed. False on failure.
    bool finish();

    const QByteArray &head() const { return kept; }
    qint64 size() const { return total; }
    bool overCap() const { return tooLarge; }
    bool isSpooled() const { return spool != nullptr; }
    QString spoolError() const { return spoolFailure; }
    QString spoolPath() const;

private:
    class SpoolFile;
    bool write(const char *data, qint64 size);

    qint64 cap;
    qint64 total = 0;
    QByteArray kept;
    bool decided = false;
    bool tooLarge = false;
    std::unique_ptr<SpoolFile> spool;
    QString spoolFailure;
};
