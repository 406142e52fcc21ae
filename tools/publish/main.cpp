// velto-publish: the publisher's side of the launcher. Makes the game torrent,
// writes the static update channel that web servers serve, and serves both on
// this machine for development.
#include "channel.h"
#include "channelserver.h"
#include "follower.h"
#include "options.h"
#include "release.h"
#include "releasesettings.h"
#include "seeder.h"
#include "signing.h"
#include "torrentmaker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace publish;

namespace {

// Exit codes: kFailure when the work itself fails, kUsage when the command line is wrong. Both
// must stay above -1, the value with which the reading helpers below tell their caller to go on.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Set by main() before a command runs. The messages on stderr and the help text take the command's
// name from here.
QString command;

// Hands the status back so that a caller can print the reason and leave in one statement, "return
// fail(...)".
int fail(const QString &text, int status = kFailure)
{
    QTextStream(stderr) << "velto-publish " << command << ": " << text << Qt::endl;
    return status;
}

void say(const QString &text)
{
    QTextStream(stdout) << text << Qt::endl;
}

// *value is written even when the text is refused: "90000" with a range of 16 to 65536 leaves
// 90000 there, and "abc" leaves 0. A caller must therefore not use it after false.
bool readInt(const QString &text, int low, int high, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= low && *value <= high;
}

// Qt names the program by the path it was started from; the usage line names
// the command instead, so that it can be typed as shown.
QString helpText(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    const QString usage = QStringLiteral("Usage: ");
    // Qt's text begins "Usage: /path/velto-publish [options] ...". What stands between the prefix
    // and the next space is replaced, which gives "Usage: velto-publish torrent [options] ...". A
    // text that begins differently is returned as it is.
    if (text.startsWith(usage)) {
        const qsizetype end = text.indexOf(QLatin1Char(' '), usage.size());
        text.replace(usage.size(), end - usage.size(), QStringLiteral("velto-publish ") + command);
    }
    return text;
}

// Parses the command's options; returns -1 to go on, otherwise the exit code.
int parse(QCommandLineParser &parser, const QStringList &arguments, const QString &description)
{
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    // parse() reports an error to its caller, where process() would print it and end the program
    // itself. This way a mistake gets the tool's own prefix and exit code. An unknown option is
    // reported even when --help stands beside it.
    if (!parser.parse(arguments))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), kUsage);
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        QTextStream(stdout) << helpText(parser);
        return 0;
    }
    // Callers leave on "status >= 0", so the 0 returned for --help ends the command as surely as
    // an error does.
    return -1;
}

// The one positional argument a command works on; returns -1 to go on,
// otherwise the exit code.
int readOneArgument(const QCommandLineParser &parser, const QString &what, QString *value)
{
    // None and several are refused alike, so a forgotten quote around a path with spaces is
    // noticed here and not taken for a shorter path.
    if (parser.positionalArguments().size() != 1)
        return fail(QStringLiteral("name one %1 (see --help)").arg(what), kUsage);
    *value = parser.positionalArguments().first();
    return -1;
}

// An option the command cannot do without; returns -1 to go on, otherwise the
// exit code.
int readRequired(const QCommandLineParser &parser, const QCommandLineOption &option,
                 const QString &what, QString *value)
{
    // The long name comes last in the options' declarations, so the message for {"o", "output"}
    // says --output. Presence alone is tested: an option given with an empty value passes.
    if (!parser.isSet(option))
        return fail(QStringLiteral("name %1 with --%2").arg(what, option.names().constLast()),
                    kUsage);
    *value = parser.value(option);
    return -1;
}

// An optional whole number from low to high; returns -1 to go on, otherwise
// the exit code. *value stays as it is when the option is not given.
int readNumber(const QCommandLineParser &parser, const QCommandLineOption &option, int low,
               int high, const QString &what, int *value)
{
    // The number is not parsed when the option is missing, so the default already in the caller's
    // variable survives.
    if (parser.isSet(option) && !readInt(parser.value(option), low, high, value))
        return fail(QStringLiteral("bad %1 \"%2\"").arg(what, parser.value(option)), kUsage);
    return -1;
}

// An "address:port" to listen on; returns -1 to go on, otherwise the exit code.
int readListen(const QCommandLineParser &parser, const QCommandLineOption &option,
               const QString &what, QString *host, quint16 *port)
{
    // There is no test for a missing option: both listen options are declared with a default
    // value, which parser.value() returns when the command line has none.
    if (!splitHostPort(parser.value(option), host, port))
        return fail(
            QStringLiteral("bad %1 \"%2\": expected address:port").arg(what, parser.value(option)),
            kUsage);
    return -1;
}

// The options that shape a torrent, shared by "torrent" and "release".
struct TorrentFlags
{
    const QCommandLineOption tracker{
        {QStringLiteral("t"), QStringLiteral("tracker")},
        QStringLiteral("Announce to <url> (repeat for fallbacks, tried in order)."),
        QStringLiteral("url")};
    const QCommandLineOption webSeed{
        {QStringLiteral("w"), QStringLiteral("web-seed")},
        QStringLiteral("Fetch pieces from <url> when no peer has them; the "
                       "URL is the directory that holds the platform folder."),
        QStringLiteral("url")};
    const QCommandLineOption pieceSize{
        QStringLiteral("piece-size"),
        QStringLiteral("Piece size in KiB, a power of two from 16 to 65536 "
                       "(default: chosen from the game's size)."),
        QStringLiteral("kib")};
    // The default belongs to the option itself, so read() gets a platform from parser.value()
    // whether or not the user named one.
    const QCommandLineOption platform{
        QStringLiteral("platform"),
        QStringLiteral("The platform folder to publish (default: %1).").arg(nativePlatform()),
        QStringLiteral("id"), nativePlatform()};
    const QCommandLineOption isPrivate{
        QStringLiteral("private"),
        QStringLiteral("Mark the torrent private: peers come from the "
                       "trackers only, never from DHT or local discovery.")};

