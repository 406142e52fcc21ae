#include "release.h"

#include "options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace publish {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

const QString kWhitelisted = QStringLiteral("tracker/whitelisted");

} // namespace

QString updateWhitelist(const QString &path, const QStringList &previous, const QStringList &ours)
{
    QByteArrayList lines;
    QFile current(path);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            return QStringLiteral("unable to read the whitelist %1: %2")
                .arg(quoted(path), current.errorString());
        lines = current.readAll().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
    }
    QByteArray out;
    for (const QByteArray &line : std::as_const(lines)) {
        const QString hash = QString::fromLatin1(line.trimmed()).toLower();
        if (!previous.contains(hash) && !ours.contains(hash))
            out += line + '\n';
    }
    for (const QString &hash : ours)
        out += hash.toLatin1() + '\n';
    // Replaced whole, so the tracker never reads half a list when it reloads.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit())
        return QStringLiteral("unable to write the whitelist %1: %2")
            .arg(quoted(path), file.errorString());
    return {};
}

QString makeRelease(const ReleaseOptions &options, const HashProgress &progress,
                    ReleaseResult *result)
{
    if (options.trackers.isEmpty())
        return QStringLiteral("name at least one tracker");
    if (!options.whitelist.isEmpty()) {
        const QFileInfo list(options.whitelist);
        if (list.isDir() || !QFileInfo(list.absolutePath()).isDir())
            return QStringLiteral("the whitelist %1 is not a file in an existing directory")
                .arg(quoted(options.whitelist));
    }
    ChannelConfig config;
    if (const QString reason = readChannel(options.channelDir, &config); !reason.isEmpty())
        return reason;

    // The torrent is made in memory; nothing is written until it is whole.
    TorrentOptions torrent;
    torrent.gameDir = options.gameDir;
    torrent.platform = options.platform;
    torrent.trackers = options.trackers;
    torrent.webSeeds = options.webSeeds;
    torrent.webSeedPerRelease = true;
    torrent.pieceSizeKiB = options.pieceSizeKiB;
    torrent.isPrivate = options.isPrivate;
    QByteArray bytes;
    if (const QString reason = buildTorrent(torrent, progress, &bytes, &result->torrent);
        !reason.isEmpty())
        return reason;

    ChannelOptions channel;
    channel.dir = options.channelDir;
    channel.torrent = QStringLiteral("the new torrent");
    channel.torrentBytes = bytes;
    channel.dataDir = options.gameDir;
    channel.platform = options.platform;
    channel.urlPrefix = options.urlPrefix;
    channel.url = options.url;
    channel.graceHours = options.graceHours;
    if (const QString reason = writeChannel(channel, &result->channel); !reason.isEmpty())
        return reason;
    readChannel(options.channelDir, &config);
    result->channelLine = QStringLiteral("channel=") + channelAddress(config);

    // Every live release of every platform stays on the tracker.
    for (const LiveRelease &release : liveReleases(options.channelDir, config)) {
        QString name;
        TorrentSummary summary;
        QStringList trackers;
        QStringList seeds;
        if (describeTorrent(release.torrent, &name, &summary, &trackers, &seeds).isEmpty()) {
            for (const QString &hash : std::as_const(summary.announcedHashes)) {
                if (!result->whitelisted.contains(hash))
                    result->whitelisted.append(hash);
            }
        }
    }
    if (options.whitelist.isEmpty())
        return {};
    QSettings ini(QDir(options.channelDir).filePath(QStringLiteral("channel.ini")),
                  QSettings::IniFormat);
    const QStringList previous = ini.value(kWhitelisted).toStringList();
    if (const QString reason = updateWhitelist(options.whitelist, previous, result->whitelisted);
        !reason.isEmpty())
        return reason;
    ini.setValue(kWhitelisted, result->whitelisted);
    ini.sync();
    return ini.status() == QSettings::NoError
               ? QString()
               : QStringLiteral("unable to write %1").arg(quoted(ini.fileName()));
}

} // namespace publish
