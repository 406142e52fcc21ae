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
    PatchSummary patches;
};

// Returns an empty string on success, otherwise what went wrong. Every check
// is made before the first file is written; an unsigned release is refused
// where the channel's current one is signed.
QString makeRelease(const ReleaseOptions &options, const HashProgress &progress,
                    ReleaseResult *result);

// Replaces the hashes this channel put into the whitelist last time with
// `ours`, keeping every other line of the file as it is.
QString updateWhitelist(const QString &path, const QStringList &previous, const QStringList &ours);

} // namespace publish
