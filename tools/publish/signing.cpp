/*
 * Makes Ed25519 key files, turns the signing options of a command line into settings, and puts a
 * signature block into a bencoded torrent or reads one back. For signing, SigningArguments::read()
 * checks the options, ReleaseSigner::load() takes the resulting SigningOptions and reads the key,
 * and sign() rewrites the torrent held in memory. A command that chooses its own sequence has to
 * call setSequence() between load() and sign(), because sign() refuses a negative number. The
 * steps that can fail return a reason, with an empty string for success. The signed messages and
 * the checks come from the release namespace, so sign() can test its result with those same checks
 * before handing it over.
 */
#include "signing.h"

#include "sync/format/releasesignature.h"

#include <QCommandLineParser>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace publish {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The newest error OpenSSL queued, and the queue emptied.
QString opensslError()
{
    // Peeking at the last entry gives the newest error; ERR_get_error would take the oldest one
    // instead.
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    // An entry left in the queue could later be reported as the cause of an unrelated failure.
    ERR_clear_error();
    // A failure need not have queued anything, for example when a key has an unexpected length,
    // hence the fallback text.
    return code != 0 ? QString::fromLatin1(text) : QStringLiteral("unknown error");
}

// Deleter for std::unique_ptr, so that the early returns in generateKey() and load() release the
// BIO too.
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Written through a descriptor that only the owner can open, created here:
// an existing file (or a link planted in its place) is never followed.
QString writeSecret(const QString &path, const char *data, qint64 size)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT with O_EXCL makes the test for an existing file and the creation one step, so two
    // runs for the same path cannot both succeed. The mode applies from creation on, which leaves
    // no moment when group or others could open the file.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST)
            return QStringLiteral("%1 exists already; a key file is never replaced, it may "
                                  "hold the key that launchers trust")
                .arg(quoted(path));
        return QStringLiteral("unable to create %1: %2").arg(quoted(path), errnoText());
    }
    // The umask can only take permissions away; this makes sure of the rest.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    qint64 done = 0;
    // write() may take only part of the data. With 119 bytes, a first call that returns 100 leaves
    // done at 100, and the next call sends the remaining 19 from data + 100. An interrupted call
    // is repeated with done unchanged; a return of 0 counts as a failure, so the loop cannot spin.
    while (ok && done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += n;
    }
    // Success is reported only after the key has been flushed, since its public half may be handed
    // out right afterwards.
    ok = ok && ::fsync(fd) == 0;
    // The text is taken now because close() and unlink() below can overwrite errno.
    const QString failure = ok ? QString() : errnoText();
    if (::close(fd) != 0 && ok)
        return QStringLiteral("unable to write %1: %2").arg(quoted(path), errnoText());
    // A partial file left behind would make the next attempt at this path fail with EEXIST.
    if (!ok) {
        ::unlink(name.constData());
        return QStringLiteral("unable to write %1: %2").arg(quoted(path), failure);
    }
    return {};
}

// Returns an empty array when OpenSSL fails or the key's length is not release::publicKeySize;
// generateKey() tests for that.
QByteArray rawPublicKey(EVP_PKEY *key)
{
    QByteArray raw(release::publicKeySize, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
    // it is compared afterwards.
    size_t size = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw.data()), &size) !=
            1 ||
        size != size_t(release::publicKeySize))
        return {};
    return raw;
}

// Copies the bytes, so the result does not depend on the torrent buffer that the span points into.
QByteArray spanBytes(lt::span<char const> span)
{
    return QByteArray(span.data(), static_cast<qsizetype>(span.size()));
}

// Ed25519 over `message`; false with OpenSSL's error queued.
bool signMessage(EVP_PKEY *key, const QByteArray &message, QByteArray *signature)
{
    QByteArray out(release::signatureSize, '\0');
    size_t size = size_t(out.size());
    const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
    // once, hence the one-shot EVP_DigestSign instead of update calls.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        size != size_t(release::signatureSize))
        return false;
    *signature = out;
    return true;
}

} // namespace

