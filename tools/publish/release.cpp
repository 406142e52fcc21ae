/*
 * Puts a game directory out as the next release of one platform in a channel, or refuses before
 * the game is hashed when the settings, game.cfg, signing key or current release do not fit. The
 * checks fill a plan with the current release's path and sequence; the sequence decides what the
 * signer writes. One byte array then carries the torrent through building, patch listing and
 * signing, and only its finished form is handed to the channel. The md5 of those final bytes also
 * names the release's patch folder, so any step that changes the bytes has to take it again. Once
 * the channel is written, patch folders of retired releases are removed and the tracker's
 * whitelist is brought in line with the live releases.
 */
#include "release.h"

#include "options.h"
#include "signing.h"

#include "app/gameconfig.h"
#include "sync/format/releasesignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

#include <limits>

namespace publish {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The key in channel.ini under which the hashes last written to the whitelist are kept. The next
// release reads them back to know which lines of a shared whitelist are its own to remove.
const QString kWhitelisted = QStringLiteral("tracker/whitelisted");

// Lists the patches for players on the last releases in the torrent, signed
// again, and moves them to where the release's md5 says. Without a web seed
// there is nowhere they could be fetched from.
QString addPatches(const ReleaseOptions &options, const ChannelConfig &config, QByteArray *bytes,
                   ReleaseResult *result)
{
    // A platform without a current release has nothing to patch from, so its first release goes
    // out without a patch list.
    const QString currentPath =
        QDir(options.channelDir).filePath(options.platform + QStringLiteral("/game.torrent"));
    if (options.patchReleases <= 0 || options.webSeeds.isEmpty() || !QFileInfo::exists(currentPath))
        return {};
    // The final folder is named by the md5 of the torrent, which is not known until the patch list
    // is in it and it is signed. The patches are therefore made in ".new" beside the final folders
    // and renamed at the end.
    const QString staging =
        patchesDir(options.channelDir, options.platform, QStringLiteral(".new"));
    // A run that failed part way leaves its files here; they would otherwise be moved along with
    // the new patches.
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging))
        return QStringLiteral("unable to make the directory %1").arg(quoted(staging));
    PatchOptions patch;
    patch.channelDir = options.channelDir;
    patch.config = config;
    patch.platform = options.platform;
    patch.gameDir = options.gameDir;
    patch.torrent = *bytes;
    patch.releases = options.patchReleases;
    patch.patchDir = staging;
    QList<FilePatch> patches;
    QList<FilePatch> hops;
    if (const QString reason = makePatches(patch, &patches, &hops, &result->patches);
        !reason.isEmpty())
        return reason;
    // Hops are kept only where they lead to the base of a patch, so no patches means no hops
    // either. The bytes are still as they came in, and the md5 already in the result stands.
    if (patches.isEmpty()) {
        QDir(staging).removeRecursively();
        return {};
    }
    if (const QString reason = addPatchList(bytes, patches, hops); !reason.isEmpty())
        return reason;
    // The list changed the torrent's bytes, so the signature is made anew. It uses the sequence
    // that makeRelease left in the signer, which for a republish is the current one.
    if (options.signer) {
        if (const QString reason = options.signer->sign(bytes); !reason.isEmpty())
            return reason;
    }
    // Taken after the list and the signature, because it covers every byte of the torrent. Later
    // releases find this folder through the md5 of the live release, and dropRetiredPatches keeps
    // a folder by the same name.
    result->torrent.md5 =
        QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Md5).toHex());
    const QString final = patchesDir(options.channelDir, options.platform, result->torrent.md5);
    // The same release again: the same patches.
    QDir(final).removeRecursively();
    // QDir's rename does not replace an existing target, hence the removal before it. The
    // addresses in the list are relative ("_patches/" and a file name) and do not hold the md5, so
    // they stay right after the move.
    if (!QDir().rename(staging, final))
        return QStringLiteral("unable to move the patches to %1").arg(quoted(final));
    return {};
}

