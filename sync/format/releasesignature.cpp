/*
 * Decides whether a torrent's release block, and separately its update hints, were signed by one
 * of the publisher's keys for the expected game. readSignedRelease() pulls the signed fields out
 * of the torrent root, releaseMessage() or deltaMessage() rebuilds the exact bytes that were
 * signed, and verifyEd25519() compares them with the signature through OpenSSL. checkRelease() and
 * checkDelta() string these steps together and stop at the first refusal, so the order of their
 * tests decides which verdict a caller sees. Any change to the bytes of a message makes existing
 * signatures fail.
 */
#include "sync/format/releasesignature.h"

#include "sync/format/torrentroot.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace release {

namespace {

constexpr char context[] = "velto-release-v2"; // the NUL that ends it is signed too
// Differs from the release context, so a signature made for one kind of message cannot pass for
// the other.
constexpr char deltaContext[] = "velto-delta-v1";
constexpr char keyPrefix[] = "ed25519:";

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Writes a fixed eight bytes, most significant first, so that signer and verifier build the same
// message whatever the byte order of their machines.
void appendBigEndian(QByteArray *out, quint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out->append(bytes, sizeof bytes);
}

const unsigned char *data(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// A key that OpenSSL cannot load, a failed allocation and a wrong signature all come out as false;
// the caller cannot tell them apart.
bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message,
                   const QByteArray &signature)
{
    const std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, data(publicKey), static_cast<size_t>(publicKey.size())));
    const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named.
    const bool good =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), data(signature), static_cast<size_t>(signature.size()),
                         data(message), static_cast<size_t>(message.size())) == 1;
    // A failed check leaves errors queued on this thread, where the TLS code
    // of the network layer would later read them as its own.
    ERR_clear_error();
    return good;
}

// Entries that do not parse are skipped, and an empty list knows no key. The sizes are compared
// first because CRYPTO_memcmp() reads the same number of bytes from both sides.
bool knownKey(const QByteArray &publicKey, const QStringList &publisherKeys)
{
    bool known = false;
    for (const QString &text : publisherKeys) {
        QByteArray candidate;
        if (parsePublicKey(text, &candidate) && candidate.size() == publicKey.size() &&
            CRYPTO_memcmp(candidate.constData(), publicKey.constData(),
                          static_cast<size_t>(publicKey.size())) == 0)
            known = true;
    }
    return known;
}

Check refusal(Verdict verdict, const QString &reason)
{
    Check check;
    check.verdict = verdict;
    check.reason = reason;
    return check;
}

} // namespace

// Returns the reason for a refusal, so an empty string means the id is good. What passes is plain
// ASCII, which toLatin1() and fromLatin1() carry without loss. The length limit must stay within
// 255, since the signed messages store the length in one byte.
QString checkGameId(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("empty");
    if (id.size() > gameIdMaxLength)
        return QStringLiteral("longer than %1 characters").arg(gameIdMaxLength);
    for (const QChar c : id) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('.') || c == QLatin1Char('_') ||
                             c == QLatin1Char('-');
        if (!allowed)
            return QStringLiteral("only a-z, 0-9 and . _ - may be used");
    }
    return {};
}

// For the id "game" the message is 90 bytes: 17 of context with its NUL, 1 of length, 4 of id, 20
// of SHA-1, 32 of SHA-256 and 8 each for sequence and expiry. The id has to pass checkGameId()
// beforehand, or its length may not fit the single byte.
QByteArray releaseMessage(const QByteArray &gameId, const QByteArray &info, qint64 sequence,
                          qint64 expires)
{
    QByteArray message(context, sizeof context);
    // Length-prefixed, so that no id and hash bytes can be read as another
    // id and other hash bytes.
    message += char(quint8(gameId.size()));
    message += gameId;
    // The info dictionary is hashed both ways because BitTorrent v1 identifies it by SHA-1 and v2
    // by SHA-256; signing both ties the signature to either identity.
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha1);
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha256);
    appendBigEndian(&message, static_cast<quint64>(sequence));
    appendBigEndian(&message, static_cast<quint64>(expires));
    return message;
}

