/*
 * Runs the publishing tool as a child process, collects the hashes it prints, then loads the
 * torrent it wrote to fill in the result. The fields come from the file, not from the tool's
 * output, and are set only after every check has passed, so a failed call returns an empty
 * infoHash.
 */
#include "shippedtorrent.h"

#include <QFile>
#include <QProcess>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include <sstream>

namespace lt = libtorrent;

testsupport::TorrentFile makeShippedTorrent(const QString &gameDir, const QString &platform,
                                            const QString &output, const QString &tracker,
                                            QStringList *announced, QString *error)
{
    testsupport::TorrentFile made;
    QProcess publish;
    // Merged so that the tool's error messages end up in *error.
    publish.setProcessChannelMode(QProcess::MergedChannels);
    publish.start(QStringLiteral(VELTO_PUBLISH_BINARY),
                  {QStringLiteral("torrent"), gameDir, QStringLiteral("--platform"), platform,
                   QStringLiteral("--tracker"), tracker, QStringLiteral("--output"), output});
    // Hashing a game of several GiB takes a while on a loaded machine.
    if (!publish.waitForFinished(30 * 60 * 1000) || publish.exitStatus() != QProcess::NormalExit ||
        publish.exitCode() != 0) {
        *error = QStringLiteral("velto-publish torrent failed: ") +
                 QString::fromLocal8Bit(publish.readAll()).trimmed();
        return made;
    }
    // Cleared only once the tool has succeeded; a failed run leaves the caller's list as it was.
    announced->clear();
    for (const QByteArray &line : publish.readAll().split('\n')) {
        // The prefix is 10 characters long, which mid(10) skips.
        if (line.startsWith("info-hash "))
            announced->append(QString::fromLatin1(line.mid(10).trimmed()));
    }
    lt::error_code ec;
    // With an error_code the constructor reports a bad file through ec and does not throw.
    const lt::torrent_info info(QFile::encodeName(output).toStdString(), ec);
    if (ec || !info.info_hashes().has_v1()) {
        *error = QStringLiteral("velto-publish wrote no readable torrent: ") +
                 QString::fromStdString(ec.message());
        return made;
    }
    // libtorrent's stream operator writes the hash as hexadecimal text.
    std::ostringstream v1;
    v1 << info.info_hashes().v1;
    made.path = output;
    made.name = QString::fromStdString(info.name());
    made.infoHash = QString::fromStdString(v1.str());
    made.totalSize = info.total_size();
    made.pieceSize = info.piece_length();
    made.pieceCount = info.num_pieces();
    return made;
}