// The patches of releases that are no longer live go with them; what a live
// release's chains need was linked into its own folder.
void dropRetiredPatches(const QString &channelDir, const ChannelConfig &config,
                        const QString &platform)
{
    // Must run after the channel is written: a folder whose md5 is not among the live releases is
    // deleted, and that would include the new release's own. Other platforms are left out because
    // only this platform's patches folder is gone through.
    QStringList live;
    for (const LiveRelease &release : liveReleases(channelDir, config)) {
        if (release.platform == platform)
            live.append(release.md5);
    }
    QDir dir(QDir(channelDir).filePath(platform + QStringLiteral("/patches")));
    // Hidden entries are asked for because ".new" starts with a dot; a staging folder left by a
    // failed run is cleared here too.
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!live.contains(name))
            QDir(dir.filePath(name)).removeRecursively();
    }
}

} // namespace

// Swaps this channel's lines in a whitelist that may hold others' as well: lines matching previous
// or ours are taken out, then ours is appended. With previous a, b and ours b, c, a file of x, A,
// b becomes x, b, c. Only the file's lines are trimmed and lowered for the comparison, so both
// lists must hold lower-case hashes, and ours must have no duplicates, as each entry becomes a
// line.
QString updateWhitelist(const QString &path, const QStringList &previous, const QStringList &ours)
{
    QByteArrayList lines;
    QFile current(path);
    // A whitelist that does not exist yet counts as empty and is created by the commit below.
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            return QStringLiteral("unable to read the whitelist %1: %2")
                .arg(quoted(path), current.errorString());
        // A file ending in a newline splits into its lines and one empty piece, and an empty file
        // into just that piece. Kept, it would add a blank line at each release.
        lines = current.readAll().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
    }
    QByteArray out;
    // A foreign line is copied as it was read, not in its trimmed form, so comments, blank lines
    // and spacing survive.
    for (const QByteArray &line : std::as_const(lines)) {
        const QString hash = QString::fromLatin1(line.trimmed()).toLower();
        if (!previous.contains(hash) && !ours.contains(hash))
            out += line + '\n';
    }
    for (const QString &hash : ours)
        out += hash.toLatin1() + '\n';
    // Replaced whole, so the tracker never reads half a list when it reloads.
    QSaveFile file(path);
    // The old list stays in place until commit succeeds; a failed or short write returns before
    // that and the temporary file is discarded.
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit())
        return QStringLiteral("unable to write the whitelist %1: %2")
            .arg(quoted(path), file.errorString());
    return {};
}

