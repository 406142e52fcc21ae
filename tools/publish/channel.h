// The static update channel: a directory tree that any web server can serve.
//
//   <dir>/channel.ini                     what the channel accepts (agents, URL prefix, grace)
//   <dir>/release.ini                     the release command's remembered options
//   <dir>/nginx-locations.conf            nginx locations that serve the tree (rewritten each time)
//   <dir>/nginx.conf                      a server block around them (left alone once edited)
//   <dir>/<platform>/game.torrent         the current torrent, as published
//   <dir>/<platform>/update               "UPDATE:" and the torrent
//   <dir>/<platform>/latest/<md5>         "FRESH", for the current torrent's digest only
//   <dir>/<platform>/launcher             "LAUNCHER:" and the page for too-old launchers
//   <dir>/<platform>/releases/<md5>.torrent  every live release: the current one and
//   <dir>/<platform>/releases.ini            those replaced less than the grace period ago
//
// A launcher asks for <channel><platform>/latest/<md5 of its torrent>: the
// file of that name answers "FRESH", any other digest gets the update, and a
// user agent the channel does not accept gets the launcher page when there is
// one. resolveRequest() is that rule; the nginx locations spell out the same.
//
// A replaced release stays live for the grace period: players who started
// downloading it before the update can finish, so it stays seeded, on the
// tracker's whitelist and on its web seed.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace publish {

inline constexpr char kCurrentLauncherAgent[] = "VeltoLauncher/2";
inline constexpr int kDefaultGraceHours = 48;

struct ChannelOptions
{
    QString dir;
    QString torrent;         // the torrent file, unless torrentBytes holds it
    QByteArray torrentBytes; // the torrent itself
    QString dataDir;         // the directory holding the platform folder; empty: not known
    QString platform;        // empty: the torrent's root folder
    QString launcherPage;    // empty: keep the page the platform has
    bool dropLauncherPage = false;
    QStringList agents;  // empty: keep the channel's list
    QString urlPrefix;   // empty: keep the channel's prefix
    QString url;         // the channel's public address; empty: keep
    int graceHours = -1; // negative: keep
    QString nginxListen; // empty: keep
    QString nginxServerName;
};

struct ChannelConfig
{
    QString urlPrefix = QStringLiteral("/");
    QString url; // the public address launchers are given, when known
    QStringList agents = {QLatin1String(kCurrentLauncherAgent)};
    int graceHours = kDefaultGraceHours;
    QString nginxListen = QStringLiteral("80");
    QString nginxServerName = QStringLiteral("_");
};

struct ChannelResult
{
    QString md5;                   // the digest that now reads "FRESH"
    bool unchanged = false;        // the same torrent was already current
    QString retired;               // digest of the release this one replaced, if any
    bool serverBlockKept = false;  // nginx.conf was edited by hand and left alone
    bool locationsChanged = false; // nginx must reload nginx-locations.conf
};

// One release that is still served: the current one of its platform, or one
// replaced less than the grace period ago.
struct LiveRelease
{
    QString platform;
    QString md5;
    QString torrent;   // path of its torrent in the channel
    QString dataDir;   // empty when not recorded
    QDateTime retired; // null for the current release
};

// Publishes the torrent for its platform. Returns an empty string on success,
// otherwise what went wrong; every check is made before the first write.
QString writeChannel(const ChannelOptions &options, ChannelResult *result);

// A channel serves one game: empty when no current release of any platform is
// signed for another game than `gameId`, otherwise why the release may not go
// there. An empty id (an unsigned release) is checked against nothing.
QString checkSameGame(const QString &dir, const QString &gameId);

// Reads channel.ini; a missing file gives the defaults.
QString readChannel(const QString &dir, ChannelConfig *config);

// The platforms the channel holds, in name order.
QStringList channelPlatforms(const QString &dir);

// The live releases of every platform, current ones first, at time `now`.
QList<LiveRelease> liveReleases(const QString &dir, const ChannelConfig &config,
                                const QDateTime &now = QDateTime::currentDateTimeUtc());

// The address to put into game.cfg's global/channel.
QString channelAddress(const ChannelConfig &config);

struct ChannelAnswer
{
    int status = 404;
    QString file; // the body, when status is 200
};

// The answer to a GET of the (percent-decoded) path with the given agent.
ChannelAnswer resolveRequest(const QString &dir, const ChannelConfig &config, const QString &path,
                             const QString &userAgent);

// The locations file, and the server block that includes it.
QString nginxLocations(const QString &dir, const ChannelConfig &config);
QString nginxServerBlock(const QString &dir, const ChannelConfig &config);

} // namespace publish
