// Checks of what the publisher types on the command line. Each returns an
// empty string when the value is usable, otherwise the reason in words.
#pragma once

#include <QString>

namespace publish {

// The platform folder of the launcher running this tool's build.
QString nativePlatform();

// A platform id names a folder and a path segment of the update channel.
QString checkPlatform(const QString &platform);
// http, https or udp, with a host; udp needs a port.
QString checkTrackerUrl(const QString &url);
// http or https, with a host; it names the directory that holds the platform
// folder, so it ends with "/".
QString checkWebSeedUrl(const QString &url);
// The page a too-old launcher offers to open: http or https with a host.
QString checkPageUrl(const QString &url);
// A user agent that the channel accepts as current.
QString checkUserAgent(const QString &agent);
// The path under which the channel is served: "/" or "/a/b/".
QString checkUrlPrefix(const QString &prefix);
// The channel's public address as launchers are given it: http or https with
// a host, a path that passes checkUrlPrefix, no query. *prefix gets the path.
QString checkChannelAddress(const QString &url, QString *prefix);
// "80", "127.0.0.1:8080" or "[::1]:8080", as nginx's listen takes it.
QString checkNginxListen(const QString &listen);
// An nginx server_name list.
QString checkServerName(const QString &name);
// A path that is written into the nginx configuration between quotes.
QString checkConfigPath(const QString &path);

// "127.0.0.1:8080" into address and port; false when malformed.
bool splitHostPort(const QString &text, QString *host, quint16 *port);

// Sizes as a player reads them: "36 MiB".
QString humanSize(qint64 bytes);

} // namespace publish