namespace {

// The game.cfg a path names: the file, or the game_config folder holding it.
QString gameCfgFile(const QString &path)
{
    return QFileInfo(path).isDir() ? QDir(path).filePath(QStringLiteral("game.cfg")) : path;
}

// What game.cfg asks of the release: its executable in the release's platform
// folder, and the keys and the game id its launchers take.
QString checkGameConfig(const ReleaseOptions &options, const QString &file)
{
    if (!QFileInfo(file).isFile())
        return QStringLiteral("there is no game.cfg at %1: name the game.cfg your launchers ship "
                              "with, or its game_config folder, with --game-config")
            .arg(quoted(file));
    GameConfigProblem problem;
    const GameConfig config = GameConfig::read(file, &problem);
    if (!problem.isEmpty())
        return QStringLiteral("%1: %2; every launcher shipped with it stops at start: fix it "
                              "before you ship or release")
            .arg(quoted(file), problem.logText());

    // Cleaned before the prefix test, so that a path cannot leave the folder it starts with: for
    // the platform linux, "linux/../windows/game" becomes "windows/game" and is refused. The slash
    // in the prefix keeps "linux64/game" from passing as linux.
    const QString executable = QDir::cleanPath(config.executable);
    if (!executable.startsWith(options.platform + QLatin1Char('/')))
        return QStringLiteral("game.cfg's executable %1 is not in the release's platform folder "
                              "\"%2/\": the %2 launcher runs <data dir>/%1; fix global/executable "
                              "in %3, or release the platform it names with --platform")
            .arg(quoted(config.executable), options.platform, quoted(file));
    // The game directory holds the platform folder, so the path from game.cfg is joined to it with
    // its platform part still on.
    const QFileInfo program(QDir(options.gameDir).filePath(executable));
    if (!program.isFile())
        return QStringLiteral("game.cfg's executable %1 is not in the release: %2 does not exist; "
                              "fix global/executable in %3 or add the program to the release, "
                              "or every player gets an error on Play")
            .arg(quoted(config.executable), quoted(program.filePath()), quoted(file));
    if (!program.isExecutable())
        return QStringLiteral("game.cfg's executable %1 is not executable in the release: make "
                              "%2 executable (chmod +x) and release again")
            .arg(quoted(config.executable), quoted(program.filePath()));

    // Without publisher keys the launchers take any release, signed or not.
    if (config.publisherKeys.isEmpty())
        return {};
    const QString keys = config.publisherKeys.join(QStringLiteral(", "));
    if (!options.signer)
        return QStringLiteral("the game's launchers take only releases signed with one of the "
                              "keys in %1 (global/publisher_key: %2): sign this one with --key "
                              "and --game-id")
            .arg(quoted(file), keys);
    // One match is enough, so a game.cfg that lists an old and a new key accepts releases signed
    // with either.
    if (!config.publisherKeys.contains(options.signer->publicKey()))
        return QStringLiteral("the key %1 is not one that the game's launchers trust (%2, "
                              "global/publisher_key in %3): every player would refuse the "
                              "release; sign with one of those keys, or first ship launchers "
                              "that list this one")
            .arg(options.signer->publicKey(), keys, quoted(file));
    // Reached only when game.cfg names publisher keys; without them the function has returned
    // already and the game id is not compared.
    if (config.gameId != options.signer->gameId())
        return QStringLiteral("the release is signed for the game %1, the game's launchers take "
                              "only %2 (global/game_id in %3): sign it with --game-id %4")
            .arg(quoted(options.signer->gameId()), quoted(config.gameId), quoted(file),
                 config.gameId);
    return {};
}

// A key that none of the channel's current releases is signed with, in a
// channel whose releases are signed, is a key change.
QString checkSameKey(const QString &channelDir, const QString &publicKey)
{
    // Goes through all platforms of the channel, not just the one being released: a single current
    // release with another key is enough to refuse. In a channel without signed releases the loop
    // finds nothing to compare, so the first signed release passes with any key.
    for (const QString &platform : channelPlatforms(channelDir)) {
        const QString path = QDir(channelDir).filePath(platform + QStringLiteral("/game.torrent"));
        QFile file(path);
        release::SignedRelease fields;
        // A platform whose torrent cannot be opened, or whose signature is not accepted, has no
        // key to compare and is passed over.
        if (!file.open(QIODevice::ReadOnly) ||
            !release::readSignedRelease(file.readAll(), &fields).accepted())
            continue;
        const QString current = release::publicKeyText(fields.publicKey);
        if (current != publicKey)
            return QStringLiteral("the channel's current release %1 is signed with %2, this one "
                                  "with %3: launchers that do not trust the new key refuse "
                                  "it. Once launchers that list both keys are out, release with "
                                  "--new-key")
                .arg(quoted(path), current, publicKey);
    }
    return {};
}

} // namespace