    // The parser knows an option only through this list; a member added above has to be added here
    // as well before read() can ask for it.
    QList<QCommandLineOption> all() const
    {
        return {tracker, webSeed, pieceSize, platform, isPrivate};
    }

    // Returns -1 when every value is usable, otherwise the exit code.
    int read(const QCommandLineParser &parser, TorrentOptions *options) const
    {
        // The platform goes through the same check whether it was typed or is the default.
        options->platform = parser.value(platform);
        options->isPrivate = parser.isSet(isPrivate);
        if (const QString reason = checkPlatform(options->platform); !reason.isEmpty())
            return fail(QStringLiteral("bad platform \"%1\": %2").arg(options->platform, reason),
                        kUsage);
        // The URLs are appended in the order of the command line, which for trackers is the order
        // in which they are tried.
        for (const QString &url : parser.values(tracker)) {
            if (const QString reason = checkTrackerUrl(url); !reason.isEmpty())
                return fail(QStringLiteral("bad tracker URL \"%1\": %2").arg(url, reason), kUsage);
            options->trackers.append(url);
        }
        for (const QString &url : parser.values(webSeed)) {
            if (const QString reason = checkWebSeedUrl(url); !reason.isEmpty())
                return fail(QStringLiteral("bad web seed URL \"%1\": %2").arg(url, reason), kUsage);
            options->webSeeds.append(url);
        }
        // When the option is missing, pieceSizeKiB keeps the default of TorrentOptions, and with
        // it the choice by the game's size.
        if (parser.isSet(pieceSize)) {
            int kib = 0;
            // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is
            // 0, while 96 & 95 is 64 and is refused. Zero would pass this test too, but the lower
            // bound of 16 has already ruled it out.
            if (!readInt(parser.value(pieceSize), 16, 65536, &kib) || (kib & (kib - 1)) != 0)
                return fail(
                    QStringLiteral("bad piece size \"%1\": a power of two from 16 to 65536 KiB")
                        .arg(parser.value(pieceSize)),
                    kUsage);
            options->pieceSizeKiB = kib;
        }
        return -1;
    }
};

// --url-prefix takes a path ("/channel/") or the channel's whole public
// address ("https://updates.example/channel/"), whose path is the prefix.
QCommandLineOption urlPrefixOption()
{
    // Made by a function because "channel" and "release" both take this option and should describe
    // it alike.
    return QCommandLineOption(QStringLiteral("url-prefix"),
                              QStringLiteral("The path the channel is served under (default: /), "
                                             "or the channel's whole address as game.cfg's "
                                             "global/channel gives it."),
                              QStringLiteral("path|url"));
}

// Returns -1 to go on, otherwise the exit code; *prefix and *url stay as they
// are when the option is not given.
int readUrlPrefix(const QCommandLineParser &parser, const QCommandLineOption &option,
                  QString *prefix, QString *url)
{
    if (!parser.isSet(option))
        return -1;
    const QString value = parser.value(option);
    // A leading slash marks a plain path. It sets the prefix and leaves *url alone, since a path
    // says nothing about the host.
    if (value.startsWith(QLatin1Char('/'))) {
        *prefix = value;
        return -1;
    }
    // checkChannelAddress() fills in *prefix from the address; *url is set after the check has
    // passed. With a full address both outputs are thus set, with a path just one.
    if (const QString reason = checkChannelAddress(value, prefix); !reason.isEmpty())
        return fail(QStringLiteral("bad URL prefix \"%1\": a path such as /channel/ or an address "
                                   "such as https://updates.example/channel/ (%2)")
                        .arg(value, reason),
                    kUsage);
    *url = value;
    return -1;
}

// Returns -1 to go on, otherwise the exit code; *hours stays as it is when the
// option is not given.
int readGrace(const QCommandLineParser &parser, const QCommandLineOption &option, int *hours)
{
    // 24 * 365 is the 8760 named in the message, so the two have to be changed together. 0 is
    // allowed and differs from leaving the option out, which keeps the caller's value.
    if (parser.isSet(option) && !readInt(parser.value(option), 0, 24 * 365, hours))
        return fail(QStringLiteral("bad grace period \"%1\": hours from 0 to 8760")
                        .arg(parser.value(option)),
                    kUsage);
    return -1;
}

// Reads --key, --sequence and --expires and loads the key, before any work is
// done; returns -1 to go on, otherwise the exit code. Without --key the signer
// holds no key. "torrent" takes the sequence from --sequence; "release"
// chooses it itself, so its signer's sequence is -1 until then.
int readSigner(const QCommandLineParser &parser, const SigningArguments &arguments,
               ReleaseSigner *signer)
{
    SigningOptions options;
    // Wrong signing arguments are a usage mistake and give kUsage; a key that cannot be loaded,
    // further down, is a failure of the work and gives kFailure.
    if (const QString reason = arguments.read(parser, QDateTime::currentSecsSinceEpoch(), &options);
        !reason.isEmpty())
        return fail(reason + QStringLiteral(" (see --help)"), kUsage);
    // Signing is optional. Without a key the signer stays as it was constructed, and the callers
    // detect that before they hand it on.
    if (!options.enabled())
        return -1;
    QString warning;
    if (const QString reason = signer->load(options, &warning); !reason.isEmpty())
        return fail(reason);
    // A warning does not stop the command. It goes to stderr, so the lines on stdout stay the
    // command's results alone.
    if (!warning.isEmpty())
        QTextStream(stderr) << "velto-publish " << command << ": " << warning << Qt::endl;
    return -1;
}

