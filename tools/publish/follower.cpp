/*
 * Polls a channel directory and brings an HTTP server and a seeder in line with it. Each scan
 * reads the settings again, hands changed ones to the server, and compares the live releases with
 * the seeder's keys: missing ones are added, those no longer live are removed. A set of messages
 * and keys already dealt with keeps the repeated scans from saying the same thing again.
 */
#include "follower.h"

#include "channelserver.h"
#include "seeder.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

namespace publish {

namespace {

void say(const QString &text)
{
    QTextStream(stdout) << "velto-publish: " << text << Qt::endl;
}

// A field that is not compared here can change on disk without the server being told, so a new
// setting has to be added to this list.
bool sameConfig(const ChannelConfig &a, const ChannelConfig &b)
{
    return a.urlPrefix == b.urlPrefix && a.url == b.url && a.agents == b.agents &&
           a.graceHours == b.graceHours && a.nginxListen == b.nginxListen &&
           a.nginxServerName == b.nginxServerName;
}

} // namespace

// The digest is part of the key, so a replaced release and its successor for the same platform are
// seeded side by side.
QString releaseKey(const LiveRelease &release)
{
    return release.platform + QLatin1Char(' ') + release.md5;
}

ReleaseFollower::ReleaseFollower(const FollowerOptions &followerOptions, ChannelServer *channel,
                                 Seeder *peerSeeder, QObject *parent)
    : QObject(parent)
    , options(followerOptions)
    , server(channel)
    , seeder(peerSeeder)
{
    connect(&timer, &QTimer::timeout, this, &ReleaseFollower::scan);
}

QString ReleaseFollower::start()
{
    // Run once directly, so that the seeder's keys can be judged before the timer starts.
    scan();
    if (options.seed && seeder->keys().isEmpty())
        return QStringLiteral("no release of \"%1\" has its game data here (%2)")
            .arg(options.channelDir,
                 options.fallbackData.isEmpty()
                     ? QStringLiteral("publish with velto-publish release, or name it with --seed")
                     : QStringLiteral("\"%1\" holds none of the channel's platform folders")
                           .arg(options.fallbackData));
    timer.start(options.intervalMs);
    return {};
}

QStringList ReleaseFollower::seeding() const
{
    return seeder ? seeder->keys() : QStringList();
}

// Returns the directory above the platform folder: for "/games/a" and platform "p", "/games/a/p"
// must be a folder. The release's own directory goes before the fallback.
QString ReleaseFollower::dataFor(const LiveRelease &release) const
{
    for (const QString &dir : {release.dataDir, options.fallbackData}) {
        if (!dir.isEmpty() && QFileInfo(QDir(dir).filePath(release.platform)).isDir())
            return dir;
    }
    return {};
}

void ReleaseFollower::scan()
{
    ChannelConfig config;
    if (const QString reason = readChannel(options.channelDir, &config); !reason.isEmpty()) {
        // A half-edited file keeps the settings in force.
        if (!skipped.contains(reason))
            say(reason);
        skipped.insert(reason);
        return;
    }
    if (!sameConfig(config, options.config)) {
        options.config = config;
        if (server)
            server->setConfig(config);
        say(QStringLiteral("channel settings changed"));
    }
    if (!options.seed || !seeder)
        return;

    QSet<QString> live;
    const QList<LiveRelease> releases = liveReleases(options.channelDir, config);
    for (const LiveRelease &release : releases) {
        const QString key = releaseKey(release);
        live.insert(key);
        if (seeder->keys().contains(key) || skipped.contains(key))
            continue;
        const QString data = dataFor(release);
        if (data.isEmpty()) {
            say(QStringLiteral("no game data for %1 here, not seeding it").arg(key));
            // Later scans pass over a key entered here.
            skipped.insert(key);
            continue;
        }
        if (const QString reason = seeder->addTorrent(key, release.torrent, data);
            !reason.isEmpty()) {
            say(reason);
            skipped.insert(key);
        }
    }
    const QStringList keys = seeder->keys();
    for (const QString &key : keys) {
        if (!live.contains(key)) {
            // The upload count is asked for before the removal, while the seeder still knows the
            // key.
            say(QStringLiteral("%1 is past its grace period, uploaded %2 bytes; stopped seeding it")
                    .arg(key)
                    .arg(seeder->uploaded(key)));
            seeder->removeTorrent(key);
        }
    }
}

} // namespace publish
