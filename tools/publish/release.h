// A release in one step: the torrent of a game directory, the channel that
// hands it out, and the tracker's whitelist that admits it.
#pragma once

#include "channel.h"
#include "patchmaker.h"
#include "torrentmaker.h"

#include <QString>
#include <QStringList>

namespace publish {

class ReleaseSigner;

struct ReleaseOptions
{
    QString gameDir; // holds the platform folder
    QString channelDir;
    QString platform;
    QStringList trackers;
    QStringList webSeeds; // each gets the release's info-hash appended
    QString whitelist;    // opentracker's whitelist file; empty: none kept
    QString urlPrefix;    // empty: keep the channel's
    QString url;          // the channel's public address; empty: keep
    int graceHours = -1;  // negative: keep the channel's
    int pieceSizeKiB = 0;
    bool isPrivate = false;
    // The game.cfg the studio ships with its launchers, or the game_config
    // folder that holds it; empty: what it names is not checked.
    QString gameConfig;
    // Signing with another key than the channel's current releases is meant.
    bool newKey = false;
    // Patches of the changed files against the last this many releases of the
    // platform whose data the channel knows, served beside the web seed.
    int patchReleases = kDefaultPatchReleases;
    // Loaded with the key; its sequence is chosen here: one more than the
    // channel's current release, or that release's own when the data is the
    // same, so that a republish gives the same bytes. Null: not signed.
    ReleaseSigner *signer = nullptr;
};

struct ReleaseResult
{
    TorrentSummary torrent;
    ChannelResult channel;
    QString channelLine;     // "channel=..." for game.cfg
    QStringList whitelisted; // every hash the channel keeps on the tracker
    QStringList warnings;    // what the checks could not check
    PatchSummary patches;
};

// What a release goes on with once its checks have passed.
struct ReleasePlan
{
    QString currentPath;         // the platform's current torrent in the channel
    qint64 currentSequence = -1; // its signature's sequence; -1: none
    QStringList warnings;        // what was not checked, and why
};

// The checks a release makes before it hashes a byte or writes a file, and
// all that "velto-publish check" makes: the channel can take the release, the
// executable that game.cfg names is in the release and executable, the key is
// one that the game's launchers trust and the channel's current key unless
// options.newKey, and the game id is game.cfg's and the channel's. Empty, or
// the refusal, which says what to do.
QString checkBeforeRelease(const ReleaseOptions &options, ReleasePlan *plan);

// Returns an empty string on success, otherwise what went wrong. Every check
// is made before the first file is written (checkBeforeRelease, and the
// sequence once the data is hashed); an unsigned release is refused where the
// channel's current one is signed.
QString makeRelease(const ReleaseOptions &options, const HashProgress &progress,
                    ReleaseResult *result);

// Replaces the hashes this channel put into the whitelist last time with
// `ours`, keeping every other line of the file as it is.
QString updateWhitelist(const QString &path, const QStringList &previous, const QStringList &ours);

} // namespace publish
