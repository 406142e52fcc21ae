/*
 * Publishes one platform's torrent into a directory tree, and derives from that tree both the
 * answer to a launcher's update request and the nginx configuration that serves it. writeChannel()
 * checks the input, merges the settings, records the release, swaps the answer files and only then
 * generates the nginx text, because that text depends on which files exist. Nothing is kept in
 * memory between calls: channel.ini, each platform's releases.ini and the files themselves are the
 * shared state. resolveRequest() and nginxLocations() express one rule twice, so a change to
 * either needs the matching change in the other.
 */
#include "channel.h"

#include "options.h"
#include "signing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QUrl>

#include <libtorrent/torrent_info.hpp>

namespace publish {

namespace {

// The first three names lie directly in the channel directory, the ones from kReleases to kTorrent
// inside a platform's folder. nginxLocations() spells "/latest/" out in its text, so renaming
// kLatest means changing it there too.
const QString kIni = QStringLiteral("channel.ini");
const QString kNginx = QStringLiteral("nginx.conf");
const QString kLocations = QStringLiteral("nginx-locations.conf");
const QString kReleases = QStringLiteral("releases");
const QString kReleasesIni = QStringLiteral("releases.ini");
const QString kUpdate = QStringLiteral("update");
const QString kLauncher = QStringLiteral("launcher");
const QString kLatest = QStringLiteral("latest");
const QString kTorrent = QStringLiteral("game.torrent");
// Internal nginx location through which the fallback answers are served.
const QString kInternal = QStringLiteral("/.velto-channel/");

constexpr int kMaxGraceHours = 24 * 365;

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Returns an empty string on success, otherwise the reason. QSaveFile writes to a temporary file
// and replaces the target in commit(), so a web server reading meanwhile sees the old or the new
// content, never half of it. After a failed step the old file stays.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("unable to write %1: %2").arg(quoted(path), file.errorString());
    return {};
}

// Puts a backslash before each regex metacharacter so that the text matches only itself: "a.b"
// becomes "a\.b". The backslash is in the set as well, otherwise one in the input would escape the
// character after it.
QString regexLiteral(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (QStringLiteral(".()+*?[]{}^$|\\").contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// nginx reads "\\" inside a quoted string as one backslash.
QString nginxQuoted(const QString &text)
{
    QString escaped = text;
    // This is a second layer on top of regexLiteral(): the regex "a\.b" is written as "a\\.b",
    // which nginx turns back into "a\.b" before it compiles the pattern.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return quoted(escaped);
}

// Returns the first problem found, or an empty string. It runs on the settings read from
// channel.ini and again after the command's options are merged in, so both sources obey the same
// limits.
QString checkConfig(const ChannelConfig &config)
{
    QString reason = checkUrlPrefix(config.urlPrefix);
    if (!reason.isEmpty())
        return QStringLiteral("bad URL prefix %1: %2").arg(quoted(config.urlPrefix), reason);
    for (const QString &agent : config.agents) {
        reason = checkUserAgent(agent);
        if (!reason.isEmpty())
            return QStringLiteral("bad user agent %1: %2").arg(quoted(agent), reason);
    }
    // The bounds are inclusive, so 0 (no grace at all) and 8760 hours pass. readChannel() stores
    // -1 for a number it cannot parse, which ends up refused here.
    if (config.graceHours < 0 || config.graceHours > kMaxGraceHours)
        return QStringLiteral("bad grace period %1: from 0 to %2 hours")
            .arg(config.graceHours)
            .arg(kMaxGraceHours);
    // An empty address is allowed: channelAddress() then builds one from the server name and the
    // prefix.
    if (!config.url.isEmpty()) {
        QString prefix;
        reason = checkChannelAddress(config.url, &prefix);
        if (!reason.isEmpty())
            return QStringLiteral("bad channel address %1: %2").arg(quoted(config.url), reason);
    }
    reason = checkNginxListen(config.nginxListen);
    if (!reason.isEmpty())
        return QStringLiteral("bad listen address %1: %2").arg(quoted(config.nginxListen), reason);
    reason = checkServerName(config.nginxServerName);
    if (!reason.isEmpty())
        return QStringLiteral("bad server name %1: %2").arg(quoted(config.nginxServerName), reason);
    return {};
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// An unreadable file and an empty one both give empty bytes, so callers that must tell them apart
// have to test for the file themselves.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The web seeds of a torrent file; empty when it cannot be read.
QStringList torrentWebSeeds(const QString &path)
{
    const QByteArray bytes = readAll(path);
    lt::error_code ec;
    // The overload with an error code reports malformed data through ec instead of throwing, so ec
    // must be tested before info is used.
    const lt::torrent_info info(bytes.constData(), static_cast<int>(bytes.size()), ec);
    QStringList seeds;
    if (ec)
        return seeds;
    for (const lt::web_seed_entry &seed : info.web_seeds())
        seeds.append(QString::fromStdString(seed.url));
    return seeds;
}

// The path part of a web seed URL when nginx can serve it as a plain prefix
// location; empty otherwise.
QString webSeedPath(const QString &url)
{
    const QString path = QUrl(url).path();
    return checkUrlPrefix(path).isEmpty() ? path : QString();
}

} // namespace

// The caller's config supplies the defaults: a key that is absent keeps the value passed in. When
// a check fails, config has already been overwritten with the rejected values, so it must not be
// used after a non-empty return.
QString readChannel(const QString &dir, ChannelConfig *config)
{
    const QString path = QDir(dir).filePath(kIni);
    if (!QFileInfo::exists(path))
        return {};
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("unable to read %1").arg(quoted(path));
    config->urlPrefix =
        ini.value(QStringLiteral("channel/url_prefix"), config->urlPrefix).toString();
    config->url = ini.value(QStringLiteral("channel/url"), config->url).toString();
    config->agents = ini.value(QStringLiteral("channel/agents"), config->agents).toStringList();
    bool ok = true;
    // Going through a string and toInt() lets text such as "two days" be told apart from a real 0.
    // The -1 set on failure lies outside the allowed range, so checkConfig() below turns it into
    // an error.
    config->graceHours =
        ini.value(QStringLiteral("channel/grace_hours"), config->graceHours).toString().toInt(&ok);
    if (!ok)
        config->graceHours = -1;
    config->nginxListen = ini.value(QStringLiteral("nginx/listen"), config->nginxListen).toString();
    config->nginxServerName =
        ini.value(QStringLiteral("nginx/server_name"), config->nginxServerName).toString();
    const QString reason = checkConfig(*config);
    return reason.isEmpty() ? QString() : quoted(path) + QStringLiteral(": ") + reason;
}

QStringList channelPlatforms(const QString &dir)
{
    QStringList platforms;
    const QStringList entries = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &entry : entries) {
        // The update file marks a platform as published. writeChannel() creates the folder well
        // before that file, so a first release that failed halfway is not listed.
        if (checkPlatform(entry).isEmpty() &&
            QFileInfo(QDir(dir).filePath(entry + QLatin1Char('/') + kUpdate)).isFile())
            platforms.append(entry);
    }
    return platforms;
}

QString checkSameGame(const QString &dir, const QString &gameId)
{
    // With no game id there is nothing to compare, so the channel's files are not even opened.
    if (gameId.isEmpty())
        return {};
    // The platform about to be released is compared too, so replacing its current torrent cannot
    // move the channel to another game.
    for (const QString &platform : channelPlatforms(dir)) {
        const QString path = QDir(dir).filePath(platform + QLatin1Char('/') + kTorrent);
        qint64 sequence = -1;
        QString game;
        // A signature that cannot be read names no game; the release command
        // says so itself, and the channel command replaces it.
        if (signedSequence(readAll(path), &sequence, &game).isEmpty() && !game.isEmpty() &&
            game != gameId)
            return QStringLiteral("the channel's current release %1 is signed for the game %2, "
                                  "this one for %3: a channel serves one game, release this one "
                                  "into a channel of its own")
                .arg(quoted(path), quoted(game), quoted(gameId));
    }
    return {};
}

QList<LiveRelease> liveReleases(const QString &dir, const ChannelConfig &config,
                                const QDateTime &now)
{
    QList<LiveRelease> current;
    QList<LiveRelease> retired;
    for (const QString &platform : channelPlatforms(dir)) {
        const QDir platformDir(QDir(dir).filePath(platform));
        // Which release is current is decided by hashing game.torrent, not by anything
        // releases.ini says. The record and the file are written one after the other, and the file
        // is what counts.
        const QString currentMd5 =
            QString::fromLatin1(md5Hex(readAll(platformDir.filePath(kTorrent))));
        QSettings ini(platformDir.filePath(kReleasesIni), QSettings::IniFormat);
        bool haveCurrent = false;
        // Each group in releases.ini is named by the MD5 of a torrent, which is also the base name
        // of its copy in the releases folder. A record whose copy is gone is skipped.
        for (const QString &md5 : ini.childGroups()) {
            LiveRelease release;
            release.platform = platform;
            release.md5 = md5;
            release.torrent = platformDir.filePath(kReleases + QLatin1Char('/') + md5 +
                                                   QStringLiteral(".torrent"));
            release.dataDir = ini.value(md5 + QStringLiteral("/data")).toString();
            if (!QFileInfo(release.torrent).isFile())
                continue;
            // Tested before the retirement date is read, so the current release is live whatever
            // its record says, and its retired field stays null.
            if (md5 == currentMd5) {
                haveCurrent = true;
                current.append(release);
                continue;
            }
            release.retired = QDateTime::fromString(
                ini.value(md5 + QStringLiteral("/retired")).toString(), Qt::ISODate);
            // With 48 hours, a release retired on the 1st at 12:00 is live until just before the
            // 3rd at 12:00. writeChannel() drops records with the opposite test (<=), so at a
            // given time and grace period a dated release is either live or due for removal. A
            // replaced release without a valid date is not live.
            if (release.retired.isValid() &&
                release.retired.addSecs(qint64(config.graceHours) * 3600) > now)
                retired.append(release);
        }
        // The fallback entry has no data directory, so nginxLocations() writes no web seed
        // location for it.
        if (!haveCurrent) {
            // Published before releases were recorded: only the current one.
            LiveRelease release;
            release.platform = platform;
            release.md5 = currentMd5;
            release.torrent = platformDir.filePath(kTorrent);
            current.append(release);
        }
    }
    return current + retired;
}

QString channelAddress(const ChannelConfig &config)
{
    if (!config.url.isEmpty())
        return config.url;
    // "_" and wildcard names are patterns for nginx, not hosts one can connect to, so a visible
    // placeholder takes their place. Of several names separated by spaces the first is used: "one
    // two" gives "one".
    const QString host =
        config.nginxServerName == QLatin1String("_") || config.nginxServerName.contains('*')
            ? QStringLiteral("<host>")
            : config.nginxServerName.section(QLatin1Char(' '), 0, 0);
    return QStringLiteral("http://") + host + config.urlPrefix;
}

// On failure it returns the reason at once and undoes nothing: files already replaced stay
// replaced. Parts of result may be filled by then, but md5 is set only when everything succeeded.
QString writeChannel(const ChannelOptions &options, ChannelResult *result)
{
    QByteArray torrent = options.torrentBytes;
    // Bytes handed over in memory take precedence over the file; options.torrent then serves only
    // to name the torrent in messages.
    if (torrent.isEmpty()) {
        QFile source(options.torrent);
        if (!source.open(QIODevice::ReadOnly))
            return QStringLiteral("unable to read %1: %2")
                .arg(quoted(options.torrent), source.errorString());
        torrent = source.readAll();
    }
    lt::error_code ec;
    const lt::torrent_info info(torrent.constData(), static_cast<int>(torrent.size()), ec);
    if (ec)
        return QStringLiteral("%1 is not a torrent: %2")
            .arg(quoted(options.torrent), QString::fromStdString(ec.message()));

    // The torrent's name is its root folder. It becomes the platform when none is given, and it is
    // checked before use because the platform is a directory name in the channel and part of the
    // nginx locations.
    const QString root = QString::fromStdString(info.name());
    const QString platform = options.platform.isEmpty() ? root : options.platform;
    QString reason = checkPlatform(platform);
    if (!reason.isEmpty())
        return QStringLiteral("bad platform %1: %2").arg(quoted(platform), reason);
    if (root != platform)
        return QStringLiteral("the torrent's root folder is %1, but the %2 launcher runs the game "
                              "from <data dir>/%2")
            .arg(quoted(root), platform);

    if (!options.launcherPage.isEmpty()) {
        reason = checkPageUrl(options.launcherPage);
        if (!reason.isEmpty())
            return QStringLiteral("bad launcher page %1: %2")
                .arg(quoted(options.launcherPage), reason);
    }

    QDir dir(options.dir);
    // The nginx files carry this path, and nginx does not share this process's working directory,
    // so it has to be absolute.
    const QString absolute = dir.absolutePath();
    reason = checkConfigPath(absolute);
    if (!reason.isEmpty())
        return QStringLiteral("unusable channel directory %1: %2").arg(quoted(absolute), reason);

    QString dataDir;
    if (!options.dataDir.isEmpty()) {
        const QFileInfo data(options.dataDir);
        dataDir = data.absoluteFilePath();
        // The data directory is the parent of the platform folder, not the folder itself: for the
        // platform "win" and the directory "/srv/data" there must be "/srv/data/win".
        if (!QFileInfo(QDir(dataDir).filePath(platform)).isDir())
            return QStringLiteral("the data directory %1 has no \"%2\" folder")
                .arg(quoted(options.dataDir), platform);
        reason = checkConfigPath(dataDir);
        if (!reason.isEmpty())
            return QStringLiteral("unusable data directory %1: %2").arg(quoted(dataDir), reason);
        // nginxLocations() silently skips a web seed whose path it cannot use, so such a seed is
        // refused here, where the user can still be told.
        for (const lt::web_seed_entry &seed : info.web_seeds()) {
            if (webSeedPath(QString::fromStdString(seed.url)).isEmpty())
                return QStringLiteral("the web seed %1 has a path that the nginx locations "
                                      "cannot serve: letters, digits and . _ ~ - between "
                                      "slashes")
                    .arg(quoted(QString::fromStdString(seed.url)));
        }
    }

    // Settings come in three layers, each overriding the one before: the defaults, channel.ini,
    // then the options. readChannel() checks the stored values first, so a bad one in channel.ini
    // stops the run even if an option would have replaced it.
    ChannelConfig config;
    reason = readChannel(absolute, &config);
    if (!reason.isEmpty())
        return reason;
    if (!options.agents.isEmpty())
        config.agents = options.agents;
    if (!options.urlPrefix.isEmpty())
        config.urlPrefix = options.urlPrefix;
    if (!options.url.isEmpty())
        config.url = options.url;
    // Negative means keep, because 0 is a real choice: it ends the replaced release's life at
    // once.
    if (options.graceHours >= 0)
        config.graceHours = options.graceHours;
    if (!options.nginxListen.isEmpty())
        config.nginxListen = options.nginxListen;
    if (!options.nginxServerName.isEmpty())
        config.nginxServerName = options.nginxServerName;
    // The merged settings are a new combination with values straight from the options, so they
    // need their own check before they are stored and written into nginx text.
    reason = checkConfig(config);
    if (!reason.isEmpty())
        return reason;
    qint64 sequence = -1;
    QString gameId;
    reason = signedSequence(torrent, &sequence, &gameId);
    if (!reason.isEmpty())
        return QStringLiteral("%1 carries a signature that cannot be read (%2)")
            .arg(quoted(options.torrent), reason);
    // This compares with the game.torrent files on disk, so it has to run before the current one
    // is overwritten.
    reason = checkSameGame(absolute, gameId);
    if (!reason.isEmpty())
        return reason;

    // Every check is done before the first file is touched.
    if (!dir.mkpath(platform + QLatin1Char('/') + kLatest) ||
        !dir.mkpath(platform + QLatin1Char('/') + kReleases))
        return QStringLiteral("unable to create the channel directory %1").arg(quoted(options.dir));
    // The digest covers the exact bytes of the torrent file. Launchers put the same MD5 into their
    // request, so the bytes must be stored unaltered.
    const QString digest = QString::fromLatin1(md5Hex(torrent));
    QDir platformDir(dir.filePath(platform));
    // Taken once, so that retiring the old release and expiring earlier ones are judged against
    // the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString releaseTorrent = [&](const QString &md5) {
        return platformDir.filePath(kReleases + QLatin1Char('/') + md5 +
                                    QStringLiteral(".torrent"));
    }(digest);

    // The release being replaced stays live for the grace period; a channel
    // written before releases were recorded gets its record now.
    const QByteArray previous = readAll(platformDir.filePath(kTorrent));
    // An empty digest stands for "no release before this one". Hashing the empty bytes would give
    // a valid-looking MD5 and retire a release that never existed.
    const QString previousDigest =
        previous.isEmpty() ? QString() : QString::fromLatin1(md5Hex(previous));
    result->unchanged = previousDigest == digest;
    {
        QSettings releases(platformDir.filePath(kReleasesIni), QSettings::IniFormat);
        if (!previousDigest.isEmpty() && !result->unchanged) {
            const QString kept = platformDir.filePath(kReleases + QLatin1Char('/') +
                                                      previousDigest + QStringLiteral(".torrent"));
            // A recorded release already has its copy here. The copy is written before the
            // retirement date, since liveReleases() ignores a record without its torrent.
            if (!QFileInfo::exists(kept) && !(reason = writeFile(kept, previous)).isEmpty())
                return reason;
            releases.setValue(previousDigest + QStringLiteral("/retired"),
                              now.toString(Qt::ISODate));
            result->retired = previousDigest;
        }
        if (!(reason = writeFile(releaseTorrent, torrent)).isEmpty())
            return reason;
        // Publishing an earlier torrent again, as in a rollback, makes it current, so a retirement
        // date left from its first replacement has to go or it would later count as expired.
        releases.remove(digest + QStringLiteral("/retired"));
        // A given directory is recorded. Without one, publishing the same torrent again keeps the
        // recorded directory, while a change of release clears any directory this digest had from
        // an earlier time.
        if (!dataDir.isEmpty())
            releases.setValue(digest + QStringLiteral("/data"), dataDir);
        else if (!result->unchanged)
            releases.remove(digest + QStringLiteral("/data"));
        // Stores the key even without a data directory, so the group exists.
        releases.setValue(
            digest + QStringLiteral("/published"),
            releases.value(digest + QStringLiteral("/published"), now.toString(Qt::ISODate)));
        // Releases past their grace period are dropped.
        for (const QString &md5 : releases.childGroups()) {
            const QDateTime retired = QDateTime::fromString(
                releases.value(md5 + QStringLiteral("/retired")).toString(), Qt::ISODate);
            // The grace period is the merged one, so shortening it also affects earlier releases:
            // going from 48 to 24 hours drops a release retired 30 hours ago. With 0 hours the
            // release retired a moment ago goes in this same run. Records without a valid date are
            // kept.
            if (md5 != digest && retired.isValid() &&
                retired.addSecs(qint64(config.graceHours) * 3600) <= now) {
                // childGroups() returned a list of its own, so removing a group does not disturb
                // the loop. Should the torrent's deletion fail, the file remains but
                // liveReleases(), which goes by the groups, no longer lists it.
                releases.remove(md5);
                QFile::remove(platformDir.filePath(kReleases + QLatin1Char('/') + md5 +
                                                   QStringLiteral(".torrent")));
            }
        }
        // Writes the file now so that status() can report a failure; left to the destructor, a
        // failed write would go unnoticed.
        releases.sync();
        if (releases.status() != QSettings::NoError)
            return QStringLiteral("unable to write %1")
                .arg(quoted(platformDir.filePath(kReleasesIni)));
    }

    // The update goes first and the old digest's "FRESH" goes last, so a
    // launcher that asks meanwhile gets either answer of a whole release.
    if (!(reason = writeFile(platformDir.filePath(kTorrent), torrent)).isEmpty() ||
        !(reason = writeFile(platformDir.filePath(kUpdate), QByteArrayLiteral("UPDATE:") + torrent))
             .isEmpty() ||
        !(reason = writeFile(platformDir.filePath(kLatest + QLatin1Char('/') + digest),
                             QByteArrayLiteral("FRESH")))
             .isEmpty())
        return reason;
    QDir latest(platformDir.filePath(kLatest));
    // Hidden and system files are included because every file here answers a request for its name.
    // One left behind would keep telling launchers with that torrent that they are up to date.
    const QStringList stale = latest.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : stale) {
        if (name != digest && !latest.remove(name))
            return QStringLiteral("unable to remove the old release's %1")
                .arg(quoted(latest.filePath(name)));
    }

