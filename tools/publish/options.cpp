/*
 * Validates command-line text before it is used in URLs, paths and nginx settings, and converts
 * sizes to readable text. The URL checks run a common helper first and add their own conditions
 * only once it returns no reason, so the first problem found is the one reported. Other values are
 * matched against an allowed alphabet or scanned for forbidden characters. Nothing is remembered
 * between calls except the compiled patterns.
 */
#include "options.h"

#include "app/platformid.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace publish {

QString nativePlatform()
{
    return nativePlatformId();
}

QString checkPlatform(const QString &platform)
{
    // Dots and slashes are left out, so the id remains a single path segment; it can't begin with
    // '-' or '_', and an empty id fails.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9_-]*$"));
    if (!pattern.match(platform).hasMatch())
        return QStringLiteral("a platform is lower-case letters, digits, '-' and '_' (for "
                              "example \"linux\")");
    return {};
}

namespace {

QString checkUrl(const QString &text, const QStringList &schemes)
{
    // An empty QUrl is invalid but has no error text, so without this test the function would
    // return an empty reason, which callers read as usable.
    if (text.isEmpty())
        return QStringLiteral("it is empty");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return url.errorString();
    if (!schemes.contains(url.scheme()))
        return QStringLiteral("the scheme must be %1").arg(schemes.join(QStringLiteral(", ")));
    if (url.host().isEmpty())
        return QStringLiteral("it has no host");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("it carries a user name or password, which every player would "
                              "receive");
    if (url.hasFragment())
        return QStringLiteral("it has a fragment");
    return {};
}

} // namespace

QString checkTrackerUrl(const QString &url)
{
    QString reason =
        checkUrl(url, {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("udp")});
    if (reason.isEmpty() && QUrl(url).scheme() == QLatin1String("udp") && QUrl(url).port() <= 0)
        reason = QStringLiteral("a udp tracker needs a port");
    return reason;
}

QString checkWebSeedUrl(const QString &url)
{
    QString reason = checkUrl(url, {QStringLiteral("http"), QStringLiteral("https")});
    if (reason.isEmpty() && (QUrl(url).hasQuery() || !url.endsWith(QLatin1Char('/'))))
        reason = QStringLiteral("it names the directory that holds the platform folder, so it "
                                "ends with \"/\" and has no query");
    return reason;
}

QString checkPageUrl(const QString &url)
{
    // Unlike a web seed, a page may have a query and needs no final slash.
    return checkUrl(url, {QStringLiteral("http"), QStringLiteral("https")});
}

QString checkUserAgent(const QString &agent)
{
    // The agent lands in a regular expression of the nginx configuration and in
    // a list of the channel's settings: a small alphabet keeps both plain.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9 ._/()+;:-]+$"));
    if (!pattern.match(agent).hasMatch())
        return QStringLiteral("a user agent is letters, digits, blanks and . _ / ( ) + ; : -");
    return {};
}

QString checkUrlPrefix(const QString &prefix)
{
    static const QRegularExpression pattern(QStringLiteral("^/([A-Za-z0-9._~-]+/)*$"));
    // The pattern admits dots within a segment, so "." and ".." segments have to be refused
    // separately. Empty segments already fail, as in "/a//b/".
    if (!pattern.match(prefix).hasMatch() || prefix.contains(QLatin1String("/../")) ||
        prefix.contains(QLatin1String("/./")))
        return QStringLiteral("a URL prefix begins and ends with \"/\" (for example \"/\" or "
                              "\"/mygame/\")");
    return {};
}

QString checkChannelAddress(const QString &url, QString *prefix)
{
    QString reason = checkUrl(url, {QStringLiteral("http"), QStringLiteral("https")});
    if (!reason.isEmpty())
        return reason;
    const QUrl parsed(url);
    if (parsed.hasQuery())
        return QStringLiteral("it has a query");
    const QString path = parsed.path().isEmpty() ? QStringLiteral("/") : parsed.path();
    reason = checkUrlPrefix(path);
    if (!reason.isEmpty())
        return reason;
    *prefix = path;
    return {};
}

QString checkNginxListen(const QString &listen)
{
    // The address part is optional. An IPv6 address needs its brackets, since the other
    // alternatives admit no colon: "[::1]:8080" passes, "::1:8080" doesn't.
    static const QRegularExpression pattern(
        QStringLiteral("^(([0-9.]+|\\[[0-9a-fA-F:]+\\]|[A-Za-z0-9.-]+):)?[0-9]{1,5}$"));
    if (!pattern.match(listen).hasMatch())
        return QStringLiteral("expected a port or address:port, for example 80 or "
                              "127.0.0.1:8080");
    return {};
}

QString checkServerName(const QString &name)
{
    // Exactly one blank separates two names, and ';', which would end the nginx directive, is
    // outside the alphabet.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9.*_-]+( [A-Za-z0-9.*_-]+)*$"));
    if (!pattern.match(name).hasMatch())
        return QStringLiteral("expected host names separated by blanks");
    return {};
}

QString checkConfigPath(const QString &path)
{
    for (const QChar c : path) {
        // Inside a quoted nginx string a quote would end the value, a backslash would escape what
        // follows and '$' would start a variable. Blanks are fine there and pass.
        if (c < QLatin1Char(' ') || c == QLatin1Char('"') || c == QLatin1Char('\\') ||
            c == QLatin1Char('$') || c == QLatin1Char('{') || c == QLatin1Char('}'))
            return QStringLiteral("the path may not hold quotes, backslashes, '$', braces or "
                                  "control characters");
    }
    return {};
}

bool splitHostPort(const QString &text, QString *host, quint16 *port)
{
    // The last colon is the separator because an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080". A missing colon or an empty address gives false.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    bool ok = false;
    const uint value = text.mid(colon + 1).toUInt(&ok);
    // QHostAddress parses numeric addresses without looking up names, so "localhost:8080" is
    // refused. The outputs stay untouched on failure.
    if (!ok || value > 65535 || QHostAddress(address).isNull())
        return false;
    *host = address;
    *port = static_cast<quint16>(value);
    return true;
}

QString humanSize(qint64 bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at TiB, the last entry of units, so larger sizes just grow in number. 1536 bytes
    // divide once and give "1.5 KiB"; 1023 stay whole as "1023 B".
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0
               ? QStringLiteral("%1 B").arg(bytes)
               : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

} // namespace publish
