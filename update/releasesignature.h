// Signed releases. The publisher signs each game torrent with an Ed25519 key;
// a launcher whose game.cfg names publisher keys takes a torrent only when one
// of them signed it, it is not older than the newest one this player took, and
// it has not expired.
//
// The signature lives in the torrent's root dictionary, outside "info", so the
// info-hashes and the swarm stay what they were without it:
//
//   "velto release" => d "expires"   i<Unix time in seconds, 0: never>e
//                        "key"       <the 32-byte Ed25519 public key>
//                        "sequence"  i<0 or more>e
//                        "signature" <64 bytes>
//                      e
//
// What is signed is the fixed 85-byte string releaseMessage() makes:
//   "velto-release-v1" and a NUL byte      17 bytes, the context
//   SHA-1 of the bencoded "info"           20 bytes, the v1 info-hash
//   SHA-256 of the bencoded "info"         32 bytes, the v2 info-hash of a hybrid torrent
//   sequence, unsigned, big-endian          8 bytes
//   expires, unsigned, big-endian           8 bytes
// The SHA-256 binds the signature to the files even where SHA-1 collisions can
// be made; a v1-only torrent is signed the same way, over the same bytes.
//
// The public key's text form, as game.cfg's "global/publisher_key" holds it:
// "ed25519:" and 64 hexadecimal digits.
//
// Nothing here reads a file or a setting: the launcher's wiring is in
// releasegate.h, the publisher's in tools/publish/signing.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace release {

inline constexpr char rootKey[] = "velto release";
inline constexpr int publicKeySize = 32;
inline constexpr int signatureSize = 64;

QByteArray releaseMessage(const QByteArray &info, qint64 sequence, qint64 expires);

QString publicKeyText(const QByteArray &publicKey);
// False (and *publicKey untouched) unless the text is a well-formed key.
bool parsePublicKey(const QString &text, QByteArray *publicKey);

// The signature fields of a torrent, as read, not yet verified.
struct SignedRelease
{
    QByteArray info; // the bencoded "info" dictionary, byte for byte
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
    Rollback,
    Expired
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
// that does not parse matches nothing), the highest sequence this player has
// accepted (-1: none yet) and the time now (Unix seconds).
Check checkRelease(const QByteArray &torrent, const QStringList &publisherKeys,
                   qint64 highestAccepted, qint64 now);

} // namespace release