// Progress callback for hashing, called with the pieces done and their total. It prints when the
// whole percentage changes, not at each piece. A terminal gets one line redrawn in place; a log
// file or pipe gets plain lines at multiples of ten, because a carriage return would be of no use
// there.
class HashBar
{
public:
    void operator()(int done, int total)
    {
        // No pieces at all counts as finished and avoids a division by zero. The division rounds
        // down, so with pieces to hash 100 is reached when done equals total and not before; 999
        // of 1000 is still 99.
        const int percent = total > 0 ? done * 100 / total : 100;
        if (percent == shown)
            return;
        // Remembered before anything is printed, also for percentages that the plain output passes
        // over.
        shown = percent;
        if (tty) {
            // The bar is 40 characters wide: at 33 percent, 33 * 40 / 100 gives 13 '#' and leaves
            // 27 '.'.
            const int filled = percent * 40 / 100;
            std::fprintf(stderr, "\rhashing [%s%s] %3d%%  %d/%d pieces",
                         bar(filled, '#').constData(), bar(40 - filled, '.').constData(), percent,
                         done, total);
            // The line was left open for redrawing; the final newline keeps the next message from
            // landing on it.
            if (done == total)
                std::fputc('\n', stderr);
        } else if (percent % 10 == 0) {
            // Percentages may be jumped over: a torrent of four pieces passes 25, 50, 75 and 100,
            // of which just 50 and 100 are printed.
            std::fprintf(stderr, "hashing %d%% (%d/%d pieces)\n", percent, done, total);
        }
        std::fflush(stderr);
    }

private:
    static QByteArray bar(int count, char c) { return QByteArray(count, c); }
    // Looked up once, when the bar is made, because the kind of stderr decides the form of all
    // later output.
    bool tty = isatty(STDERR_FILENO);
    // Below the range of percentages, so that a first call with 0 percent is shown too.
    int shown = -1;
};

// Reads and checks the whole command line and loads the key before makeTorrent() starts. Hashing a
// game takes long, and a mistyped option should not come to light after it.
int torrentCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(
        QStringLiteral("game-dir"),
        QStringLiteral("The game as the launcher's data directory holds it: "
                       "a folder named after the platform, with the game's "
                       "files inside."));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("Write the torrent to <file>."),
                                    QStringLiteral("file"));
    const TorrentFlags flags;
    const QCommandLineOption comment(QStringLiteral("comment"),
                                     QStringLiteral("Store <text> in the torrent."),
                                     QStringLiteral("text"));
    parser.addOption(output);
    // The shared options are registered through all() and read back through the same flags object
    // further down, so "torrent" and "release" accept the same values.
    parser.addOptions(flags.all());
    parser.addOption(comment);
    const SigningArguments signingArguments(true);
    signingArguments.addTo(parser);
    if (int status = parse(parser, arguments,
                           QStringLiteral("Makes the game torrent that the launcher downloads."));
        status >= 0)
        return status;

    TorrentOptions options;
    if (int status = readOneArgument(parser, QStringLiteral("game directory"), &options.gameDir);
        status >= 0)
        return status;
    if (int status = readRequired(parser, output, QStringLiteral("the torrent file to write"),
                                  &options.output);
        status >= 0)
        return status;
    options.comment = parser.value(comment);
    if (int status = flags.read(parser, &options); status >= 0)
        return status;
    ReleaseSigner signer;
    if (const int status = readSigner(parser, signingArguments, &signer); status >= 0)
        return status;
    // Here the sequence comes from the command line, so a sequence of 0 or more shows that there
    // is a key to sign with. options keeps a pointer to the local signer, which has to live until
    // makeTorrent() has returned.
    if (signer.sequence() >= 0)
        options.signer = &signer;
    TorrentSummary summary;
    HashBar bar;
    // std::ref passes the bar itself. The callback may be copied on its way, and each copy would
    // otherwise keep its own idea of the percentage shown last.
    if (const QString reason = makeTorrent(options, std::ref(bar), &summary); !reason.isEmpty())
        return fail(reason);
    // Only a warning: a torrent without tracker and web seed can still work through DHT and local
    // discovery. "release" is stricter and insists on a tracker.
    if (options.trackers.isEmpty() && options.webSeeds.isEmpty())
        QTextStream(stderr) << "velto-publish torrent: no tracker and no web seed: players will "
                               "find peers only through DHT and local discovery"
                            << Qt::endl;
    // The summary counts the piece size in bytes: 1048576 is printed as 1024 KiB.
    say(QStringLiteral("wrote %1: %2/ with %3 files, %4, %5 pieces of %6 KiB")
            .arg(options.output, options.platform)
            .arg(summary.files)
            .arg(humanSize(summary.bytes))
            .arg(summary.pieces)
            .arg(summary.pieceSize / 1024));
    // std::as_const keeps the loop from detaching Qt's shared list, which would copy it for
    // nothing.
    for (const QString &hash : std::as_const(summary.announcedHashes))
        say(QStringLiteral("info-hash %1").arg(hash));
    if (options.signer)
        say(QStringLiteral("signed by %1 sequence %2")
                .arg(signer.publicKey())
                .arg(signer.sequence()));
    say(QStringLiteral("md5 %1").arg(summary.md5));
    return 0;
}

int keygenCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("Write the private key to <file> (mode 0600; "
                                                   "an existing file is never replaced)."),
                                    QStringLiteral("file"));
    parser.addOption(output);
    if (int status = parse(parser, arguments,
                           QStringLiteral("Makes the key pair that signs releases. Prints the "
                                          "public key, the line for game.cfg's "
                                          "global/publisher_key."));
        status >= 0)
        return status;
    // The key file is named with --output, so a stray word is more likely a forgotten -o than
    // something to ignore.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("keygen takes no arguments (see --help)"), kUsage);
    // readRequired() accepts an empty value; here it is refused as well, since a key file needs a
    // name.
    if (!parser.isSet(output) || parser.value(output).isEmpty())
        return fail(QStringLiteral("name the private key file to write with --output"), kUsage);
    QString publicKey;
    if (const QString reason = generateKey(parser.value(output), &publicKey); !reason.isEmpty())
        return fail(reason);
    // Printed with no label, so that the output can be copied or redirected as it is.
    // generateKey() has succeeded by now; a public key is not shown when its private half could
    // not be written.
    say(publicKey);
    return 0;
}