// Returns the first reason against the release, or an empty string with the plan filled in. It
// runs before the game is hashed, so a mistake in the options shows at once rather than after the
// long part.
QString checkBeforeRelease(const ReleaseOptions &options, ReleasePlan *plan)
{
    if (options.trackers.isEmpty())
        return QStringLiteral("name at least one tracker");
    // The file itself may be missing, but its directory must exist. The whitelist is written last,
    // when the channel already carries the release, so a wrong path has to be caught here.
    if (!options.whitelist.isEmpty()) {
        const QFileInfo list(options.whitelist);
        if (list.isDir() || !QFileInfo(list.absolutePath()).isDir())
            return QStringLiteral("the whitelist %1 is not a file in an existing directory")
                .arg(quoted(options.whitelist));
    }
    // Read only to learn whether the channel can be read; makeRelease reads it again when it needs
    // the contents.
    ChannelConfig config;
    if (const QString reason = readChannel(options.channelDir, &config); !reason.isEmpty())
        return reason;
    if (!options.gameConfig.isEmpty()) {
        if (!QFileInfo(options.gameDir).isDir())
            return QStringLiteral("game directory %1 does not exist").arg(quoted(options.gameDir));
        if (const QString reason = checkGameConfig(options, gameCfgFile(options.gameConfig));
            !reason.isEmpty())
            return reason;
    } else {
        plan->warnings.append(QStringLiteral("no game.cfg named (--game-config): whether the "
                                             "launchers find the executable and trust the key "
                                             "is not checked"));
    }

    // The sequence comes from the channel's current release, read before the
    // game is hashed so that a channel it cannot continue costs no time.
    plan->currentPath =
        QDir(options.channelDir).filePath(options.platform + QStringLiteral("/game.torrent"));
    // Below 0 means that there is no signed sequence to follow; the steps after this take 0 and up
    // as a signed current release.
    plan->currentSequence = -1;
    if (QFileInfo::exists(plan->currentPath)) {
        QFile current(plan->currentPath);
        if (!current.open(QIODevice::ReadOnly))
            return QStringLiteral("unable to read the current release %1: %2")
                .arg(quoted(plan->currentPath), current.errorString());
        QString currentGame;
        if (const QString reason =
                signedSequence(current.readAll(), &plan->currentSequence, &currentGame);
            !reason.isEmpty())
            return QStringLiteral("the current release %1 carries a signature that cannot be "
                                  "read (%2)")
                .arg(quoted(plan->currentPath), reason);
    }
    if (plan->currentSequence >= 0 && !options.signer)
        return QStringLiteral("the current release %1 is signed (sequence %2): sign this one too "
                              "with --key, launchers that check releases would refuse it")
            .arg(quoted(plan->currentPath))
            .arg(plan->currentSequence);
    if (options.signer) {
        if (const QString reason = checkSameGame(options.channelDir, options.signer->gameId());
            !reason.isEmpty())
            return reason;
        // Announcing a new key lifts only the comparison of keys; the game id must still fit the
        // channel.
        if (!options.newKey) {
            if (const QString reason =
                    checkSameKey(options.channelDir, options.signer->publicKey());
                !reason.isEmpty())
                return reason;
        }
    }
    return {};
}

