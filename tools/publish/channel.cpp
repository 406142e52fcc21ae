#include "channel.h"

#include "options.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <libtorrent/torrent_info.hpp>

namespace publish {

namespace {

const QString kIni = QStringLiteral("channel.ini");
const QString kNginx = QStringLiteral("nginx.conf");
const QString kUpdate = QStringLiteral("update");
const QString kLauncher = QStringLiteral("launcher");
const QString kLatest = QStringLiteral("latest");
const QString kTorrent = QStringLiteral("game.torrent");
// Internal nginx location through which the fallback answers are served.
const QString kInternal = QStringLiteral("/.velto-channel/");

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("unable to write %1: %2").arg(quoted(path), file.errorString());
    return {};
}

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
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return quoted(escaped);
}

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
    reason = checkNginxListen(config.nginxListen);
    if (!reason.isEmpty())
        return QStringLiteral("bad listen address %1: %2").arg(quoted(config.nginxListen), reason);
    reason = checkServerName(config.nginxServerName);
    if (!reason.isEmpty())
        return QStringLiteral("bad server name %1: %2").arg(quoted(config.nginxServerName), reason);
    return {};
}

} // namespace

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
    config->agents = ini.value(QStringLiteral("channel/agents"), config->agents).toStringList();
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
        if (checkPlatform(entry).isEmpty() &&
            QFileInfo(QDir(dir).filePath(entry + QLatin1Char('/') + kUpdate)).isFile())
            platforms.append(entry);
    }
    return platforms;
}

QString writeChannel(const ChannelOptions &options, QString *md5)
{
    QFile source(options.torrent);
    if (!source.open(QIODevice::ReadOnly))
        return QStringLiteral("unable to read %1: %2")
            .arg(quoted(options.torrent), source.errorString());
    const QByteArray torrent = source.readAll();
    lt::error_code ec;
    const lt::torrent_info info(torrent.constData(), static_cast<int>(torrent.size()), ec);
    if (ec)
        return QStringLiteral("%1 is not a torrent: %2")
            .arg(quoted(options.torrent), QString::fromStdString(ec.message()));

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
    const QString absolute = dir.absolutePath();
    reason = checkConfigPath(absolute);
    if (!reason.isEmpty())
        return QStringLiteral("unusable channel directory %1: %2").arg(quoted(absolute), reason);

    ChannelConfig config;
    reason = readChannel(absolute, &config);
    if (!reason.isEmpty())
        return reason;
    if (!options.agents.isEmpty())
        config.agents = options.agents;
    if (!options.urlPrefix.isEmpty())
        config.urlPrefix = options.urlPrefix;
    if (!options.nginxListen.isEmpty())
        config.nginxListen = options.nginxListen;
    if (!options.nginxServerName.isEmpty())
        config.nginxServerName = options.nginxServerName;
    reason = checkConfig(config);
    if (!reason.isEmpty())
        return reason;

    // Every check is done before the first file is touched.
    if (!dir.mkpath(platform + QLatin1Char('/') + kLatest))
        return QStringLiteral("unable to create the channel directory %1").arg(quoted(options.dir));
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(torrent, QCryptographicHash::Md5).toHex());
    QDir platformDir(dir.filePath(platform));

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
    const QStringList stale = latest.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : stale) {
        if (name != digest && !latest.remove(name))
            return QStringLiteral("unable to remove the old release's %1")
                .arg(quoted(latest.filePath(name)));
    }

    if (options.dropLauncherPage) {
        QFile::remove(platformDir.filePath(kLauncher));
    } else if (!options.launcherPage.isEmpty()) {
        reason = writeFile(platformDir.filePath(kLauncher),
                           QByteArrayLiteral("LAUNCHER:") + options.launcherPage.toUtf8());
        if (!reason.isEmpty())
            return reason;
    }

    {
        QSettings ini(dir.filePath(kIni), QSettings::IniFormat);
        ini.setValue(QStringLiteral("channel/url_prefix"), config.urlPrefix);
        ini.setValue(QStringLiteral("channel/agents"), config.agents);
        ini.setValue(QStringLiteral("nginx/listen"), config.nginxListen);
        ini.setValue(QStringLiteral("nginx/server_name"), config.nginxServerName);
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return QStringLiteral("unable to write %1").arg(quoted(dir.filePath(kIni)));
    }
    reason = writeFile(dir.filePath(kNginx), nginxServerBlock(absolute, config).toUtf8());
    if (!reason.isEmpty())
        return reason;
    *md5 = digest;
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
    const QStringList parts = clean.mid(config.urlPrefix.size()).split(QLatin1Char('/'));
    if (parts.size() != 3 || parts.at(1) != kLatest || parts.at(2).isEmpty() ||
        !checkPlatform(parts.at(0)).isEmpty())
        return answer;
    const QDir platformDir(QDir(dir).filePath(parts.at(0)));
    const QString update = platformDir.filePath(kUpdate);
    if (!QFileInfo(update).isFile())
        return answer;
    const QString launcher = platformDir.filePath(kLauncher);
    const QString fresh = platformDir.filePath(kLatest + QLatin1Char('/') + parts.at(2));
    answer.status = 200;
    if (QFileInfo(launcher).isFile() && !config.agents.contains(userAgent))
        answer.file = launcher;
    else if (QFileInfo(fresh).isFile())
        answer.file = fresh;
    else
        answer.file = update;
    return answer;
}