// The closing report that "channel" and "release" share. It is called after the channel has been
// written, since it reads the settings back from there.
void reportChannel(const QString &dir, const ChannelResult &result)
{
    // The grace period is read from the channel and not from the command's options: without
    // --grace the hours are the channel's own and the options do not hold them.
    ChannelConfig config;
    readChannel(dir, &config);
    if (!result.retired.isEmpty())
        say(QStringLiteral("release %1 stays live for %2 hours for players who are still "
                           "downloading it")
                .arg(result.retired)
                .arg(config.graceHours));
    // Absolute paths, because these files are named in nginx's configuration, which knows nothing
    // of the directory this command was started in.
    const QDir channel(dir);
    say(QStringLiteral("nginx locations: %1")
            .arg(channel.absoluteFilePath(QStringLiteral("nginx-locations.conf"))));
    // Tells an untouched nginx.conf from a written one, so that nobody expects --nginx-listen or
    // --server-name to have taken effect in a file that was left alone.
    if (result.serverBlockKept)
        say(QStringLiteral("nginx server block: %1 (edited by hand, left as it is)")
                .arg(channel.absoluteFilePath(QStringLiteral("nginx.conf"))));
    else
        say(QStringLiteral("nginx server block: %1")
                .arg(channel.absoluteFilePath(QStringLiteral("nginx.conf"))));
}

// Publishes a torrent that already exists, as opposed to "release", which makes it first. The
// command line is turned into ChannelOptions, and writeChannel() does the work.
int channelCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("torrent"),
                                 QStringLiteral("The game torrent to publish."));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("The channel directory (created when missing)."),
                                    QStringLiteral("dir"));
    // Declared without a default, unlike the platform option of "torrent": an empty value leaves
    // the choice to the torrent's root folder.
    const QCommandLineOption platform(
        QStringLiteral("platform"),
        QStringLiteral("Publish for <id> (default: the torrent's root folder)."),
        QStringLiteral("id"));
    const QCommandLineOption page(QStringLiteral("launcher-page"),
                                  QStringLiteral("Send launchers that are too old to <url>."),
                                  QStringLiteral("url"));
    const QCommandLineOption noPage(QStringLiteral("no-launcher-page"),
                                    QStringLiteral("Stop sending old launchers to a page."));
    const QCommandLineOption agent(
        QStringLiteral("agent"),
        QStringLiteral("A user agent of a current launcher (repeat; default: "
                       "the channel's list, at first %1). Only used with a "
                       "launcher page.")
            .arg(QLatin1String(kCurrentLauncherAgent)),
        QStringLiteral("ua"));
    const QCommandLineOption prefix = urlPrefixOption();
    const QCommandLineOption data(
        QStringLiteral("data"),
        QStringLiteral("The directory holding the platform folder the torrent "
                       "was made from: served under the torrent's web seed "
                       "URLs and seeded by serve."),
        QStringLiteral("dir"));
    const QCommandLineOption grace(
        QStringLiteral("grace"),
        QStringLiteral("Keep a replaced release seeded and served for <hours> "
                       "(default: the channel's, at first %1).")
            .arg(kDefaultGraceHours),
        QStringLiteral("hours"));
    const QCommandLineOption listen(
        QStringLiteral("nginx-listen"),
        QStringLiteral("listen of the nginx server block (default: 80)."), QStringLiteral("addr"));
    const QCommandLineOption serverName(
        QStringLiteral("server-name"),
        QStringLiteral("server_name of the nginx server block (default: _)."),
        QStringLiteral("names"));
    parser.addOptions(
        {output, platform, page, noPage, agent, prefix, data, grace, listen, serverName});
    if (int status = parse(parser, arguments,
                           QStringLiteral("Publishes a game torrent in a static update channel and "
                                          "writes the channel's nginx locations."));
        status >= 0)
        return status;
    ChannelOptions options;
    if (int status = readOneArgument(parser, QStringLiteral("torrent file"), &options.torrent);
        status >= 0)
        return status;
    if (int status =
            readRequired(parser, output, QStringLiteral("the channel directory"), &options.dir);
        status >= 0)
        return status;
    // Checked before writeChannel() runs, so that contradicting options leave the channel as it
    // was.
    if (parser.isSet(page) && parser.isSet(noPage))
        return fail(QStringLiteral("--launcher-page and --no-launcher-page exclude each other"),
                    kUsage);

    // An option that is not given yields an empty string or list. It is passed on like that, so
    // that "not given" can be told from a value and the channel's own setting can stand.
    options.platform = parser.value(platform);
    options.launcherPage = parser.value(page);
    options.dropLauncherPage = parser.isSet(noPage);
    options.agents = parser.values(agent);
    if (int status = readUrlPrefix(parser, prefix, &options.urlPrefix, &options.url); status >= 0)
        return status;
    options.dataDir = parser.value(data);
    // Unlike the texts above, a number has no empty value. When --grace is missing, graceHours
    // keeps what ChannelOptions starts with.
    if (int status = readGrace(parser, grace, &options.graceHours); status >= 0)
        return status;
    options.nginxListen = parser.value(listen);
    options.nginxServerName = parser.value(serverName);
    ChannelResult result;
    if (const QString reason = writeChannel(options, &result); !reason.isEmpty())
        return fail(reason);
    say(QStringLiteral("published %1 in %2: digest %3 is fresh, every other gets the update")
            .arg(options.torrent, options.dir, result.md5));
    // Comes last because the grace period and paths it prints belong to the channel as just
    // written.
    reportChannel(options.dir, result);
    return 0;
}