    // Dropping wins when a new page is given as well, and with neither the existing page stays.
    // This must come before nginxLocations(), which writes the user agent rule only for a platform
    // that has the page.
    if (options.dropLauncherPage) {
        QFile::remove(platformDir.filePath(kLauncher));
    } else if (!options.launcherPage.isEmpty()) {
        reason = writeFile(platformDir.filePath(kLauncher),
                           QByteArrayLiteral("LAUNCHER:") + options.launcherPage.toUtf8());
        if (!reason.isEmpty())
            return reason;
    }

    // Stores the merged settings, so options given once become the defaults of the next run.
    QSettings ini(dir.filePath(kIni), QSettings::IniFormat);
    ini.setValue(QStringLiteral("channel/url_prefix"), config.urlPrefix);
    if (!config.url.isEmpty())
        ini.setValue(QStringLiteral("channel/url"), config.url);
    ini.setValue(QStringLiteral("channel/agents"), config.agents);
    ini.setValue(QStringLiteral("channel/grace_hours"), config.graceHours);
    ini.setValue(QStringLiteral("nginx/listen"), config.nginxListen);
    ini.setValue(QStringLiteral("nginx/server_name"), config.nginxServerName);

    const QByteArray locations = nginxLocations(absolute, config).toUtf8();
    // Compared before the write replaces the old text. A missing file reads as empty and so counts
    // as changed, as does a mere change of the tool version in the heading.
    result->locationsChanged = readAll(dir.filePath(kLocations)) != locations;
    reason = writeFile(dir.filePath(kLocations), locations);
    if (!reason.isEmpty())
        return reason;
    // The server block is the studio's to edit (TLS, logs, other locations):
    // it is rewritten only while it still is what this tool wrote last.
    const QString blockPath = dir.filePath(kNginx);
    const QByteArray block = nginxServerBlock(absolute, config).toUtf8();
    const QByteArray onDisk = readAll(blockPath);
    // Holds the MD5 of the server block as last written here. If the file still hashes to it,
    // nobody has edited it. A file present without a stored hash never matches and is therefore
    // kept.
    const QString written = ini.value(QStringLiteral("nginx/server_block_md5")).toString();
    if (!QFileInfo::exists(blockPath) || QString::fromLatin1(md5Hex(onDisk)) == written) {
        reason = writeFile(blockPath, block);
        if (!reason.isEmpty())
            return reason;
        ini.setValue(QStringLiteral("nginx/server_block_md5"), QString::fromLatin1(md5Hex(block)));
    } else {
        // Reported only when the kept file differs from the block that would be written now; a
        // file with identical content needs no notice.
        result->serverBlockKept = onDisk != block;
    }
    ini.sync();
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("unable to write %1").arg(quoted(dir.filePath(kIni)));
    result->md5 = digest;
    return {};
}

