// The launcher's side of signed releases: the publisher keys that game.cfg
// trusts ("global/publisher_key", a list, so that a studio can rotate keys),
// the game they must have signed the release for ("global/game_id"), and the
// highest sequence this player has accepted, kept in "release_sequence" beside
// game.torrent.
//
// The record lives in the launcher data directory rather than the user
// settings store: it describes game.torrent and must move in step with it (a
// player who clears the data directory starts over with both), it is written
// atomically the moment a release is accepted instead of whenever the settings
// store syncs, and the settings store stays the player's own choices.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class LauncherContext;

namespace release {

// game.cfg's publisher keys; empty when releases are not verified.
QStringList configuredKeys(const LauncherContext &context);

// game.cfg's game id, as written. *problem is empty when it is a usable one,
// otherwise why no release can be verified against it: with publisher keys
// configured, every release is then refused, since a key may sign releases of
// the studio's other games too.
QString configuredGameId(const LauncherContext &context, QString *problem);

QString getReleaseSequenceFile(const LauncherContext &context);
// The highest sequence accepted so far, -1 when none has been.
qint64 highestAcceptedSequence(const LauncherContext &context);

// Judges a torrent about to replace game.torrent. Returns an empty string when
// it may, otherwise why not. Without configured keys every torrent may.
QString admitRelease(const LauncherContext &context, const QByteArray &torrent);

// Judges the stored game.torrent before a start uses it and, when it passes,
// records its sequence as accepted. Returns an empty string when the start may
// use it, otherwise the reason, which it has logged. Without configured keys it
// only logs that releases are not verified.
QString admitStoredRelease(const LauncherContext &context);

// Whether the update hints of a torrent ("velto delta") may be used: empty
// when they may, otherwise why not (then the launcher does without them).
// Without configured keys they may, as the release itself may; with keys,
// only hints signed with the release for this game. *delta receives the
// bencoded hints, empty when there are none.
QString admitDelta(const LauncherContext &context, const QByteArray &torrent, QByteArray *delta);

} // namespace release