// Taking in the info hashes as well as the hash of the hints binds the hints to one release:
// copied into another torrent, they no longer verify.
QByteArray deltaMessage(const QByteArray &gameId, const QByteArray &info, const QByteArray &delta)
{
    QByteArray message(deltaContext, sizeof deltaContext);
    message += char(quint8(gameId.size()));
    message += gameId;
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha1);
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha256);
    message += QCryptographicHash::hash(delta, QCryptographicHash::Sha256);
    return message;
}

QString publicKeyText(const QByteArray &publicKey)
{
    return QLatin1String(keyPrefix) + QString::fromLatin1(publicKey.toHex());
}

// Surrounding blanks and upper case are accepted. On failure *publicKey keeps its old value, so
// the result has to be tested before it is used.
bool parsePublicKey(const QString &text, QByteArray *publicKey)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1String(keyPrefix), Qt::CaseInsensitive))
        return false;
    // sizeof counts the closing NUL, so 9 - 1 skips the 8 characters of the prefix.
    const QString hex = trimmed.mid(int(sizeof keyPrefix) - 1);
    if (hex.size() != 2 * publicKeySize)
        return false;
    for (const QChar c : hex) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    *publicKey = QByteArray::fromHex(hex.toLatin1());
    return true;
}

// Accepted means here only that the block is complete and well formed; the signature itself is not
// verified. *release is filled in on that path alone.
Check readSignedRelease(const QByteArray &torrent, SignedRelease *release)
{
    TorrentRoot root;
    if (const QString why = readTorrentRoot(torrent, rootKey, &root); !why.isEmpty())
        return refusal(Verdict::NotATorrent, QStringLiteral("not a torrent: ") + why);
    if (root.entry == TorrentRoot::Entry::Absent)
        return refusal(Verdict::NoSignature, QStringLiteral("no signature"));

    // A missing field turns into an empty string or -1, which the size and range tests below
    // refuse.
    const QByteArray gameId = root.strings.value("game");
    const QByteArray publicKey = root.strings.value("key");
    const QByteArray signature = root.strings.value("signature");
    const qint64 sequence = root.integers.value("sequence", -1);
    const qint64 expires = root.integers.value("expires", -1);
    if (root.entry != TorrentRoot::Entry::Dictionary || publicKey.size() != publicKeySize ||
        signature.size() != signatureSize || sequence < 0 || expires < 0)
        return refusal(Verdict::BadSignature, QStringLiteral("bad signature"));
    // The first form of the block named no game; it never shipped.
    if (!root.strings.contains("game"))
        return refusal(Verdict::BadSignature, QStringLiteral("bad signature: it names no game"));
    // The id goes into the signed message behind a one-byte length, so it is checked before anyone
    // builds that message from it.
    if (!checkGameId(QString::fromLatin1(gameId)).isEmpty())
        return refusal(Verdict::BadSignature, QStringLiteral("bad signature"));

    release->info = root.info;
    release->gameId = gameId;
    release->publicKey = publicKey;
    release->signature = signature;
    release->sequence = sequence;
    release->expires = expires;
    Check check;
    check.verdict = Verdict::Accepted;
    check.sequence = sequence;
    return check;
}

