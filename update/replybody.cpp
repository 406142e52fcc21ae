/*
 * Splits a reply between memory and a temporary file while it arrives. read() can be called again
 * as more data comes in, since the byte count, the prefix decision and the spool carry over;
 * finish() follows the last call. A failure is remembered in the object for the caller to ask
 * about.
 */
#include "update/replybody.h"

#include "update/writeall.h"

#include <QDir>
#include <QIODevice>
#include <QTemporaryFile>

// Unbuffered, as the torrent file itself is written: a buffered file's failed
// final flush leaves no reason behind ("Unknown error").
class ReplyBody::SpoolFile : public QTemporaryFile
{
public:
    using QTemporaryFile::QTemporaryFile;
    // QTemporaryFile's open() with a mode is protected, hence the subclass.
    bool openUnbuffered() { return open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
};

ReplyBody::ReplyBody(qint64 limit)
    : cap(limit)
{
}

// Defined here, where SpoolFile is complete, as unique_ptr needs. Destroying the spool also
// removes its file, so spoolPath() is good only during this object's life.
ReplyBody::~ReplyBody() = default;

QString ReplyBody::spoolPath() const
{
    return spool ? spool->fileName() : QString();
}

bool ReplyBody::read(QIODevice &reply, const QByteArray &spoolPrefix)
{
    char buffer[keptBytes];
    for (;;) {
        // Until the verdict is known everything read so far must still be in
        // memory, to be spooled once it is.
        const qint64 want = decided ? qint64(sizeof buffer) : qint64(keptBytes - kept.size());
        // A read error also ends the loop with true; the caller has to look for it on the reply.
        const qint64 n = reply.read(buffer, want);
        if (n <= 0)
            return true;
        // With a cap of 100 and 90 bytes read, 10 more pass, while 11 are dropped whole and not
        // counted.
        if (total + n > cap) {
            tooLarge = true;
            return false;
        }
        total += n;
        if (kept.size() < keptBytes)
            kept.append(buffer, int(qMin<qint64>(n, keptBytes - kept.size())));

        if (!decided) {
            // For the prefix "DATA", "DA" waits for more bytes and "DX" settles it at once.
            if (kept.size() < spoolPrefix.size() && spoolPrefix.startsWith(kept))
                continue;
            decided = true;
            if (spoolPrefix.isEmpty() || !kept.startsWith(spoolPrefix))
                continue;
            spool = std::make_unique<SpoolFile>(QDir::tempPath() +
                                                QStringLiteral("/velto-update-XXXXXX"));
            if (!spool->openUnbuffered()) {
                spoolFailure = spool->errorString();
                return false;
            }
            if (!write(kept.constData() + spoolPrefix.size(), kept.size() - spoolPrefix.size()))
                return false;
        } else if (spool) {
            if (!write(buffer, n))
                return false;
        }
    }
}

bool ReplyBody::finish()
{
    // Skipped after an earlier failure, so the first error is the one kept.
    if (spool && spoolFailure.isEmpty() && !spool->flush())
        spoolFailure = spool->errorString();
    return spoolFailure.isEmpty();
}

bool ReplyBody::write(const char *data, qint64 size)
{
    if (writeAll(*spool, data, size))
        return true;
    spoolFailure = spool->errorString();
    return false;
}
