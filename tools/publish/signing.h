// Signed releases, the publisher's side: the Ed25519 key pair and the
// signature that goes into the game torrent's root dictionary (the format is
// described in format/releasesignature.h, which the launcher checks with).
#pragma once

#include <QCommandLineOption>
#include <QString>

#include <memory>

class QByteArray;
class QCommandLineParser;
typedef struct evp_pkey_st EVP_PKEY;

namespace publish {

// Makes a new key pair. The private key goes to `path` (PEM, PKCS #8), with
// mode 0600, and only when no file is there yet; *publicKey is its public half
// in the form game.cfg's "global/publisher_key" takes. Empty or the reason.
QString generateKey(const QString &path, QString *publicKey);

struct SigningOptions
{
    QString keyFile;      // empty: the release is not signed
    QString gameId;       // the game the release is signed for (game.cfg's global/game_id)
    qint64 sequence = -1; // -1: not given (the release command takes the next one)
    qint64 expires = 0;   // Unix seconds from which launchers refuse it; 0: never

    bool enabled() const { return !keyFile.isEmpty(); }
};

// --key, --game-id, --sequence and --expires, for every command that signs.
class SigningArguments
{
public:
    // `withSequence`: the command takes --sequence (required with --key);
    // otherwise it chooses the sequence itself.
    explicit SigningArguments(bool withSequence);

    void addTo(QCommandLineParser &parser) const;
    // Empty, or the reason the options are unusable (a usage error). `now` in
    // Unix seconds: an expiry must lie ahead of it.
    QString read(const QCommandLineParser &parser, qint64 now, SigningOptions *options) const;

private:
    bool withSequence;
    QCommandLineOption key;
    QCommandLineOption gameId;
    QCommandLineOption sequence;
    QCommandLineOption expires;
};

// "2027-01-31": the release stays valid through that day (UTC) and expires at
// the midnight that ends it. Empty or the reason.
QString parseExpiry(const QString &date, qint64 now, qint64 *expires);

class ReleaseSigner
{
public:
    ReleaseSigner();
    ~ReleaseSigner();
    ReleaseSigner(const ReleaseSigner &) = delete;
    ReleaseSigner &operator=(const ReleaseSigner &) = delete;

    // Reads the private key; empty or the reason. `warning` says when the
    // key file can be read by others than its owner.
    QString load(const SigningOptions &options, QString *warning);

    // Puts the signature into the root dictionary of the bencoded torrent,
    // replacing one already there; "info" stays byte for byte. The update
    // hints ("velto delta") are signed too when the torrent has them: what
    // goes into them goes in before this.
    QString sign(QByteArray *torrent) const;

    QString publicKey() const;
    QString gameId() const { return options.gameId; }
    qint64 sequence() const { return options.sequence; }
    qint64 expires() const { return options.expires; }
    void setSequence(qint64 value) { options.sequence = value; }

private:
    struct KeyFree
    {
        void operator()(EVP_PKEY *key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    SigningOptions options;
};

// The sequence a torrent is signed with and the game it is signed for; -1 and
// empty when it carries no signature. For the release command, which signs
// the next release of the same game with the next number.
QString signedSequence(const QByteArray &torrent, qint64 *sequence, QString *gameId);

// One line about a torrent's signature for "info": who signed it for which
// game, its sequence and expiry, and whether the signature holds for that key.
QString describeSignature(const QByteArray &torrent, qint64 now);

} // namespace publish