QString nginxServerBlock(const QString &dir, const ChannelConfig &config)
{
    QStringList agents;
    for (const QString &agent : config.agents)
        agents.append(regexLiteral(agent));
    const QString acceptAgents = QStringLiteral("^(?:%1)$").arg(agents.join(QLatin1Char('|')));

    QString out;
    out +=
        QStringLiteral("# Update channel written by velto-publish " VELTO_PUBLISH_VERSION ".\n"
                       "# Include this server block in nginx's http block, for example as\n"
                       "# /etc/nginx/conf.d/velto-channel.conf. It answers the launchers' update\n"
                       "# check from the files beside it and serves nothing else. Rewrite it with\n"
                       "# velto-publish channel whenever a release or a platform is published.\n"
                       "server {\n");
    out += QStringLiteral("    listen %1;\n").arg(config.nginxListen);
    out += QStringLiteral("    server_name %1;\n").arg(config.nginxServerName);
    out += QStringLiteral("    root %1;\n").arg(nginxQuoted(dir));
    out += QStringLiteral(
        "    types { }\n"
        "    default_type application/octet-stream;\n"
        "    # The answer depends on the digest and on the user agent, and it changes\n"
        "    # with every release: caches must ask again each time.\n"
        "    add_header Cache-Control \"no-cache\" always;\n"
        "    add_header Vary \"User-Agent\" always;\n"
        "\n"
        "    location / {\n"
        "        return 404;\n"
        "    }\n");
    const QStringList platforms = channelPlatforms(dir);
    for (const QString &platform : platforms) {
        const QString internal = kInternal + platform + QLatin1Char('/');
        out += QStringLiteral("\n    location ~ %1 {\n")
                   .arg(nginxQuoted(QStringLiteral("^%1%2/latest/(?<velto_digest>[^/]+)$")
                                        .arg(regexLiteral(config.urlPrefix), platform)));
        if (QFileInfo(QDir(dir).filePath(platform + QLatin1Char('/') + kLauncher)).isFile()) {
            out += QStringLiteral("        if ($http_user_agent !~ %1) {\n"
                                  "            rewrite ^ %2%3 last;\n"
                                  "        }\n")
                       .arg(nginxQuoted(acceptAgents), internal, kLauncher);
        }
        out += QStringLiteral("        try_files /%1/latest/$velto_digest %2%3;\n"
                              "    }\n")
                   .arg(platform, internal, kUpdate);
    }
    out += QStringLiteral("\n    location ^~ %1 {\n"
                          "        internal;\n"
                          "        alias %2;\n"
                          "    }\n"
                          "}\n")
               .arg(kInternal, nginxQuoted(dir + QLatin1Char('/')));
    return out;
}

} // namespace publish