// "release", and "check", which makes the release's checks and writes nothing.
int releaseCommand(const QStringList &arguments, bool checkOnly)
{
    // The command line is parsed up to twice. The first pass finds the game and channel
    // directories; the channel then supplies remembered options, and a second pass reads both
    // together. Values that can be remembered must be read after that second pass, or the
    // remembered ones would be missed.
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("game-dir"),
                                 QStringLiteral("The release's game directory: the platform folder "
                                                "with the game's files inside. Keep it unchanged "
                                                "while the release is live; the next release goes "
                                                "into a directory of its own."));
    const QCommandLineOption channel(
        {QStringLiteral("c"), QStringLiteral("channel")},
        QStringLiteral("The channel directory (created when missing)."), QStringLiteral("dir"));
    const TorrentFlags flags;
    const QCommandLineOption whitelist(
        QStringLiteral("whitelist"),
        QStringLiteral("The tracker's whitelist file (opentracker's -w): the "
                       "live releases' info-hashes replace the ones the "
                       "channel put there before."),
        QStringLiteral("file"));
    const QCommandLineOption prefix = urlPrefixOption();
    const QCommandLineOption grace(
        QStringLiteral("grace"),
        QStringLiteral("Keep the replaced release seeded, whitelisted and on "
                       "its web seed for <hours> (default: the channel's, at "
                       "first %1).")
            .arg(kDefaultGraceHours),
        QStringLiteral("hours"));
    const QCommandLineOption gameConfig(
        QStringLiteral("game-config"),
        QStringLiteral("The game.cfg your launchers ship with, or its game_config folder: the "
                       "release must hold its executable and be signed with a key it lists."),
        QStringLiteral("path"));
    const QCommandLineOption newKey(
        QStringLiteral("new-key"),
        QStringLiteral("Sign with another key than the channel's current release, on purpose."));
    const QCommandLineOption patchReleases(
        QStringLiteral("patch-releases"),
        QStringLiteral("Make binary patches of the changed files against the last <k> live "
                       "releases, served beside the web seed (default: %1; 0: none).")
            .arg(kDefaultPatchReleases),
        QStringLiteral("k"));
    parser.addOption(channel);
    parser.addOptions(flags.all());
    parser.addOptions({whitelist, prefix, grace, gameConfig, newKey, patchReleases});
    const SigningArguments signingArguments(false);
    signingArguments.addTo(parser);
    const QString description =
        checkOnly ? QStringLiteral("Makes the checks of \"velto-publish release\" with the same "
                                   "options, and the channel's remembered ones, without "
                                   "hashing the game or writing anything.")
                  : QStringLiteral("Releases a game directory: makes its torrent, publishes it in "
                                   "the channel and updates the tracker's whitelist. The same "
                                   "files give the same torrent. The channel remembers the "
                                   "options in its release.ini for the next release.");
    if (int status = parse(parser, arguments, description); status >= 0)
        return status;
    ReleaseOptions options;
    if (int status = readOneArgument(parser, QStringLiteral("game directory"), &options.gameDir);
        status >= 0)
        return status;
    // Read before the remembered options are fetched, because they lie in this directory.
    if (int status = readRequired(parser, channel, QStringLiteral("the channel directory"),
                                  &options.channelDir);
        status >= 0)
        return status;
    // What the command line leaves out comes from the channel's last release.
    QStringList remembered;
    if (const QString reason = rememberedArguments(options.channelDir, parser, &remembered);
        !reason.isEmpty())
        return fail(reason);
    // The options taken over are shown on stderr, so that the user can see why a release behaves
    // differently from what was typed.
    if (!remembered.isEmpty()) {
        QTextStream(stderr)
            << "velto-publish " << command << ": from "
            << QDir(options.channelDir).filePath(QLatin1String(kReleaseSettingsFile)) << ": "
            << remembered.join(QLatin1Char(' ')) << Qt::endl;
        // parse() discards the results of the earlier call, so options typed by the user are not
        // counted twice. The typed line passed the first time, so an error here comes from the
        // remembered settings, and the message names their file.
        if (!parser.parse(arguments + remembered))
            return fail(QStringLiteral("%1 (fix or remove %2)")
                            .arg(parser.errorText(), QLatin1String(kReleaseSettingsFile)),
                        kUsage);
    }
    // Asked for only now, since the tracker may have come from the channel's last release. The
    // same holds for the whitelist below: a first release has to name both, a later one need not.
    if (!parser.isSet(flags.tracker))
        return fail(QStringLiteral("name the tracker with -t (see --help)"), kUsage);
    if (int status = readRequired(parser, whitelist, QStringLiteral("the tracker's whitelist file"),
                                  &options.whitelist);
        status >= 0)
        return status;
    // The flags shared with "torrent" are read into TorrentOptions and copied over field by field.
    // A new flag there has no effect on a release until it is copied here too.
    TorrentOptions torrent;
    if (int status = flags.read(parser, &torrent); status >= 0)
        return status;
    options.platform = torrent.platform;
    options.trackers = torrent.trackers;
    options.webSeeds = torrent.webSeeds;
    options.pieceSizeKiB = torrent.pieceSizeKiB;
    options.isPrivate = torrent.isPrivate;
    options.gameConfig = parser.value(gameConfig);
    options.newKey = parser.isSet(newKey);
    if (int status = readUrlPrefix(parser, prefix, &options.urlPrefix, &options.url); status >= 0)
        return status;
    if (int status = readGrace(parser, grace, &options.graceHours); status >= 0)
        return status;
    // 0 is a valid answer and turns patches off; leaving the option out keeps the default of
    // ReleaseOptions.
    if (int status = readNumber(parser, patchReleases, 0, 100, QStringLiteral("patch releases"),
                                &options.patchReleases);
        status >= 0)
        return status;
    ReleaseSigner signer;
    if (const int status = readSigner(parser, signingArguments, &signer); status >= 0)
        return status;
    // The sequence cannot serve as the test here as it does in torrentCommand(): it is still -1 at
    // this point even with a key loaded, because makeRelease() has yet to choose it.
    if (!signer.publicKey().isEmpty()) // a key was given and loaded
        options.signer = &signer;

    // Warnings go to stderr with the command's name, so that "check" and "release" can be told
    // apart in a log.
    const auto warn = [](const QStringList &warnings) {
        for (const QString &warning : warnings)
            QTextStream(stderr) << "velto-publish " << command << ": " << warning << Qt::endl;
    };
    // "check" leaves here, ahead of makeRelease() and rememberArguments(), and so reads the same
    // options as a release without hashing the game or storing them.
    if (checkOnly) {
        ReleasePlan plan;
        if (const QString reason = checkBeforeRelease(options, &plan); !reason.isEmpty())
            return fail(reason);
        warn(plan.warnings);
        say(QStringLiteral("ok: %1/ of %2 can be released into %3")
                .arg(options.platform, options.gameDir, options.channelDir));
        return 0;
    }

    ReleaseResult result;
    HashBar bar;
    // On failure only the reason is printed and the remembered options stay as they were.
    if (const QString reason = makeRelease(options, std::ref(bar), &result); !reason.isEmpty())
        return fail(reason);
    warn(result.warnings);
    const TorrentSummary &summary = result.torrent;
    // Repeating a release with the same files is a success, not an error, and the lines below are
    // printed for it as well.
    if (result.channel.unchanged)
        say(QStringLiteral("unchanged: %1/ is release %2 already; players holding it stay fresh")
                .arg(options.platform, summary.md5));
    else
        say(QStringLiteral("released %1/ with %2 files, %3, %4 pieces of %5 KiB: md5 %6")
                .arg(options.platform)
                .arg(summary.files)
                .arg(humanSize(summary.bytes))
                .arg(summary.pieces)
                .arg(summary.pieceSize / 1024)
                .arg(summary.md5));
    for (const QString &hash : std::as_const(summary.announcedHashes))
        say(QStringLiteral("info-hash %1").arg(hash));
    for (const QString &seed : std::as_const(summary.webSeeds))
        say(QStringLiteral("web-seed %1").arg(seed));
    // The sequence is read after makeRelease(), which chose it; before that call it would show -1.
    if (options.signer)
        say(QStringLiteral("signed by %1 sequence %2")
                .arg(signer.publicKey())
                .arg(signer.sequence()));
    // Patches that were made now and those carried over from earlier releases are reported apart,
    // and a line with nothing to tell is left out.
    if (result.patches.made > 0)
        say(QStringLiteral("patches %1 against %2 releases, %3 (players on them fetch %4 less)")
                .arg(result.patches.made)
                .arg(result.patches.bases)
                .arg(humanSize(result.patches.bytes), humanSize(result.patches.saved)));
    if (result.patches.forwarded > 0 || result.patches.hops > 0)
        say(QStringLiteral("patches of earlier releases carried: %1 to this release, %2 hops of "
                           "chains")
                .arg(result.patches.forwarded)
                .arg(result.patches.hops));
    reportChannel(options.channelDir, result.channel);
    say(QStringLiteral("whitelist %1: %2 hashes of the live releases (opentracker rereads it on "
                       "SIGHUP)")
            .arg(options.whitelist)
            .arg(result.whitelisted.size()));
    // Said only when the locations differ, as a running nginx keeps its old ones until it is
    // reloaded. A release that leaves them alone needs no reload.
    if (result.channel.locationsChanged)
        say(QStringLiteral("nginx locations changed: reload nginx (nginx -t && systemctl reload "
                           "nginx) so that it serves the web seeds of the live releases"));
    // Remembered only once the release is out: a refused one changes nothing.
    if (const QString reason = rememberArguments(options.channelDir, parser); !reason.isEmpty())
        return fail(QStringLiteral("released, but %1").arg(reason));
    // Reached when the options were remembered too. If that step fails, the command ends with
    // kFailure although the release is already out, which is why its message begins with
    // "released".
    say(result.channelLine);
    return 0;
}

