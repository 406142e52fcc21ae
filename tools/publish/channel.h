// The static update channel: a directory tree that any web server can serve.
//
//   <dir>/channel.ini                 what the channel accepts (agents, URL prefix)
//   <dir>/nginx.conf                  a server block that serves the tree
//   <dir>/<platform>/game.torrent     the current torrent, as published
//   <dir>/<platform>/update           "UPDATE:" and the torrent
//   <dir>/<platform>/latest/<md5>     "FRESH", for the current torrent's digest only
//   <dir>/<platform>/launcher         "LAUNCHER:" and the page for too-old launchers
//
// A launcher asks for <channel><platform>/latest/<md5 of its torrent>: the
// file of that name answers "FRESH", any other digest gets the update, and a
// user agent the channel does not accept gets the launcher page when there is
// one. resolveRequest() is that rule; the nginx block spells out the same.
#pragma once

#include <QString>
#include <QStringList>

namespace publish {

inline constexpr char kCurrentLauncherAgent[] = "VeltoLauncher/2";

struct ChannelOptions
{
    QString dir;
    QString torrent;
    QString platform;     // empty: the torrent's root folder
    QString launcherPage; // empty: keep the page the platform has
    bool dropLauncherPage = false;
    QStringList agents;  // empty: keep the channel's list
    QString urlPrefix;   // empty: keep the channel's prefix
    QString nginxListen; // empty: keep
    QString nginxServerName;
};

struct ChannelConfig
{
    QString urlPrefix = QStringLiteral("/");
    QStringList agents = {QLatin1String(kCurrentLauncherAgent)};
    QString nginxListen = QStringLiteral("80");
    QString nginxServerName = QStringLiteral("_");
};

struct ChannelAnswer
{
    int status = 404;
    QString file; // the body, when status is 200
};

// Publishes the torrent for its platform. Returns an empty string on success,
// otherwise what went wrong; *md5 receives the digest that now reads "FRESH".
QString writeChannel(const ChannelOptions &options, QString *md5);

// Reads channel.ini; a missing file gives the defaults.
QString readChannel(const QString &dir, ChannelConfig *config);

// The platforms the channel holds, in name order.
QStringList channelPlatforms(const QString &dir);

// The answer to a GET of the (percent-decoded) path with the given agent.
ChannelAnswer resolveRequest(const QString &dir, const ChannelConfig &config, const QString &path,
                             const QString &userAgent);

QString nginxServerBlock(const QString &dir, const ChannelConfig &config);

} // namespace publish
