// Signed releases. The publisher signs each game torrent with an Ed25519 key;
// a launcher whose game.cfg names publisher keys takes a torrent only when one
// of them signed it for this game, it is not older than the newest one this
// player took, and it has not expired.
//
// The signature lives in the torrent's root dictionary, outside "info", so the
// info-hashes and the swarm stay what they were without it:
//
//   "velto release" => d "expires"   i<Unix time in seconds, 0: never>e
//                        "game"      <the game id>
//                        "key"       <the 32-byte Ed25519 public key>
//                        "sequence"  i<0 or more>e
//                        "signature" <64 bytes>
//                      e
//
// What is signed is the string releaseMessage() makes, 86 bytes and the id's:
//   "velto-release-v2" and a NUL byte      17 bytes, the context
//   length of the game id                   1 byte, 1 to 64
//   the game id                             1 to 64 bytes
//   SHA-1 of the bencoded "info"           20 bytes, the v1 info-hash
//   SHA-256 of the bencoded "info"         32 bytes, the v2 info-hash of a hybrid torrent
//   sequence, unsigned, big-endian          8 bytes
//   expires, unsigned, big-endian           8 bytes
// The SHA-256 binds the signature to the files even where SHA-1 collisions can
// be made; a v1-only torrent is signed the same way, over the same bytes.
//
// The game id is what lets one key sign several games: a release signed for
// one game is refused by the launchers of every other, as if its signature
// were bad, so that a channel or a mirror of game B cannot put B's files into
// A's folder. The id is the studio's, fixed once in game.cfg's "global/game_id"
// and never changed: 1 to 64 characters of a-z, 0-9, ".", "_" and "-". It is
// not global/name, which a studio may translate or rename.
//
// The first form of the signature ("velto-release-v1", without a game id)
// never shipped; a block without "game" is refused as a bad signature.
//
// What the publisher adds for updates ("velto delta", a dictionary in the
// root beside "velto release") is covered by a second signature of the same
// key, kept in the same block:
//
//   "velto release" => d ... "delta" <64 bytes> ... e
//
// over the string deltaMessage() makes:
//   "velto-delta-v1" and a NUL byte        15 bytes, the context
//   length of the game id                   1 byte
//   the game id                             1 to 64 bytes
//   SHA-1 of the bencoded "info"           20 bytes
//   SHA-256 of the bencoded "info"         32 bytes
//   SHA-256 of the bencoded "velto delta"  32 bytes, as the file holds it
// The release's own signature leaves "velto delta" out, so launchers that
// know nothing of it (they skip members of the block they do not know) take
// the release as before, and the hints can be dropped without touching the
// release. Nothing in "velto delta" is trusted as data: it only says where
// to look, and the torrent's hashes judge what is found there.
//
// The public key's text form, as game.cfg's "global/publisher_key" holds it:
// "ed25519:" and 64 hexadecimal digits.
//
// Nothing here reads a file or a setting: the launcher's wiring is in
// update/releasegate.h, the publisher's in tools/publish/signing.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace release {

inline constexpr char rootKey[] = "velto release";
inline constexpr char deltaKey[] = "velto delta";
inline constexpr char deltaSignatureKey[] = "delta";
inline constexpr int publicKeySize = 32;
inline constexpr int signatureSize = 64;
inline constexpr int gameIdMaxLength = 64;

// Empty when `id` is a well-formed game id, otherwise what is wrong with it.
QString checkGameId(const QString &id);

// `gameId` must be well-formed (checkGameId).
QByteArray releaseMessage(const QByteArray &gameId, const QByteArray &info, qint64 sequence,
                          qint64 expires);

// `gameId` must be well-formed; `delta` is the bencoded "velto delta".
QByteArray deltaMessage(const QByteArray &gameId, const QByteArray &info, const QByteArray &delta);

QString publicKeyText(const QByteArray &publicKey);
// False (and *publicKey untouched) unless the text is a well-formed key.
bool parsePublicKey(const QString &text, QByteArray *publicKey);

// The signature fields of a torrent, as read, not yet verified.
struct SignedRelease
{
    QByteArray info; // the bencoded "info" dictionary, byte for byte
    QByteArray gameId;
    QByteArray publicKey;
    QByteArray signature;
    qint64 sequence = -1;
    qint64 expires = 0;
};

enum class Verdict {
    Accepted,
    NotATorrent,
    NoSignature,
    BadSignature,
    UnknownKey,
    OtherGame, // signed, and good, but for another game
    Rollback,
    Expired,
    NoDelta // the torrent carries no "velto delta"
};

struct Check
{
    Verdict verdict = Verdict::NotATorrent;
    qint64 sequence = -1; // the release's sequence once it has verified
    QString reason;       // empty when accepted: "no signature", "rollback from 7 to 5", ...

    bool accepted() const { return verdict == Verdict::Accepted; }
};

// Reads the signature fields without judging them: NoSignature, BadSignature
// for fields of the wrong shape, NotATorrent, or Accepted with *release filled.
Check readSignedRelease(const QByteArray &torrent, SignedRelease *release);

// Judges a torrent against the configured public keys (their text forms; one
// that does not parse matches nothing), this launcher's game id, the highest
// sequence this player has accepted (-1: none yet) and the time now (Unix
// seconds). A game id that checkGameId() refuses matches no release.
Check checkRelease(const QByteArray &torrent, const QStringList &publisherKeys,
                   const QString &gameId, qint64 highestAccepted, qint64 now);

// Judges the torrent's "velto delta" against the configured keys and this
// launcher's game id: Accepted when the key that signed the release for this
// game signed it too, NoDelta when there is none, NoSignature when it is not
// signed, otherwise why the signature does not hold. It does not judge the
// release itself (checkRelease does). *delta receives the bencoded
// "velto delta" whatever the verdict, empty when there is none.
Check checkDelta(const QByteArray &torrent, const QStringList &publisherKeys, const QString &gameId,
                 QByteArray *delta);

} // namespace release