QString generateKey(const QString &path, QString *publicKey)
{
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key)
        return QStringLiteral("unable to make a key: ") + opensslError();
    // Extracted before anything is written, so a failure here leaves no key file behind.
    const QByteArray raw = rawPublicKey(key.get());
    const std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given: the PEM text is unencrypted, and the file's
    // permissions are what protects it.
    if (raw.isEmpty() || !pem ||
        PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QStringLiteral("unable to make a key: ") + opensslError();
    char *text = nullptr;
    // The pointer leads into the BIO's own buffer, so it must not be freed here and is valid only
    // while pem lives.
    const long size = BIO_get_mem_data(pem.get(), &text);
    const QString reason = writeSecret(path, text, size);
    // Wipes the private key from memory whether or not the write succeeded, and before the BIO
    // releases the buffer.
    OPENSSL_cleanse(text, size_t(size));
    if (!reason.isEmpty())
        return reason;
    *publicKey = release::publicKeyText(raw);
    return {};
}

// The option objects are also what read() looks the values up with, so the option names are
// spelled only here.
SigningArguments::SigningArguments(bool takesSequence)
    : withSequence(takesSequence)
    , key(QStringLiteral("key"),
          QStringLiteral("Sign the release with the private key in <file> (from "
                         "\"velto-publish keygen\")."),
          QStringLiteral("file"))
    , gameId(QStringLiteral("game-id"),
             QStringLiteral("The game the release is signed for: game.cfg's global/game_id, "
                            "1 to 64 of a-z 0-9 . _ - (required with --key)."),
             QStringLiteral("id"))
    , sequence(QStringLiteral("sequence"),
               QStringLiteral("The release's sequence number, 0 or more; launchers refuse a "
                              "lower one than they have (required with --key)."),
               QStringLiteral("n"))
    , expires(QStringLiteral("expires"),
              QStringLiteral("Launchers refuse the release after <date> (UTC, YYYY-MM-DD; "
                             "default: never). Only with --key."),
              QStringLiteral("date"))
{
}

void SigningArguments::addTo(QCommandLineParser &parser) const
{
    parser.addOption(key);
    parser.addOption(gameId);
    if (withSequence)
        parser.addOption(sequence);
    parser.addOption(expires);
}

QString SigningArguments::read(const QCommandLineParser &parser, qint64 now,
                               SigningOptions *out) const
{
    // Filled locally and copied to *out at the very end, so a usage error leaves the caller's
    // options untouched.
    SigningOptions options;
    options.keyFile = parser.value(key);
    // Whether to sign depends on the option being present, not on its value: an empty --key is an
    // error instead of silently producing an unsigned release.
    const bool signing = parser.isSet(key);
    if (signing && options.keyFile.isEmpty())
        return QStringLiteral("--key names the private key file");
    if (parser.isSet(gameId)) {
        if (!signing)
            return QStringLiteral("--game-id only goes with --key");
        options.gameId = parser.value(gameId);
        if (const QString why = release::checkGameId(options.gameId); !why.isEmpty())
            return QStringLiteral("bad game id \"%1\": %2").arg(options.gameId, why);
    } else if (signing) {
        return QStringLiteral("a signed release names its game with --game-id, as game.cfg's "
                              "global/game_id gives it");
    }
    // withSequence is tested first because addTo() does not register --sequence without it, and
    // the parser warns when asked about an option it does not know.
    if (withSequence && parser.isSet(sequence)) {
        if (!signing)
            return QStringLiteral("--sequence only goes with --key");
        bool ok = false;
        const QString text = parser.value(sequence).trimmed();
        options.sequence = text.toLongLong(&ok);
        static const QRegularExpression digits(QStringLiteral("^\\+?[0-9]+$"));
        // toLongLong() fails both on overflow and on text that is no number; the pattern tells
        // them apart. "9223372036854775808" is all digits and gets the message with the maximum,
        // while "12x" falls through to the one below. "-5" converts, and is caught there by the
        // sign test.
        if (!ok && digits.match(text).hasMatch())
            return QStringLiteral("bad sequence \"%1\": at most %2, the last a release can have")
                .arg(parser.value(sequence))
                .arg(std::numeric_limits<qint64>::max());
        if (!ok || options.sequence < 0)
            return QStringLiteral("bad sequence \"%1\": a whole number, 0 or more")
                .arg(parser.value(sequence));
    } else if (withSequence && signing) {
        // Without withSequence this is no error: the sequence stays -1 until the command sets one
        // on the signer.
        return QStringLiteral("a signed release needs its --sequence number");
    }
    if (parser.isSet(expires)) {
        if (!signing)
            return QStringLiteral("--expires only goes with --key");
        if (const QString reason = parseExpiry(parser.value(expires), now, &options.expires);
            !reason.isEmpty())
            return reason;
    }
    *out = options;
    return {};
}