// Describes a torrent file without changing it. --info-hashes and --md5 cut the output down to
// bare values for use in scripts and whitelists.
int infoCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("torrent"), QStringLiteral("A torrent file."));
    const QCommandLineOption hashes(
        QStringLiteral("info-hashes"),
        QStringLiteral("Print only the info-hashes that trackers see, one "
                       "a line (a tracker's whitelist)."));
    const QCommandLineOption md5(QStringLiteral("md5"),
                                 QStringLiteral("Print only the digest that launchers send."));
    parser.addOptions({hashes, md5});
    if (int status = parse(parser, arguments, QStringLiteral("Shows what a torrent holds."));
        status >= 0)
        return status;
    QString path;
    if (int status = readOneArgument(parser, QStringLiteral("torrent file"), &path); status >= 0)
        return status;

    QString name;
    TorrentSummary summary;
    QStringList trackers;
    QStringList seeds;
    // Comes first, so that a file that is no usable torrent ends the command before anything is
    // printed.
    if (const QString reason = describeTorrent(path, &name, &summary, &trackers, &seeds);
        !reason.isEmpty())
        return fail(reason);
    // The file is read a second time for its signature, since describeTorrent() does not report on
    // it. If this read fails, the line says so and the rest is still shown.
    QFile file(path);
    const QString signature =
        file.open(QIODevice::ReadOnly)
            ? describeSignature(file.readAll(), QDateTime::currentSecsSinceEpoch())
            : QStringLiteral("signature unreadable");
    // Tested before --md5, so the hashes win when both are given. The values carry no label,
    // unlike the "info-hash" lines of the full listing.
    if (parser.isSet(hashes)) {
        for (const QString &hash : std::as_const(summary.announcedHashes))
            say(hash);
        return 0;
    }
    if (parser.isSet(md5)) {
        say(summary.md5);
        return 0;
    }
    say(QStringLiteral("name %1").arg(name));
    say(QStringLiteral("files %1").arg(summary.files));
    say(QStringLiteral("size %1 (%2 bytes)").arg(humanSize(summary.bytes)).arg(summary.bytes));
    say(QStringLiteral("pieces %1 of %2 KiB").arg(summary.pieces).arg(summary.pieceSize / 1024));
    for (const QString &hash : std::as_const(summary.announcedHashes))
        say(QStringLiteral("info-hash %1").arg(hash));
    say(QStringLiteral("md5 %1").arg(summary.md5));
    say(signature);
    for (const QString &url : std::as_const(trackers))
        say(QStringLiteral("tracker %1").arg(url));
    for (const QString &url : std::as_const(seeds))
        say(QStringLiteral("web-seed %1").arg(url));
    return 0;
}