Check checkRelease(const QByteArray &torrent, const QStringList &publisherKeys,
                   const QString &gameId, qint64 highestAccepted, qint64 now)
{
    SignedRelease release;
    if (Check read = readSignedRelease(torrent, &release); !read.accepted())
        return read;
    // The key comes from the torrent itself, so a signature that matches it proves nothing until
    // the key is found among the publisher's.
    if (!knownKey(release.publicKey, publisherKeys))
        return refusal(Verdict::UnknownKey, QStringLiteral("unknown key"));
    // Nothing but the signature vouches for the game, the sequence and the
    // expiry. It is checked over the game the torrent names, so that a good
    // release of another game is told apart from a forged one.
    if (!verifyEd25519(
            release.publicKey,
            releaseMessage(release.gameId, release.info, release.sequence, release.expires),
            release.signature))
        return refusal(Verdict::BadSignature, QStringLiteral("bad signature"));
    // The caller's id is checked too, as toLatin1() would replace characters it cannot hold; an
    // empty or malformed id ends as another game.
    if (!checkGameId(gameId).isEmpty() || release.gameId != gameId.toLatin1())
        return refusal(Verdict::OtherGame,
                       QStringLiteral("bad signature: a release of another game (%1)")
                           .arg(QString::fromLatin1(release.gameId)));
    // Zero means that the release never expires. The limit itself is already too late: with
    // expires at 1000, 999 passes and 1000 is refused.
    if (release.expires != 0 && now >= release.expires)
        return refusal(
            Verdict::Expired,
            QStringLiteral("expired at %1")
                .arg(
                    QDateTime::fromSecsSinceEpoch(release.expires, Qt::UTC).toString(Qt::ISODate)));
    // A negative highestAccepted means there is nothing to compare with. The same sequence passes
    // again: after 7, another 7 is accepted and 6 is refused.
    if (highestAccepted >= 0 && release.sequence < highestAccepted)
        return refusal(
            Verdict::Rollback,
            QStringLiteral("rollback from %1 to %2").arg(highestAccepted).arg(release.sequence));
    Check check;
    check.verdict = Verdict::Accepted;
    check.sequence = release.sequence;
    return check;
}

// *delta receives the raw hints as soon as they are found and keeps them through later refusals,
// so callers must go by the verdict and not by whether it is empty. Expiry and rollback are judged
// in checkRelease() alone.
Check checkDelta(const QByteArray &torrent, const QStringList &publisherKeys, const QString &gameId,
                 QByteArray *delta)
{
    delta->clear();
    TorrentRoot root;
    if (const QString why = readTorrentRoot(torrent, deltaKey, &root); !why.isEmpty())
        return refusal(Verdict::NotATorrent, QStringLiteral("not a torrent: ") + why);
    if (root.entry == TorrentRoot::Entry::Absent)
        return refusal(Verdict::NoDelta, QStringLiteral("no update hints"));
    *delta = root.entryBytes;
    if (root.entry != TorrentRoot::Entry::Dictionary)
        return refusal(Verdict::BadSignature, QStringLiteral("update hints of the wrong shape"));

    SignedRelease release;
    // Only a missing signature keeps its own verdict; other failures to read the block become
    // BadSignature, with the release's reason appended.
    if (Check read = readSignedRelease(torrent, &release); !read.accepted())
        return refusal(read.verdict == Verdict::NoSignature ? Verdict::NoSignature
                                                            : Verdict::BadSignature,
                       QStringLiteral("update hints not signed: the release's ") + read.reason);
    // The result can be ignored because readSignedRelease() has just read the same entry from the
    // same bytes. The block is read again for the hints' signature, which SignedRelease is not
    // given.
    TorrentRoot block;
    readTorrentRoot(torrent, rootKey, &block);
    if (!block.strings.contains(deltaSignatureKey))
        return refusal(Verdict::NoSignature, QStringLiteral("update hints not signed"));
    const QByteArray signature = block.strings.value(deltaSignatureKey);
    if (!knownKey(release.publicKey, publisherKeys))
        return refusal(Verdict::UnknownKey,
                       QStringLiteral("update hints signed by an unknown key"));
    // The signature covers the hash of the entry's bytes as they stand in the torrent, so *delta
    // must not be decoded and encoded again before this check.
    if (signature.size() != signatureSize ||
        !verifyEd25519(release.publicKey, deltaMessage(release.gameId, release.info, *delta),
                       signature))
        return refusal(Verdict::BadSignature, QStringLiteral("update hints: bad signature"));
    if (!checkGameId(gameId).isEmpty() || release.gameId != gameId.toLatin1())
        return refusal(Verdict::OtherGame,
                       QStringLiteral("update hints signed for another game (%1)")
                           .arg(QString::fromLatin1(release.gameId)));
    Check check;
    check.verdict = Verdict::Accepted;
    check.sequence = release.sequence;
    return check;
}

} // namespace release