ChannelAnswer resolveRequest(const QString &dir, const ChannelConfig &config, const QString &path,
                             const QString &userAgent)
{
    ChannelAnswer answer;
    // The web server cleans "." and ".." segments and repeated slashes before
    // it matches a location; so does this.
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(config.urlPrefix))
        return answer;
    // With the prefix "/u/", the path "/u/win/latest/abc" leaves "win/latest/abc", which gives
    // exactly three parts. Anything shorter, deeper or with another middle part stays a 404.
    const QStringList parts = clean.mid(config.urlPrefix.size()).split(QLatin1Char('/'));
    if (parts.size() != 3 || parts.at(1) != kLatest || parts.at(2).isEmpty() ||
        !checkPlatform(parts.at(0)).isEmpty())
        return answer;
    const QDir platformDir(QDir(dir).filePath(parts.at(0)));
    const QString update = platformDir.filePath(kUpdate);
    // A platform without an update file is unknown here, just as nginxLocations() writes no
    // location for it.
    if (!QFileInfo(update).isFile())
        return answer;
    const QString launcher = platformDir.filePath(kLauncher);
    const QString fresh = platformDir.filePath(kLatest + QLatin1Char('/') + parts.at(2));
    answer.status = 200;
    // The user agent is judged first, so a launcher that is not accepted gets the page even when
    // its torrent is the current one. Without a page the agent plays no part. The comparison is
    // exact, including case.
    if (QFileInfo(launcher).isFile() && !config.agents.contains(userAgent))
        answer.file = launcher;
    else if (QFileInfo(fresh).isFile())
        answer.file = fresh;
    else
        answer.file = update;
    return answer;
}