// A connected pair of sockets: the signal handler writes to [1], the event loop reads from [0]. It
// is global because a signal handler is given nothing but the signal's number.
int signalPipe[2] = {-1, -1};

// A signal handler may interrupt the program at almost any point, so it must not call Qt or
// allocate memory. write() is allowed there; a single byte wakes the event loop, which does the
// rest.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Runs the HTTP server, the seeder and the follower in one event loop until a signal or a seeding
// failure ends it. The order matters: options are checked first, then signals are caught, the HTTP
// port is opened, the seeder started, and last the follower, whose first scan already adds
// torrents to the seeder.
int serveCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption channel({QStringLiteral("c"), QStringLiteral("channel")},
                                     QStringLiteral("The channel directory to serve."),
                                     QStringLiteral("dir"));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Serve HTTP on <addr:port> (default: 127.0.0.1:8080; "
                       "port 0 picks a free one)."),
        QStringLiteral("addr:port"), QStringLiteral("127.0.0.1:8080"));
    const QCommandLineOption seed(
        QStringLiteral("seed"),
        QStringLiteral("Seed the channel's live releases; those published "
                       "without their game directory from <dir>, which "
                       "holds the platform folders."),
        QStringLiteral("dir"));
    const QCommandLineOption seedReleases(
        QStringLiteral("seed-releases"),
        QStringLiteral("Seed the channel's live releases from the game "
                       "directories they were released from."));
    const QCommandLineOption btListen(
        QStringLiteral("bt-listen"),
        QStringLiteral("Accept peers on <addr:port> (default: 127.0.0.1:6881)."),
        QStringLiteral("addr:port"), QStringLiteral("127.0.0.1:6881"));
    const QCommandLineOption uploadLimit(
        QStringLiteral("upload-limit"),
        QStringLiteral("Seed at most <kib> KiB/s, peers on this machine "
                       "included (default: unlimited)."),
        QStringLiteral("kib"));
    const QCommandLineOption superSeed(
        QStringLiteral("super-seed"),
        QStringLiteral("Reveal pieces to players one at a time (initial "
                       "seeding): the players pass them on, and the server "
                       "uploads little more than one copy of the game."));
    const QCommandLineOption fullRate(
        QStringLiteral("full-rate"),
        QStringLiteral("Seed at full rate for the whole launch. By default the "
                       "server holds back once the players pass pieces on four "
                       "times as fast as it sends them, and sends only what they "
                       "still lack."));
    const QCommandLineOption delay(
        QStringLiteral("delay"), QStringLiteral("Hold every update answer back <ms> milliseconds."),
        QStringLiteral("ms"));
    parser.addOptions(
        {channel, listen, seed, seedReleases, btListen, uploadLimit, superSeed, fullRate, delay});
    if (int status = parse(parser, arguments,
                           QStringLiteral("Serves a channel's update answers and seeds its game "
                                          "data, until interrupted; follows new releases while "
                                          "it runs. For development: nothing listens beyond "
                                          "loopback unless asked to."));
        status >= 0)
        return status;
    QString channelDir;
    if (int status =
            readRequired(parser, channel, QStringLiteral("the channel directory"), &channelDir);
        status >= 0)
        return status;

    QString host;
    quint16 port = 0;
    if (int status = readListen(parser, listen, QStringLiteral("listen address"), &host, &port);
        status >= 0)
        return status;
    QString btHost;
    quint16 btPort = 0;
    if (int status =
            readListen(parser, btListen, QStringLiteral("peer listen address"), &btHost, &btPort);
        status >= 0)
        return status;
    // 0 can mean "no limit given" because the option itself accepts nothing below 1.
    int limit = 0;
    if (int status =
            readNumber(parser, uploadLimit, 1, 2000000, QStringLiteral("upload limit"), &limit);
        status >= 0)
        return status;
    // Up to ten minutes. At 0, the default, the server answers directly without a timer.
    int delayMs = 0;
    if (int status = readNumber(parser, delay, 0, 600000, QStringLiteral("delay"), &delayMs);
        status >= 0)
        return status;

    // Made absolute once, as the server and the follower both go on using the path for as long as
    // the command runs.
    const QString dir = QDir(channelDir).absolutePath();
    ChannelConfig config;
    if (const QString reason = readChannel(dir, &config); !reason.isEmpty())
        return fail(reason);
    // An empty channel is refused at the start and not served as a row of "not found" answers; a
    // mistyped directory is the likely cause.
    const QStringList platforms = channelPlatforms(dir);
    if (platforms.isEmpty())
        return fail(QStringLiteral("\"%1\" holds no published platform (see velto-publish release)")
                        .arg(dir));

    // Must come before the handlers are installed, because onSignal() writes to this pair. A
    // signal that arrives before the event loop runs is not lost: its byte waits in the socket and
    // ends the loop as soon as it starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail(QStringLiteral("unable to watch for signals"));
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    // Runs in the event loop, where Qt may be used again. One byte is enough to stop; the exit
    // code 0 makes an interruption a normal end.
    QObject::connect(&notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::exit(0);
    });
    // The empty braces clear all fields. The word "struct" is needed because a function of the
    // same name hides the type.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed and do not fail with EINTR in code that
    // does not expect it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ChannelServer server(dir, config);
    server.setReplyDelay(delayMs);
    // QHostAddress takes a numeric address and looks up no host names. The error text comes from
    // the server, which knows whether the port is taken or the address not available.
    if (!server.listen(QHostAddress(host), port))
        return fail(QStringLiteral("unable to serve on %1: %2")
                        .arg(parser.value(listen), server.errorString()));
    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" with
    // port 8080 becomes "[::1]:8080".
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    // The port is asked of the server, not taken from the option: with port 0 the system has
    // picked one, and this line is where the user learns it.
    say(QStringLiteral("velto-publish: channel http://%1:%2%3 (%4)")
            .arg(shownHost)
            .arg(server.port())
            .arg(config.urlPrefix, platforms.join(QStringLiteral(", "))));

    // Declared before the follower, which keeps pointers to it and to the server. Locals are
    // destroyed in reverse order, so the follower goes first and its pointers stay valid as long
    // as it exists.
    Seeder seeder;
    int status = 0;
    FollowerOptions follow;
    follow.channelDir = dir;
    follow.config = config;
    // Either option turns seeding on. Only --seed also names a fallback directory; with
    // --seed-releases alone, a release without a usable game directory of its own is not seeded.
    follow.seed = parser.isSet(seed) || parser.isSet(seedReleases);
    if (parser.isSet(seed))
        follow.fallbackData = QDir(parser.value(seed)).absolutePath();
    ReleaseFollower follower(follow, &server, &seeder);
    if (follow.seed) {
        // The seeder gets the address as text. readListen() has already refused a malformed one,
        // and its separate host and port served that check.
        SeederOptions options;
        options.listen = parser.value(btListen);
        options.uploadLimitKiB = limit;
        options.superSeed = parser.isSet(superSeed);
        // The option is the reverse of the setting: holding back is the default, and --full-rate
        // switches it off.
        options.stepBack = !parser.isSet(fullRate);
        if (const QString reason = seeder.start(options); !reason.isEmpty())
            return fail(reason);
        // A failure after the start is printed at once and its code kept in status, which is
        // captured by reference and read after the loop has ended.
        QObject::connect(&seeder, &Seeder::failed, qApp, [&status](const QString &reason) {
            status = fail(reason);
            QCoreApplication::exit(kFailure);
        });
        // With seeding on, the seeder says when it is ready. Without it, the line is printed
        // further down, right after the follower's start. Either way the text is the same, so
        // whoever waits for it need not know the mode.
        QObject::connect(&seeder, &Seeder::ready, qApp,
                         [] { say(QStringLiteral("velto-publish: ready")); });
    }
    // Fails when seeding was asked for and the first scan found nothing to seed, so that the
    // command does not sit there serving a game nobody can fetch from it.
    if (const QString reason = follower.start(); !reason.isEmpty())
        return fail(reason);
    if (!follow.seed)
        say(QStringLiteral("velto-publish: ready"));

    // Blocks until exit() is called: with 0 after a signal, with kFailure after a seeding failure.
    const int loop = QCoreApplication::exec();
    say(QStringLiteral("velto-publish: stopping"));
    // What the origin carried, for the studio's bandwidth bill and the
    // swarm benchmark.
    const QStringList keys = seeder.keys();
    for (const QString &key : keys)
        say(QStringLiteral("velto-publish: %1 uploaded %2 bytes")
                .arg(key)
                .arg(seeder.uploaded(key)));
    // The stored failure goes before the loop's own code, so it is still reported when a signal
    // ends the loop at nearly the same time.
    return status != 0 ? status : loop;
}