QString parseExpiry(const QString &text, qint64 now, qint64 *expires)
{
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    // The pattern insists on four, two and two digits; isValid() refuses days the calendar lacks,
    // such as 2027-02-30.
    if (!shape.match(text).hasMatch() || !date.isValid())
        return QStringLiteral("bad expiry date \"%1\": expected YYYY-MM-DD").arg(text);
    // The first second after the given day. "2027-01-31" becomes 2027-02-01 00:00 UTC, which is
    // 1801440000; with now at 1801439999 the date is still accepted, at 1801440000 it is refused.
    const qint64 end = QDateTime(date.addDays(1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    if (end <= now)
        return QStringLiteral("bad expiry date \"%1\": that day is over, launchers would refuse "
                              "the release at once")
            .arg(text);
    *expires = end;
    return {};
}

// Defined here so that the header gets by with a forward declaration of EVP_PKEY and needs no
// OpenSSL include.
void ReleaseSigner::KeyFree::operator()(EVP_PKEY *pkey) const
{
    EVP_PKEY_free(pkey);
}

ReleaseSigner::ReleaseSigner() = default;
ReleaseSigner::~ReleaseSigner() = default;

QString ReleaseSigner::load(const SigningOptions &signing, QString *warning)
{
    QFile file(signing.keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unable to read the key %1: %2")
            .arg(quoted(signing.keyFile), file.errorString());
    // The limit keeps a wrong path to a huge file from being read whole, and keeps the size within
    // the int that BIO_new_mem_buf takes.
    QByteArray pem = file.read(64 * 1024);
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EVP_PKEY *loaded =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // BIO_new_mem_buf reads from pem in place without copying, so the wipe has to wait until the
    // key has been parsed.
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    if (!loaded) {
        // The message below does not use OpenSSL's errors, so they are dropped here rather than
        // left for a later opensslError().
        ERR_clear_error();
        return QStringLiteral("%1 holds no private key (make one with \"velto-publish keygen\")")
            .arg(quoted(signing.keyFile));
    }
    // Ownership is taken before the type check, so the key is freed on that return path as well.
    key.reset(loaded);
    if (EVP_PKEY_get_id(loaded) != EVP_PKEY_ED25519)
        return QStringLiteral("%1 is not an Ed25519 key").arg(quoted(signing.keyFile));
    // Loose permissions only produce a warning and loading goes on. *warning is not written
    // otherwise, so the caller should pass it in empty.
    if (QFileInfo(signing.keyFile).permissions() &
        (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther))
        *warning = QStringLiteral("the key %1 can be read by others than its owner; whoever "
                                  "copies it can sign releases (chmod 600)")
                       .arg(quoted(signing.keyFile));
    options = signing;
    return {};
}

// Empty as long as no key has been loaded.
QString ReleaseSigner::publicKey() const
{
    return key ? release::publicKeyText(rawPublicKey(key.get())) : QString();
}

QString ReleaseSigner::sign(QByteArray *torrent) const
{
    if (!key || options.sequence < 0)
        return QStringLiteral("no key or sequence to sign with");
    // Repeated from read() because load() accepts any SigningOptions, including ones that were not
    // built from a command line.
    if (const QString why = release::checkGameId(options.gameId); !why.isEmpty())
        return QStringLiteral("bad game id \"%1\": %2").arg(options.gameId, why);
    lt::error_code ec;
    // The nodes point into *torrent instead of owning their data, so the buffer must stay
    // unchanged until the result replaces it at the end.
    const lt::bdecode_node root =
        lt::bdecode({torrent->constData(), static_cast<std::ptrdiff_t>(torrent->size())}, ec);
    if (ec || root.type() != lt::bdecode_node::dict_t || !root.dict_find_dict("info"))
        return QStringLiteral("unable to sign: not a torrent");
    // The exact encoded bytes of "info", not a decoded form: they are signed, put back and
    // compared below.
    const QByteArray info = spanBytes(root.dict_find_dict("info").data_section());

    const QByteArray gameId = options.gameId.toLatin1();
    const QByteArray message =
        release::releaseMessage(gameId, info, options.sequence, options.expires);
    QByteArray signature;
    if (!signMessage(key.get(), message, &signature))
        return QStringLiteral("unable to sign: ") + opensslError();
    // The update hints are optional. Their own signature covers the game id and "info" as well,
    // which ties them to this one release.
    const lt::bdecode_node deltaNode = root.dict_find(release::deltaKey);
    const QByteArray delta = deltaNode ? spanBytes(deltaNode.data_section()) : QByteArray();
    QByteArray deltaSignature;
    if (deltaNode &&
        !signMessage(key.get(), release::deltaMessage(gameId, info, delta), &deltaSignature))
        return QStringLiteral("unable to sign: ") + opensslError();

    std::vector<char> out;
    // libtorrent's entry and bencode calls can throw; callers expect a reason string instead.
    try {
        lt::entry signedRoot(root);
        // Re-encoding must not touch a byte of "info": the info-hashes are the
        // swarm's identity and what the signature covers.
        signedRoot["info"] = lt::entry::preformatted_type(info.begin(), info.end());
        lt::entry block(lt::entry::dictionary_t);
        block["expires"] = options.expires;
        block["game"] = gameId.toStdString();
        block["key"] = rawPublicKey(key.get()).toStdString();
        block["sequence"] = options.sequence;
        block["signature"] = signature.toStdString();
        // As with "info", the hints go back as the very bytes that were signed, since a different
        // encoding would break their signature.
        if (deltaNode) {
            block[release::deltaSignatureKey] = deltaSignature.toStdString();
            signedRoot[release::deltaKey] =
                lt::entry::preformatted_type(delta.begin(), delta.end());
        }
        // Assigning replaces a block from an earlier signing. That block was not part of the
        // signed messages, so signing again works.
        signedRoot[release::rootKey] = block;
        lt::bencode(std::back_inserter(out), signedRoot);
    } catch (const std::exception &e) {
        return QStringLiteral("unable to sign: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    const QByteArray result(out.data(), static_cast<qsizetype>(out.size()));

    // What launchers will do with it, before anyone gets it.
    release::SignedRelease check;
    // Checked against this signer's own key and game. The time is given as 0, so an expiry date
    // cannot make the check fail here.
    const release::Check verdict =
        release::checkRelease(result, {publicKey()}, options.gameId, -1, 0);
    if (!verdict.accepted() || !release::readSignedRelease(result, &check).accepted() ||
        check.info != info)
        return QStringLiteral("unable to sign: the signed torrent does not verify (%1)")
            .arg(verdict.reason);
    QByteArray deltaRead;
    // checkDelta() runs in any case, but its verdict counts only when the torrent had hints to
    // sign.
    if (const release::Check hints =
            release::checkDelta(result, {publicKey()}, options.gameId, &deltaRead);
        deltaNode && (!hints.accepted() || deltaRead != delta))
        return QStringLiteral("unable to sign: the signed torrent does not verify (%1)")
            .arg(hints.reason);
    *torrent = result;
    return {};
}

QString signedSequence(const QByteArray &torrent, qint64 *sequence, QString *gameId)
{
    release::SignedRelease fields;
    const release::Check read = release::readSignedRelease(torrent, &fields);
    switch (read.verdict) {
    case release::Verdict::Accepted:
        *sequence = fields.sequence;
        *gameId = QString::fromLatin1(fields.gameId);
        return {};
    // An unsigned torrent is a normal answer, not an error: -1 lets a caller tell it from a real
    // sequence, which starts at 0. On other verdicts the outputs stay as they were.
    case release::Verdict::NoSignature:
        *sequence = -1;
        gameId->clear();
        return {};
    default:
        return read.reason;
    }
}

QString describeSignature(const QByteArray &torrent, qint64 now)
{
    release::SignedRelease fields;
    const release::Check read = release::readSignedRelease(torrent, &fields);
    if (read.verdict == release::Verdict::NoSignature)
        return QStringLiteral("signature none");
    if (!read.accepted())
        return QStringLiteral("signature %1").arg(read.reason);
    const QString key = release::publicKeyText(fields.publicKey);
    const QString game = QString::fromLatin1(fields.gameId);
    // The key and game id come from the torrent itself, so "valid" means that the signature fits
    // the key it names and has not expired at now. Whether that is the publisher's key has to be
    // judged from the key printed in the line.
    const release::Check check = release::checkRelease(torrent, {key}, game, -1, now);
    const QString expiry =
        fields.expires == 0
            ? QStringLiteral("never")
            : QDateTime::fromSecsSinceEpoch(fields.expires, Qt::UTC).toString(Qt::ISODate);
    return QStringLiteral("signature %1 game %2 sequence %3 expires %4: %5")
        .arg(key, game)
        .arg(fields.sequence)
        .arg(expiry, check.accepted() ? QStringLiteral("valid") : check.reason);
}

} // namespace publish