// The order matters: check, choose the sequence, build, settle a republish, add patches, write the
// channel, then clean up and whitelist. Up to writeChannel a failure leaves the channel's current
// release in place; after it, an error is returned although the release is already in the channel.
QString makeRelease(const ReleaseOptions &options, const HashProgress &progress,
                    ReleaseResult *result)
{
    ReleasePlan plan;
    if (const QString reason = checkBeforeRelease(options, &plan); !reason.isEmpty())
        return reason;
    result->warnings = plan.warnings;
    const QString &currentPath = plan.currentPath;
    const qint64 currentSequence = plan.currentSequence;
    // The sequence must be set before the torrent is built, since the signer goes along in its
    // options. Without a signed release -1 gives 1, and 0 also gives 1; 7 gives 8. At the highest
    // qint64 adding one would overflow, so the number is kept.
    if (options.signer) {
        // At the last sequence only the same data can be released again (a
        // new expiry, say); whether it is the same is known once it is hashed.
        options.signer->setSequence(currentSequence == std::numeric_limits<qint64>::max()
                                        ? currentSequence
                                        : qMax<qint64>(currentSequence + 1, 1));
    }

    // The torrent is made in memory; nothing is written until it is whole.
    TorrentOptions torrent;
    torrent.gameDir = options.gameDir;
    torrent.platform = options.platform;
    torrent.trackers = options.trackers;
    torrent.webSeeds = options.webSeeds;
    torrent.webSeedPerRelease = true;
    torrent.pieceSizeKiB = options.pieceSizeKiB;
    torrent.isPrivate = options.isPrivate;
    torrent.signer = options.signer;
    QByteArray bytes;
    if (const QString reason = buildTorrent(torrent, progress, &bytes, &result->torrent);
        !reason.isEmpty())
        return reason;
    // Only a signed release after a signed one needs this; otherwise there is no earlier sequence
    // to fall back to.
    if (options.signer && currentSequence >= 0) {
        QString name;
        TorrentSummary current;
        QStringList trackers;
        QStringList seeds;
        // The same data again: its launchers hold this sequence already, and
        // signing is deterministic, so the same options give the same bytes
        // and players stay FRESH.
        const bool sameData =
            describeTorrent(currentPath, &name, &current, &trackers, &seeds).isEmpty() &&
            current.announcedHashes == result->torrent.announcedHashes;
        // If the current release has sequence 7, the torrent was built with 8; for the same data
        // the signer goes back to 7 and signs again. The signer keeps that number, so the
        // signature made after the patch list carries 7 too.
        if (sameData) {
            options.signer->setSequence(currentSequence);
            if (const QString reason = options.signer->sign(&bytes); !reason.isEmpty())
                return reason;
            result->torrent.md5 = QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        } else if (currentSequence == std::numeric_limits<qint64>::max()) {
            // One more does not fit: the release would go out with a lower
            // number, which every launcher holding this one refuses.
            return QStringLiteral("the current release %1 has sequence %2, the highest there "
                                  "is: no new release can follow it, launchers that hold it "
                                  "would refuse any other number as a rollback")
                .arg(quoted(currentPath))
                .arg(currentSequence);
        }
    }

    // The releases the patches are made against: the channel before this one.
    ChannelConfig before;
    // Read before writeChannel, while the release about to be replaced is still the current one
    // and so comes first among the bases for patches.
    if (const QString reason = readChannel(options.channelDir, &before); !reason.isEmpty())
        return reason;
    // Has to come before the bytes are copied into the channel options: it may replace them with a
    // torrent that lists the patches and has another md5.
    if (const QString reason = addPatches(options, before, &bytes, result); !reason.isEmpty())
        return reason;

    ChannelOptions channel;
    channel.dir = options.channelDir;
    channel.torrent = QStringLiteral("the new torrent");
    channel.torrentBytes = bytes;
    channel.dataDir = options.gameDir;
    channel.platform = options.platform;
    channel.urlPrefix = options.urlPrefix;
    channel.url = options.url;
    channel.graceHours = options.graceHours;
    if (const QString reason = writeChannel(channel, &result->channel); !reason.isEmpty())
        return reason;
    ChannelConfig config;
    // Read again because writeChannel has changed the channel: the cleanup, the address and the
    // whitelist below go by its state with the new release in it.
    readChannel(options.channelDir, &config);
    dropRetiredPatches(options.channelDir, config, options.platform);
    result->channelLine = QStringLiteral("channel=") + channelAddress(config);

    // Every live release of every platform stays on the tracker.
    for (const LiveRelease &release : liveReleases(options.channelDir, config)) {
        QString name;
        TorrentSummary summary;
        QStringList trackers;
        QStringList seeds;
        // A torrent that cannot be read adds no hashes and does not stop the release.
        if (describeTorrent(release.torrent, &name, &summary, &trackers, &seeds).isEmpty()) {
            for (const QString &hash : std::as_const(summary.announcedHashes)) {
                // Two live releases may announce the same hash, and updateWhitelist writes each
                // entry as a line without looking for doubles.
                if (!result->whitelisted.contains(hash))
                    result->whitelisted.append(hash);
            }
        }
    }
    // The hashes are in the result even when no whitelist file is kept, so the caller can still
    // show them.
    if (options.whitelist.isEmpty())
        return {};
    QSettings ini(QDir(options.channelDir).filePath(QStringLiteral("channel.ini")),
                  QSettings::IniFormat);
    // Fetched before the new value is set: hashes in it that no live release announces any more
    // are the ones that leave the whitelist.
    const QStringList previous = ini.value(kWhitelisted).toStringList();
    if (const QString reason = updateWhitelist(options.whitelist, previous, result->whitelisted);
        !reason.isEmpty())
        return reason;
    // Recorded only after the whitelist was written. Had that failed, the earlier record would
    // remain and still name the lines that are in the file.
    ini.setValue(kWhitelisted, result->whitelisted);
    // Writes the settings out now, so that the status below tells whether this worked.
    ini.sync();
    return ini.status() == QSettings::NoError
               ? QString()
               : QStringLiteral("unable to write %1").arg(quoted(ini.fileName()));
}

} // namespace publish