// Writes to the stream it is given: stdout when help was asked for, stderr when the command is
// missing or unknown, so that a mistake does not end up in redirected output.
void usage(QTextStream &out)
{
    out << "Usage: velto-publish <command> [options]\n"
           "\n"
           "The publisher's side of the launcher.\n"
           "\n"
           "Commands:\n"
           "  keygen    make the key pair that signs releases\n"
           "  release   make the torrent, publish it and update the tracker's whitelist\n"
           "  check     make the checks of a release alone, writing nothing\n"
           "  torrent   make the game torrent from a game directory\n"
           "  channel   publish a torrent in a static update channel (and its nginx locations)\n"
           "  info      show what a torrent holds\n"
           "  serve     serve a channel and seed the game on this machine, until interrupted\n"
           "\n"
           "Run \"velto-publish <command> --help\" for a command's options.\n";
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to exist before QCoreApplication::arguments() is asked below and before "serve" starts
    // its event loop.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velto-publish"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELTO_PUBLISH_VERSION));

    QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        QTextStream err(stderr);
        usage(err);
        return kUsage;
    }
    // Set ahead of the dispatch, because fail() and helpText() print it.
    command = arguments.at(1);
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        QTextStream out(stdout);
        usage(out);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        say(QStringLiteral("velto-publish " VELTO_PUBLISH_VERSION));
        return 0;
    }
    // The command is taken out so that the parsers do not see it as a positional argument. The
    // parser skips the first entry as the program's name, so that entry stays: "velto-publish info
    // a.torrent" becomes "velto-publish info" and "a.torrent".
    arguments.removeAt(1);
    arguments[0] = QStringLiteral("velto-publish ") + command;
    if (command == QLatin1String("keygen"))
        return keygenCommand(arguments);
    if (command == QLatin1String("release"))
        return releaseCommand(arguments, false);
    // Shares the code of "release", so that both read the same options and a passed check speaks
    // for the release that follows with them.
    if (command == QLatin1String("check"))
        return releaseCommand(arguments, true);
    if (command == QLatin1String("torrent"))
        return torrentCommand(arguments);
    if (command == QLatin1String("channel"))
        return channelCommand(arguments);
    if (command == QLatin1String("info"))
        return infoCommand(arguments);
    if (command == QLatin1String("serve"))
        return serveCommand(arguments);
    // Not printed through fail(), whose prefix would present the unknown word as if it were a
    // command.
    QTextStream err(stderr);
    err << "velto-publish: unknown command \"" << command << "\"\n\n";
    usage(err);
    return kUsage;
}
