/*
 * Judges a torrent file in stages and returns the reason of the first one that fails, or an empty
 * string. readGameTorrent() bounds and reads the file; checkGameTorrent() goes on from its bytes,
 * decodes the bencoding, builds a torrent_info from the result and walks its file list. Nothing is
 * written to disk.
 */
#include "sync/format/torrentcheck.h"

#include <QDir>
#include <QFile>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include <exception>
#include <memory>

namespace lt = libtorrent;

QString readGameTorrent(const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the torrent file: %1").arg(file.errorString());
    if (file.size() == 0)
        return QStringLiteral("the torrent file is empty");
    if (file.size() > maxGameTorrentSize)
        return QStringLiteral("the torrent file is larger than %1 bytes").arg(maxGameTorrentSize);
    *bytes = file.readAll();
    // readAll() returns whatever it got and reports no error itself, so a failed read shows only
    // as a short count.
    if (bytes->size() != file.size())
        return QStringLiteral("cannot read the torrent file: %1").arg(file.errorString());
    return {};
}

QString checkGameTorrent(const QString &path, const QString &rootFolder)
{
    QByteArray bytes;
    if (const QString why = readGameTorrent(path, &bytes); !why.isEmpty())
        return why;

    const lt::load_torrent_limits limits = gameTorrentLimits();
    lt::error_code ec;
    int errorPos = 0;
    // The decoded nodes point into `bytes`, which must stay alive and unchanged while `root` is
    // used.
    const lt::bdecode_node root = lt::bdecode({bytes.constData(), bytes.size()}, ec, &errorPos,
                                              limits.max_decode_depth, limits.max_decode_tokens);
    if (ec)
        return QStringLiteral("not bencoded data: %1 at byte %2")
            .arg(QString::fromStdString(ec.message()))
            .arg(errorPos);

    std::unique_ptr<lt::torrent_info> info;
    try {
        info = std::make_unique<lt::torrent_info>(root, limits);
    } catch (const std::exception &e) {
        return QStringLiteral("not a torrent: %1").arg(QString::fromLocal8Bit(e.what()));
    }

    // The game runs from <save path>/<root folder>/, and a torrent laid out
    // otherwise would scatter its files beside the game's instead.
    const lt::file_storage &files = info->files();
    int realFiles = 0;
    for (const lt::file_index_t index : files.file_range()) {
        const QString filePath =
            QDir::fromNativeSeparators(QString::fromStdString(files.file_path(index)));
        // The slash is part of the test: with the root folder "Game", both "Game2/a" and a lone
        // file "Game" are refused.
        if (!filePath.startsWith(rootFolder + QLatin1Char('/')))
            return QStringLiteral("the file %1 lies outside the folder %2")
                .arg(filePath, rootFolder);
        // Padding must lie inside the folder too, but does not count as a file of the game.
        if (!files.pad_file_at(index))
            ++realFiles;
    }
    if (realFiles == 0)
        return QStringLiteral("the torrent names no files");
    return {};
}