// Builds the text from the settings and from what is on disk now: published platforms, launcher
// pages, live releases and patch folders. Any of these changing, or a grace period running out,
// can change the result.
QString nginxLocations(const QString &dir, const ChannelConfig &config)
{
    QStringList agents;
    for (const QString &agent : config.agents)
        agents.append(regexLiteral(agent));
    // The group makes the anchors hold for each alternative: agents A and B give "^(?:A|B)$",
    // whereas "^A|B$" would also accept an agent that merely starts with A or ends with B.
    const QString acceptAgents = QStringLiteral("^(?:%1)$").arg(agents.join(QLatin1Char('|')));

    QString out;
    out += QStringLiteral(
        "# Update channel locations written by velto-publish " VELTO_PUBLISH_VERSION ".\n"
        "# Include this file in the server block that serves the channel (nginx.conf\n"
        "# beside it is one). Every release rewrites it: keep TLS and your own settings\n"
        "# in the server block. Under the channel's prefix it answers the launchers'\n"
        "# update check from the files beside it and serves nothing else.\n");
    // Prefixes and web seed paths are checked to plain characters: no quoting.
    out += QStringLiteral("location %1 {\n").arg(config.urlPrefix);
    // The empty types block switches off the mapping by file extension, so the default type
    // applies throughout. The return answers only requests that match none of the nested
    // locations, and "always" puts the headers on that 404 too.
    out += QStringLiteral(
        "    types { }\n"
        "    default_type application/octet-stream;\n"
        "    # The answer depends on the digest and on the user agent, and it changes\n"
        "    # with every release: caches must ask again each time.\n"
        "    add_header Cache-Control \"no-cache\" always;\n"
        "    add_header Vary \"User-Agent\" always;\n"
        "    return 404;\n");
    const QStringList platforms = channelPlatforms(dir);
    for (const QString &platform : platforms) {
        const QString internal = kInternal + platform + QLatin1Char('/');
        // The digest is captured by name for try_files below. The quotes are needed because nginx
        // would otherwise read braces and semicolons in a pattern as its own syntax.
        out += QStringLiteral("\n    location ~ %1 {\n")
                   .arg(nginxQuoted(QStringLiteral("^%1%2/latest/(?<velto_digest>[^/]+)$")
                                        .arg(regexLiteral(config.urlPrefix), platform)));
        out += QStringLiteral("        root %1;\n").arg(nginxQuoted(dir));
        if (QFileInfo(QDir(dir).filePath(platform + QLatin1Char('/') + kLauncher)).isFile()) {
            // "last" restarts the location search with the internal path, which then lands in the
            // internal location further down. This stands ahead of try_files to match the order in
            // resolveRequest().
            out += QStringLiteral("        if ($http_user_agent !~ %1) {\n"
                                  "            rewrite ^ %2%3 last;\n"
                                  "        }\n")
                       .arg(nginxQuoted(acceptAgents), internal, kLauncher);
        }
        // If the file named by the digest exists, it is served and says "FRESH". Otherwise the
        // last argument is an internal redirect to the update file. The platform path is written
        // out because the request's own path also contains the prefix, which is no folder under
        // root.
        out += QStringLiteral("        try_files /%1/latest/$velto_digest %2%3;\n"
                              "    }\n")
                   .arg(platform, internal, kUpdate);
    }
    // The alias swaps the internal prefix for the channel directory, so
    // "/.velto-channel/win/update" reads win/update there. "internal" gives outside requests a
    // 404. The headers are repeated because a redirected request takes its headers from this
    // location, not from the one it came from.
    out += QStringLiteral("}\n\nlocation ^~ %1 {\n"
                          "    internal;\n"
                          "    types { }\n"
                          "    default_type application/octet-stream;\n"
                          "    add_header Cache-Control \"no-cache\" always;\n"
                          "    add_header Vary \"User-Agent\" always;\n"
                          "    alias %2;\n"
                          "}\n")
               .arg(kInternal, nginxQuoted(dir + QLatin1Char('/')));

    // The web seeds: each live release's platform folder under the path of
    // its torrent's web seed URLs, so players with no peer download it here.
    QStringList served;
    for (const LiveRelease &release : liveReleases(dir, config)) {
        // Without a recorded data directory there is nothing to serve from. The path comes from
        // releases.ini rather than from this run's options, so it is checked again before it
        // enters the configuration.
        if (release.dataDir.isEmpty() || !checkConfigPath(release.dataDir).isEmpty())
            continue;
        for (const QString &seed : torrentWebSeeds(release.torrent)) {
            const QString path = webSeedPath(seed);
            if (path.isEmpty() || served.contains(path))
                continue;
            served.append(path);
            // For the seed path "/files/", the platform "win" and the data directory "/srv/data"
            // this maps "/files/win/" to "/srv/data/win/". Both sides end in a slash because alias
            // replaces the matched prefix literally. One arg() call with all values keeps a "%1"
            // inside a path from being expanded.
            out += QStringLiteral("\n# web seed of %1 release %2\n"
                                  "location ^~ %3%1/ {\n"
                                  "    types { }\n"
                                  "    default_type application/octet-stream;\n"
                                  "    alias %4;\n"
                                  "}\n")
                       .arg(release.platform, release.md5, path,
                            nginxQuoted(QDir(release.dataDir).filePath(release.platform) +
                                        QLatin1Char('/')));
            // Its patches for players on the releases before it, beside the
            // platform folder (no platform name begins with "_").
            const QString patches =
                QDir(dir).filePath(release.platform + QStringLiteral("/patches/") + release.md5);
            // The folder is looked for while the text is built, so patches added later are served
            // only once the locations have been generated again and nginx has reloaded them.
            if (QFileInfo(patches).isDir())
                out += QStringLiteral("location ^~ %1_patches/ {\n"
                                      "    types { }\n"
                                      "    default_type application/octet-stream;\n"
                                      "    alias %2;\n"
                                      "}\n")
                           .arg(path, nginxQuoted(patches + QLatin1Char('/')));
        }
    }
    return out;
}

// The text depends only on its arguments and the tool version, which lets writeChannel() compare
// hashes to recognise a block that was not edited.
QString nginxServerBlock(const QString &dir, const ChannelConfig &config)
{
    QString out;
    out += QStringLiteral(
        "# Update channel server block written by velto-publish " VELTO_PUBLISH_VERSION ".\n"
        "# Include it in nginx's http block, for example as\n"
        "# /etc/nginx/conf.d/velto-channel.conf. This file is yours: once you edit\n"
        "# it (TLS, logs, names), velto-publish leaves it alone and only rewrites the\n"
        "# locations it includes.\n"
        "server {\n");
    out += QStringLiteral("    listen %1;\n").arg(config.nginxListen);
    out += QStringLiteral("    server_name %1;\n").arg(config.nginxServerName);
    out += QStringLiteral("    include %1;\n").arg(nginxQuoted(QDir(dir).filePath(kLocations)));
    // With the prefix "/" the included file already defines "location /", and nginx refuses a
    // server block that has the same location twice.
    if (config.urlPrefix != QLatin1String("/"))
        out += QStringLiteral("\n    location / {\n"
                              "        return 404;\n"
                              "    }\n");
    out += QStringLiteral("}\n");
    return out;
}

} // namespace publish
