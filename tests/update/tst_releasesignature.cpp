// Signed releases from the publisher's tool to the launcher: torrents made and
// signed by velto-publish, answered as "UPDATE:" by a real HTTP server on
// 127.0.0.1, judged by the update client, by the check of the stored torrent
// and by the launch sequence of the window.
#include "app/launchercontext.h"
#include "support/httpfixture.h"
#include "support/modalanswerer.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/releasesignature.h"
#include "sync/torrentclient.h"
#include "tools/publishtool.h"
#include "update/releasegate.h"
#include "update/updateserver.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <iterator>
#include <memory>
#include <sys/stat.h>

using testsupport::HttpFixture;
using testsupport::readFileOrMarker;
using tooltest::runPublish;

namespace {

// Texts the update client sends, in the order update() expects them: the first two in both
// outcomes, then one of the last two. They are compared as whole strings, so a change of wording
// in the client must be repeated here.
const QString connecting = QStringLiteral("Connecting to update server");
const QString applying = QStringLiteral("Applying update to game BT-info");
const QString updated = QStringLiteral("BT-info updated");
const QString unverified = QStringLiteral("Update could not be verified");
// The game of every release here but those made for another one.
const QString gameId = QStringLiteral("signed-game");
// update() looks for this line among the warnings and launchSequence() counts it. Both compare the
// whole line, so it must match what the launcher logs to the letter.
const QString notVerifiedLine =
    QStringLiteral("release::admitStoredRelease(): releases are not verified, game.cfg names no "
                   "global/publisher_key");

// True only if the file opened and took the full length. Empty bytes count as success (0 == 0) and
// leave a file of length zero, which is what the "emptied" row needs. The file is closed, and so
// flushed, when the function returns.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The first argument of each recorded signal, in the order of emission. value(0) yields an invalid
// QVariant, and so an empty string, if a signal had no argument.
QStringList texts(const QSignalSpy &spy)
{
    QStringList result;
    for (const QList<QVariant> &args : spy)
        result.append(args.value(0).toString());
    return result;
}

// The node holds no copy of the data, it points into `bytes`. The buffer must therefore outlive
// the node and any data_section() taken from it.
lt::bdecode_node decode(const QByteArray &bytes)
{
    return lt::bdecode({bytes.constData(), static_cast<std::ptrdiff_t>(bytes.size())});
}

// An lt::entry dictionary is a sorted map, so keys come out in bencode order whatever order they
// were set in. Values of preformatted_type are written as they are.
QByteArray encode(const lt::entry &root)
{
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), root);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// The signature block of one torrent put into another, whose "info" stays
// byte for byte: what a server would send to pass a foreign torrent off.
QByteArray moveSignature(const QByteArray &from, const QByteArray &onto)
{
    // Both nodes borrow the callers' buffers, which live until the function returns.
    const lt::bdecode_node source = decode(from);
    const lt::bdecode_node target = decode(onto);
    lt::entry root(target);
    const auto info = target.dict_find_dict("info").data_section();
    // The raw bytes go back in place of the decoded tree. The signature is made over hashes of
    // exactly these bytes, so nothing may depend on whether re-encoding would reproduce them.
    root["info"] = lt::entry::preformatted_type(info.begin(), info.end());
    // The whole block moves: key, sequence, game and signature together. The rest of the root, the
    // update hints included, stays the target's own.
    root["velto release"] = lt::entry(source.dict_find("velto release"));
    return encode(root);
}

// The torrent signed the way of the first, never shipped, format: no game in
// the signed bytes nor in the block (or, with `game`, one added to the block
// afterwards).
QByteArray signFirstFormat(const QByteArray &torrent, const QString &keyFile,
                           const QByteArray &game)
{
    // Without a readable key file the result is empty. gameIdentity_data() checks for that before
    // it makes a row.
    QFile pem(keyFile);
    if (!pem.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = pem.readAll();
    // The BIO reads straight from `text` without copying it, so `text` has to live until
    // BIO_free(). The key parsed from it is independent and is released further down.
    BIO *bio = BIO_new_mem_buf(text.constData(), int(text.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const lt::bdecode_node root = decode(torrent);
    // The hashes below must cover "info" as it stands in the file, hence the raw section and not a
    // decoded and encoded copy.
    const auto section = root.dict_find_dict("info").data_section();
    const QByteArray info(section.data(), static_cast<qsizetype>(section.size()));
    // The text has 16 characters. The length of 17 takes in its terminating zero byte, which is
    // part of what is signed. With the two hashes (20 and 32 bytes) and the two numbers (8 each)
    // the message comes to 85 bytes.
    QByteArray message("velto-release-v1", 17);
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha1);
    message += QCryptographicHash::hash(info, QCryptographicHash::Sha256);
    // Sequence 5 as eight bytes, highest first. It and the zero expiry must say the same as
    // "sequence" and "expires" in the block below, or the signature would disagree with the block
    // for a reason the rows do not mean to test.
    const char sequence[8] = {0, 0, 0, 0, 0, 0, 0, 5};
    const char expires[8] = {};
    message += QByteArray(sequence, 8) + QByteArray(expires, 8);
    QByteArray signature(64, '\0');
    // In and out: the room in the buffer on the way in, the length written on the way out. An
    // Ed25519 signature has 64 bytes.
    size_t size = 64;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing. That is why no digest is named at the start and the message is
    // signed in one call, not fed in parts. The && chain stops at a null key or context before
    // either is used.
    const bool signedOk =
        key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) == 1;
    // The raw form of an Ed25519 public key, 32 bytes without any wrapping.
    QByteArray publicKey(32, '\0');
    size_t publicSize = 32;
    const bool havePublic =
        key && EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(publicKey.data()),
                                           &publicSize) == 1;
    // Both are freed before the result is looked at, so the failing path leaks nothing. Both calls
    // accept null.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!signedOk || !havePublic)
        return QByteArray();

    // The entry is a copy of the tree, so changing it leaves `torrent` as it was.
    lt::entry out(root);
    out["info"] = lt::entry::preformatted_type(section.begin(), section.end());
    lt::entry block(lt::entry::dictionary_t);
    block["expires"] = 0;
    // The game goes into the block but never into `message`, so the signature does not cover it.
    // The row "first-format-game-added" expects exactly that to be found out.
    if (!game.isEmpty())
        block["game"] = game.toStdString();
    // toStdString() of a QByteArray copies by length, so zero bytes inside the key or the
    // signature survive.
    block["key"] = publicKey.toStdString();
    block["sequence"] = 5;
    block["signature"] = signature.toStdString();
    out["velto release"] = block;
    return encode(out);
}

// The torrent with its root changed by `change`, "info" byte for byte.
template<typename Change>
QByteArray withRoot(const QByteArray &torrent, Change change)
{
    // `change` gets both the tree to edit and the decoded original, which stays readable while the
    // tree is edited.
    const lt::bdecode_node node = decode(torrent);
    lt::entry root(node);
    const auto info = node.dict_find_dict("info").data_section();
    root["info"] = lt::entry::preformatted_type(info.begin(), info.end());
    // Runs after "info" has been put back raw, so `change` must leave "info" alone if the torrent
    // is to keep its identity.
    change(root, node);
    return encode(root);
}

// One bit of the signature's 64 bytes, or of the piece hashes in "info".
QByteArray flipBit(const QByteArray &torrent, const QByteArray &marker, int into)
{
    // `marker` is a bencoded key such as "9:signature". Its value follows as length, colon, bytes:
    // "9:signature64:...". The first colon after the marker ends the length, so colon + 1 + into
    // is byte `into` of the value, counted from 0. The first occurrence of the marker is the one
    // that counts.
    QByteArray bytes = torrent;
    const int at = bytes.indexOf(marker);
    if (at < 0)
        return QByteArray();
    const int colon = bytes.indexOf(':', at + marker.size());
    // One bit is turned within a byte, so the length prefix still fits and the torrent still
    // parses. The refusal then comes from the signature and not from the parser.
    bytes[colon + 1 + into] = char(bytes.at(colon + 1 + into) ^ 0x04);
    return bytes;
}

// A stored torrent refused at the start: the reason as expected ("*" ends a
// prefix), one critical line naming it, the torrent and the accepted
// sequence (3) left as they were.
void verifyStoredRefused(const QString &said, const QString &reason,
                         const testsupport::LogCapture &log, const QByteArray &onDisk)
{
    // QVERIFY2 and QCOMPARE leave just this function when they fail. Both callers call it as their
    // last statement, so nothing runs on after a failure.
    if (reason.endsWith(QLatin1Char('*')))
        QVERIFY2(said.startsWith(reason.chopped(1)), qPrintable(said));
    else
        QCOMPARE(said, reason);
    // The whole list is compared, so a second critical line fails too. It is built from `said` and
    // not from `reason`, because `reason` may be a mere prefix.
    QCOMPARE(log.lines(QStringLiteral("critical")),
             QStringList{QStringLiteral("release::admitStoredRelease(): BT-info not verified "
                                        "\"%1\" \"%2\"")
                             .arg(said, getGameTorrentFile())});
    QCOMPARE(readFileOrMarker(getGameTorrentFile()), onDisk);
    // The callers write "3\n" before the check. The same bytes afterwards show that a refusal did
    // not move the record.
    QCOMPARE(readFileOrMarker(release::getReleaseSequenceFile(launcherContext())),
             QByteArray("3\n"));
}

} // namespace

// Qt Test calls initTestCase() once and a test's _data() function before its rows, then init(),
// the test and cleanup() for each row. Keys, payloads and releases are therefore made once and
// shared, while server, settings and data directory are new for each row. The _data() functions
// run without a server, as `http` is null outside init() and cleanup().
class TestReleaseSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keygenAndSigningOptions();
    void update_data();
    void update();
    void storedTorrentAltered_data();
    void storedTorrentAltered();
    void gameIdentity_data();
    void gameIdentity();
    void launchSequence_data();
    void launchSequence();
    void updateHints_data();
    void updateHints();

private:
    QString path(const QString &relative) const { return sandbox.filePath(relative); }
    // A torrent of game version `version` made by the tool; `extra` are its
    // signing options.
    QByteArray publish(const QString &version, const QStringList &extra);
    // Version 1 signed with key A, the release a player already has. Made on first use and kept
    // per sequence, so repeated calls give the same bytes, which the tests compare with what is on
    // disk.
    QByteArray oldRelease(qint64 sequence);
    QString keyFile(char name) const
    {
        return path(QStringLiteral("key-%1.pem").arg(QLatin1Char(name)));
    }
    // Needs the running server, since the channel URL comes from `http`. It can be called from the
    // tests but not from their _data() functions.
    QByteArray gameCfg(const QStringList &keys, bool playOnError,
                       const QString &game = gameId) const;

    QTemporaryDir sandbox;
    // Key name to the line keygen printed, in the form game.cfg takes: "ed25519:" and 64 hex
    // digits.
    QHash<char, QString> publicKeys;
    QHash<qint64, QByteArray> oldReleases;
    QByteArray newRelease; // version 2, key A, sequence 5
    std::unique_ptr<HttpFixture> http;
    // Numbers the output files of publish(), so that no call finds the torrent of an earlier one
    // at its path.
    int made = 0;
};

void TestReleaseSignature::initTestCase()
{
    // If the variable is unset the path is empty and the check fails here, which ends the run at
    // once. Otherwise each test would fail later with a less telling message.
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    testsupport::isolateUserEnvironment(QStringLiteral("Signed Game"));
    QVERIFY(sandbox.isValid());
    // Two payloads for the tool to make torrents of. Both "game" files get the same size, 3000 + 2
    // = 3002 bytes. The trees differ by the name of the larger file, data/v1 or data/v2, so their
    // "info" differs as well.
    for (const QString &version : {QStringLiteral("v1"), QStringLiteral("v2")}) {
        QVERIFY(testsupport::makePayload(path(version + QStringLiteral("/linux")),
                                         {{QStringLiteral("game"), 3000 + version.size()},
                                          {QStringLiteral("data/") + version, 70000}}));
    }
    // A signs this game's releases and is the key most rows configure. B is never configured and
    // stands for an unknown signer. C is the second of two configured keys.
    for (const char name : {'A', 'B', 'C'}) {
        const tooltest::ToolRun run =
            runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), keyFile(name)});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        publicKeys.insert(name, QString::fromLatin1(run.out.trimmed()));
    }
    // Needs the payloads and key A from above. publish() adds the game id itself.
    newRelease = publish(QStringLiteral("v2"), {QStringLiteral("--key"), keyFile('A'),
                                                QStringLiteral("--sequence"), QStringLiteral("5")});
    QVERIFY(!newRelease.isEmpty());
}

void TestReleaseSignature::init()
{
    // Runs before each row. update() compares the full listing of the launcher's data directory,
    // and the row "signed-first-release" needs a start without a record, so nothing of an earlier
    // row may remain.
    QSettings().clear();
    QDir(path(QStringLiteral("data"))).removeRecursively();
    // A new server also starts with no recorded requests, which lets update() insist on exactly
    // one.
    http = std::make_unique<HttpFixture>();
    QVERIFY(http->listen());
}

void TestReleaseSignature::cleanup()
{
    http.reset();
}

QByteArray TestReleaseSignature::publish(const QString &version, const QStringList &extra)
{
    const QString out = path(QStringLiteral("made-%1.torrent").arg(++made));
    QStringList options = extra;
    // The tool refuses --key without --game-id and --game-id without --key. The id is therefore
    // added just to signing calls that do not bring their own, and unsigned torrents are made
    // without it.
    if (options.contains(QStringLiteral("--key")) && !options.contains(QStringLiteral("--game-id")))
        options << QStringLiteral("--game-id") << gameId;
    const tooltest::ToolRun run = runPublish(
        QStringList{QStringLiteral("torrent"), path(version), QStringLiteral("-o"), out} + options);
    // Failure gives an empty array and a warning with the tool's own message. Callers test for
    // empty, since a QVERIFY here could not stop them.
    if (run.exitCode != 0) {
        qWarning() << "velto-publish torrent failed:" << run.err;
        return QByteArray();
    }
    return readFileOrMarker(out);
}

QByteArray TestReleaseSignature::oldRelease(qint64 sequence)
{
    // The sequence is the cache key. update() asks for the number it puts in the record, such as 7
    // for "lower-sequence", so that torrent and record agree before the update.
    if (!oldReleases.contains(sequence))
        oldReleases.insert(sequence,
                           publish(QStringLiteral("v1"),
                                   {QStringLiteral("--key"), keyFile('A'),
                                    QStringLiteral("--sequence"), QString::number(sequence)}));
    return oldReleases.value(sequence);
}

QByteArray TestReleaseSignature::gameCfg(const QStringList &keys, bool playOnError,
                                         const QString &game) const
{
    // Everything goes into the one group [global]. The channel leads to the server of the current
    // row.
    QByteArray cfg = "[global]\nname=Signed Game\nexecutable=linux/game\nchannel=" +
                     http->url(QStringLiteral("/channel/")).toUtf8() + "\n";
    // An empty `game` leaves the line out altogether, which the row "no-game-id-configured" relies
    // on.
    if (!game.isEmpty())
        cfg += "game_id=" + game.toUtf8() + "\n";
    if (playOnError)
        cfg += "play_on_error=true\n";
    // Several keys share one line, separated by ", ". With none there is no publisher_key at all,
    // the setting in which releases are not verified.
    if (!keys.isEmpty())
        cfg += "publisher_key=" + keys.join(QStringLiteral(", ")).toLatin1() + "\n";
    return cfg;
}

void TestReleaseSignature::keygenAndSigningOptions()
{
    // The private key is the owner's alone, and never replaced.
    struct stat status
    {
    };
    QCOMPARE(::stat(QFile::encodeName(keyFile('A')).constData(), &status), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so none of those
    // may be set either.
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    const QByteArray before = readFileOrMarker(keyFile('A'));
    // The same path as in initTestCase(), where the file exists by now. The tool must fail with
    // status 1, print no key and leave the file's bytes alone.
    const tooltest::ToolRun again =
        runPublish({QStringLiteral("keygen"), QStringLiteral("-o"), keyFile('A')});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains("exists already"), again.err.constData());
    QVERIFY(again.out.isEmpty());
    QCOMPARE(readFileOrMarker(keyFile('A')), before);
    // The only line on standard output is what game.cfg takes.
    QVERIFY(QRegularExpression(QStringLiteral("^ed25519:[0-9a-f]{64}$"))
                .match(publicKeys.value('A'))
                .hasMatch());
    QVERIFY(publicKeys.value('A') != publicKeys.value('B'));

    // Signing leaves "info", and so the swarm, as it was.
    const QByteArray plain = publish(QStringLiteral("v2"), {});
    // Takes the raw bytes of "info" and not a decoded copy, because the info-hash that identifies
    // the swarm is computed over them.
    const auto info = [](const QByteArray &torrent) {
        const auto section = decode(torrent).dict_find_dict("info").data_section();
        return QByteArray(section.data(), static_cast<qsizetype>(section.size()));
    };
    QVERIFY(!plain.isEmpty());
    QCOMPARE(info(newRelease), info(plain));
    // Guards the comparison above: if signing had added nothing, equal "info" would prove nothing.
    QVERIFY(newRelease != plain);

    // Options refused before any work is done, with what is wrong.
    struct Refusal
    {
        QStringList options;
        // The tool's exit status: 2 where the options themselves are wrong, 1 where they are fine
        // but the file given as key holds none.
        int status;
        QByteArray says;
    };
    // Limits are tested one step beyond: 65 characters against 64 allowed, and
    // 9223372036854775808, which is 2^63 and one more than a signed 64-bit number holds.
    const QList<Refusal> refusals = {
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"), gameId},
         2,
         "needs its --sequence"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--sequence"), QStringLiteral("1")},
         2,
         "names its game with --game-id"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--sequence"), QStringLiteral("1"),
          QStringLiteral("--game-id"), QStringLiteral("Signed Game")},
         2,
         "bad game id \"Signed Game\": only a-z"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--sequence"), QStringLiteral("1"),
          QStringLiteral("--game-id"), QString(65, QLatin1Char('g'))},
         2,
         "longer than 64 characters"},
        {{QStringLiteral("--game-id"), gameId}, 2, "--game-id only goes with --key"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"), gameId,
          QStringLiteral("--sequence"), QStringLiteral("9223372036854775808")},
         2,
         "at most 9223372036854775807"},
        {{QStringLiteral("--sequence"), QStringLiteral("3")}, 2, "only goes with --key"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"), gameId,
          QStringLiteral("--sequence"), QStringLiteral("-1")},
         2,
         "bad sequence"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"), gameId,
          QStringLiteral("--sequence"), QStringLiteral("1"), QStringLiteral("--expires"),
          QStringLiteral("2020-01-01")},
         2,
         "that day is over"},
        {{QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"), gameId,
          QStringLiteral("--sequence"), QStringLiteral("1"), QStringLiteral("--expires"),
          QStringLiteral("31.01.2099")},
         2,
         "expected YYYY-MM-DD"},
        {{QStringLiteral("--key"), path(QStringLiteral("v1/linux/game")),
          QStringLiteral("--game-id"), gameId, QStringLiteral("--sequence"), QStringLiteral("1")},
         1,
         "holds no private key"},
    };
    const QString out = path(QStringLiteral("refused.torrent"));
    for (const Refusal &refusal : refusals) {
        // Calls runPublish() directly, as publish() would add the missing --game-id and so hide
        // one of the refusals.
        const tooltest::ToolRun run =
            runPublish(QStringList{QStringLiteral("torrent"), path(QStringLiteral("v2")),
                                   QStringLiteral("-o"), out} +
                       refusal.options);
        QCOMPARE(run.exitCode, refusal.status);
        QVERIFY2(run.err.contains(refusal.says), run.err.constData());
        // The rows share one output path, so a file left by any refused call shows up at once.
        QVERIFY(!QFile::exists(out));
    }
}

void TestReleaseSignature::update_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("keys"); // the names of the configured keys
    QTest::addColumn<qint64>("stored");    // the highest sequence accepted before; -1: none
    QTest::addColumn<QString>("reason");   // empty: accepted; "*" ends a prefix
    QTest::addColumn<qint64>("recorded");  // the record once the start has checked the torrent

    const QByteArray unsigned2 = publish(QStringLiteral("v2"), {});
    const QByteArray otherKey =
        publish(QStringLiteral("v2"), {QStringLiteral("--key"), keyFile('B'),
                                       QStringLiteral("--sequence"), QStringLiteral("5")});
    // Signed with C, which "two-keys-second-used" configures after A: a match with any of the
    // configured keys has to do, not just with the first.
    const QByteArray secondKey =
        publish(QStringLiteral("v2"), {QStringLiteral("--key"), keyFile('C'),
                                       QStringLiteral("--sequence"), QStringLiteral("5")});
    // Signed in 2020, valid through 1 June 2020: the tool refuses a date that
    // is past, so it runs on a clock set back.
    QProcess faked;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the monotonic clock real, so that just the calendar time the tool sees is set back.
    env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    // The clock comes in through LD_PRELOAD, which a sanitizer build's runtime
    // would refuse to follow; the tool's own code is checked unchanged.
    QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Options already set are kept and the new one is added after a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0"));
    faked.setProcessEnvironment(env);
    const QString expiredPath = path(QStringLiteral("expired.torrent"));
    // Sequence 6 is above the 3 in the record, so the expiry is all that is left to refuse the
    // release for.
    faked.start(QStringLiteral("faketime"),
                {QStringLiteral("2020-01-01 00:00:00"), qEnvironmentVariable("VELTO_PUBLISH"),
                 QStringLiteral("torrent"), path(QStringLiteral("v2")), QStringLiteral("-o"),
                 expiredPath, QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"),
                 gameId, QStringLiteral("--sequence"), QStringLiteral("6"),
                 QStringLiteral("--expires"), QStringLiteral("2020-06-01")});
    // Also false if the process never started, as when faketime is not installed. The exit code is
    // read only after the process has ended.
    QVERIFY2(faked.waitForFinished(60000) && faked.exitCode() == 0,
             "faketime velto-publish torrent failed (is faketime installed?)");
    const QByteArray expired = readFileOrMarker(expiredPath);

    // Game B's release, signed with the key that also signs this game's.
    const QByteArray otherGame =
        publish(QStringLiteral("v2"),
                {QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"),
                 QStringLiteral("other-game"), QStringLiteral("--sequence"), QStringLiteral("9")});
    // The valid signature of version 2 on the torrent of version 1. Block and torrent are each
    // intact, they just do not belong together.
    const QByteArray moved = moveSignature(newRelease, publish(QStringLiteral("v1"), {}));
    // Byte 20 of the 64 signature bytes; the rest of the release is untouched.
    const QByteArray flipped = flipBit(newRelease, "9:signature", 20);
    // Stops here if a torrent could not be made. An empty body would otherwise be refused as well
    // and make a row fail for a misleading reason.
    QVERIFY(!unsigned2.isEmpty() && !otherKey.isEmpty() && !secondKey.isEmpty() &&
            !otherGame.isEmpty() && !expired.isEmpty() && !flipped.isEmpty() &&
            moved.contains("velto release"));
    const QStringList a{QStringLiteral("A")};

    // Sequence 5 over a recorded 3: accepted, and the next start raises the record to 5.
    QTest::newRow("signed-accepted") << newRelease << a << qint64(3) << "" << qint64(5);
    QTest::newRow("signed-first-release") << newRelease << a << qint64(-1) << "" << qint64(5);
    QTest::newRow("signature-moved-to-another-torrent")
        << moved << a << qint64(3) << "bad signature" << qint64(3);
    QTest::newRow("signature-bit-flipped")
        << flipped << a << qint64(3) << "bad signature" << qint64(3);
    // Its sequence 9 is above the record and its key is the configured one, so the game is the one
    // thing wrong with it.
    QTest::newRow("another-game-same-key")
        << otherGame << a << qint64(3) << "bad signature: a release of another game (other-game)"
        << qint64(3);
    QTest::newRow("signed-with-another-key")
        << otherKey << a << qint64(3) << "unknown key" << qint64(3);
    // The release offered carries 5 while 7 was accepted before, so the record stays at 7.
    QTest::newRow("lower-sequence")
        << newRelease << a << qint64(7) << "rollback from 7 to 5" << qint64(7);
    // The number already accepted is not a rollback. Just a lower one is refused.
    QTest::newRow("same-sequence-republished") << newRelease << a << qint64(5) << "" << qint64(5);
    // --expires 2020-06-01 includes that day, so the release ends with the first second of the
    // next one, in UTC.
    QTest::newRow("expired") << expired << a << qint64(3) << "expired at 2020-06-02T00:00:00Z"
                             << qint64(3);
    QTest::newRow("no-signature-with-key")
        << unsigned2 << a << qint64(3) << "no signature" << qint64(3);
    // Without keys nothing is verified and nothing is recorded, so the sequence stays -1, the
    // value for no record.
    QTest::newRow("no-key-configured")
        << unsigned2 << QStringList() << qint64(-1) << "" << qint64(-1);
    QTest::newRow("two-keys-second-used")
        << secondKey << QStringList{QStringLiteral("A"), QStringLiteral("C")} << qint64(3) << ""
        << qint64(5);
}

void TestReleaseSignature::update()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, keys);
    QFETCH(qint64, stored);
    QFETCH(QString, reason);
    QFETCH(qint64, recorded);

    QStringList configured;
    for (const QString &name : keys)
        configured << publicKeys.value(name.at(0).toLatin1());
    // Comes before the first use of getGameTorrentFile() and launcherContext(), whose paths depend
    // on it.
    testsupport::setUpPaths(sandbox.path(), gameCfg(configured, false));
    // What the player has: the release the record names (sequence 3 when
    // there is no record yet).
    const QByteArray old = oldRelease(stored >= 0 ? stored : 3);
    QVERIFY(writeFile(getGameTorrentFile(), old));
    if (stored >= 0)
        QVERIFY(writeFile(release::getReleaseSequenceFile(launcherContext()),
                          QByteArray::number(stored) + "\n"));
    // Taken after the optional write and before the update, to show later that a refused update
    // leaves the record alone.
    const QByteArray record = readFileOrMarker(release::getReleaseSequenceFile(launcherContext()));
    http->setReply(HttpFixture::reply(200, "UPDATE:" + body));

    // Log and spies are in place before checkUpdates(), so that the first message and any early
    // log line are caught.
    testsupport::LogCapture log;
    UpdateServer client(launcherContext());
    QSignalSpy messages(&client, &UpdateServer::message);
    QSignalSpy successes(&client, &UpdateServer::success);
    QSignalSpy errors(&client, &UpdateServer::error);
    client.checkUpdates();
    // The sum reaches 1 whichever way the update ends. The outcome itself is checked below, where
    // a wrong one shows with its messages.
    QTRY_COMPARE_WITH_TIMEOUT(successes.size() + errors.size(), 1, 10000);
    QCOMPARE(http->requests().size(), 1);

    const QStringList critical = log.lines(QStringLiteral("critical"));
    if (reason.isEmpty()) {
        QCOMPARE(texts(messages), QStringList({connecting, applying, updated}));
        QCOMPARE(successes.size(), 1);
        QCOMPARE(critical, QStringList());
        // The torrent is stored as it was sent, without "UPDATE:" and byte for byte.
        QCOMPARE(readFileOrMarker(getGameTorrentFile()), body);
    } else {
        QCOMPARE(texts(messages), QStringList({connecting, applying, unverified}));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(critical, QStringList{QStringLiteral("UpdateServer::applyUpdate(): update "
                                                      "not verified \"%1\"")
                                           .arg(reason)});
        QCOMPARE(readFileOrMarker(getGameTorrentFile()), old);
        QCOMPARE(readFileOrMarker(release::getReleaseSequenceFile(launcherContext())), record);
    }
    // The names are added in alphabetical order because the listing below is sorted by name and
    // compared as a list.
    QStringList files{QStringLiteral("game.torrent")};
    // The torrent it replaced stays until the data has been searched for
    // what moved.
    if (reason.isEmpty())
        files.append(QStringLiteral("game.torrent.previous"));
    // The file is there if the test wrote it or if the start below records an accepted sequence.
    // With neither, as in "no-key-configured", it must not appear.
    if (stored >= 0 || recorded >= 0)
        files.append(QStringLiteral("release_sequence"));
    // The start that follows (after the error path, with the old torrent)
    // checks what is on disk and records what it accepted.
    log.clear();
    // This call has to come before the record is read, as it is what writes the record. After a
    // refused update it judges the old torrent, whose sequence equals the stored one, so
    // `recorded` is `stored` in those rows.
    QCOMPARE(release::admitStoredRelease(launcherContext()), QString());
    QCOMPARE(release::highestAcceptedSequence(launcherContext()), recorded);
    QCOMPARE(log.lines(QStringLiteral("critical")), QStringList());
    // Equality in both directions: the warning must appear without keys and must be absent with
    // them.
    QCOMPARE(log.lines(QStringLiteral("warning")).contains(notVerifiedLine), keys.isEmpty());
    // Hidden files are listed too, so a leftover temporary file of either kind fails the test.
    QCOMPARE(QDir(paths().launcher_data_path).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             files);
}

void TestReleaseSignature::storedTorrentAltered_data()
{
    QTest::addColumn<QByteArray>("onDisk");
    QTest::addColumn<QString>("reason");

    const QByteArray good = oldRelease(3);
    // Byte 7 lies within the first 20-byte hash of "pieces". The torrent still parses but its
    // "info" no longer matches the signature.
    QTest::newRow("piece-hash-changed") << flipBit(good, "6:pieces", 7) << "bad signature";
    QTest::newRow("signature-changed") << flipBit(good, "9:signature", 0) << "bad signature";
    // i3e and i9e have the same length, so the torrent stays well formed and just claims a higher
    // number than was signed.
    QTest::newRow("sequence-raised")
        << QByteArray(good).replace("8:sequencei3e", "8:sequencei9e") << "bad signature";
    QTest::newRow("signature-removed") << publish(QStringLiteral("v1"), {}) << "no signature";
    // The "*" leaves the parser's own explanation open, so the row does not depend on its wording.
    QTest::newRow("cut-short") << good.left(good.size() / 2) << "not a torrent: *";
    QTest::newRow("emptied") << QByteArray("") << "not a torrent: *";
}

void TestReleaseSignature::storedTorrentAltered()
{
    QFETCH(QByteArray, onDisk);
    QFETCH(QString, reason);

    // Catches an alteration that did nothing, such as a replace() whose text no longer occurs in
    // the torrent.
    QVERIFY(onDisk != oldRelease(3));
    testsupport::setUpPaths(sandbox.path(), gameCfg({publicKeys.value('A')}, false));
    QVERIFY(writeFile(getGameTorrentFile(), onDisk));
    // The record equals the sequence the release was signed with, so the number gives no ground
    // for refusal.
    QVERIFY(writeFile(release::getReleaseSequenceFile(launcherContext()), "3\n"));

    testsupport::LogCapture log;
    const QString said = release::admitStoredRelease(launcherContext());
    verifyStoredRefused(said, reason, log, onDisk);
}

void TestReleaseSignature::gameIdentity_data()
{
    QTest::addColumn<QByteArray>("onDisk");
    QTest::addColumn<QString>("configured"); // game.cfg's global/game_id; empty: none
    QTest::addColumn<QString>("reason");     // empty: accepted; "*" ends a prefix

    const QByteArray otherGame =
        publish(QStringLiteral("v2"),
                {QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"),
                 QStringLiteral("other-game"), QStringLiteral("--sequence"), QStringLiteral("5")});
    // Both first-format torrents are built on this one. They thus carry the content of newRelease
    // and differ from it by their block.
    const QByteArray plain = publish(QStringLiteral("v2"), {});
    const QByteArray firstFormat = signFirstFormat(plain, keyFile('A'), QByteArray());
    const QByteArray firstFormatNamed = signFirstFormat(plain, keyFile('A'), gameId.toLatin1());
    QVERIFY(!otherGame.isEmpty() && !firstFormat.isEmpty() && !firstFormatNamed.isEmpty());
    // The rows below replace these bencoded texts. If the tool wrote the block differently,
    // replace() would change nothing, so their presence is checked first.
    QVERIFY(newRelease.contains("4:game11:signed-game") &&
            otherGame.contains("4:game10:other-game"));

    QTest::newRow("this-game") << newRelease << gameId << "";
    QTest::newRow("another-game") << otherGame << gameId
                                  << "bad signature: a release of another game (other-game)";
    // The length prefix changes along with the name, 10 to 11, to keep the block readable. What
    // remains wrong is that the signature was made for the other name.
    QTest::newRow("another-game-relabelled")
        << QByteArray(otherGame).replace("4:game10:other-game", "4:game11:signed-game") << gameId
        << "bad signature";
    // Same length, last letter changed from e to f. A different name would also be a foreign game,
    // yet the plain "bad signature" is expected: the name is not reported unless the signature
    // holds.
    QTest::newRow("game-changed-after-signing")
        << QByteArray(newRelease).replace("4:game11:signed-game", "4:game11:signed-gamf") << gameId
        << "bad signature";
    QTest::newRow("first-format") << firstFormat << gameId << "bad signature: it names no game";
    QTest::newRow("first-format-game-added") << firstFormatNamed << gameId << "bad signature";
    // A null QString makes gameCfg() leave the line out. The release is good; the configuration is
    // what is refused.
    QTest::newRow("no-game-id-configured")
        << newRelease << QString() << "game.cfg names publisher keys but no global/game_id";
    QTest::newRow("game-id-malformed")
        << newRelease << QStringLiteral("Signed Game")
        << "game.cfg's global/game_id 'Signed Game' is not a game id: only a-z*";
}

void TestReleaseSignature::gameIdentity()
{
    QFETCH(QByteArray, onDisk);
    QFETCH(QString, configured);
    QFETCH(QString, reason);

    testsupport::setUpPaths(sandbox.path(), gameCfg({publicKeys.value('A')}, false, configured));
    QVERIFY(writeFile(getGameTorrentFile(), onDisk));
    QVERIFY(writeFile(release::getReleaseSequenceFile(launcherContext()), "3\n"));

    testsupport::LogCapture log;
    const QString said = release::admitStoredRelease(launcherContext());
    if (reason.isEmpty()) {
        QCOMPARE(said, QString());
        // The record was 3 before, so 5 shows that the check accepted the release and also wrote
        // it down.
        QCOMPARE(release::highestAcceptedSequence(launcherContext()), qint64(5));
        QCOMPARE(log.lines(QStringLiteral("critical")), QStringList());
        return;
    }
    verifyStoredRefused(said, reason, log, onDisk);
}

void TestReleaseSignature::launchSequence_data()
{
    QTest::addColumn<QByteArray>("onDisk");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<bool>("playOnError");
    QTest::addColumn<QStringList>("boxes"); // titles, in order
    QTest::addColumn<bool>("syncs");

    const QByteArray good = oldRelease(3);
    // Signed with B, which is not configured, so each update made of it is refused.
    const QByteArray foreign =
        publish(QStringLiteral("v2"), {QStringLiteral("--key"), keyFile('B'),
                                       QStringLiteral("--sequence"), QStringLiteral("5")});
    const QString checkTitle = QStringLiteral("Unable to check update server");
    const QString verifyTitle = QStringLiteral("Unable to verify game update");

    // The server has nothing new, yet the start must still stop: the torrent on disk is judged on
    // its own, whatever the server says.
    QTest::newRow("altered-on-disk-server-fresh")
        << flipBit(good, "6:pieces", 7) << QByteArray("FRESH") << true << false
        << QStringList{verifyTitle} << false;
    // play_on_error lets the launch go on after the box, with the old torrent. The next row is the
    // same without it and ends at the box.
    QTest::newRow("refused-update-play-on-error")
        << good << "UPDATE:" + foreign << true << true << QStringList{checkTitle} << true;
    QTest::newRow("refused-update-stops")
        << good << "UPDATE:" + foreign << true << false << QStringList{checkTitle} << false;
    QTest::newRow("accepted-update")
        << good << "UPDATE:" + newRelease << true << false << QStringList() << true;
    QTest::newRow("no-key-unsigned") << publish(QStringLiteral("v1"), {}) << QByteArray("FRESH")
                                     << false << false << QStringList() << true;
}

void TestReleaseSignature::launchSequence()
{
    VELTO_REQUIRE_NETNS();
    QFETCH(QByteArray, onDisk);
    QFETCH(QByteArray, reply);
    QFETCH(bool, withKey);
    QFETCH(bool, playOnError);
    QFETCH(QStringList, boxes);
    QFETCH(bool, syncs);

    testsupport::setUpPaths(
        sandbox.path(),
        gameCfg(withKey ? QStringList{publicKeys.value('A')} : QStringList(), playOnError));
    QVERIFY(writeFile(getGameTorrentFile(), onDisk));
    http->setReply(HttpFixture::reply(200, reply));
    // Stands ready before the window exists, so that the first box is already answered and its
    // title noted.
    testsupport::ModalAnswerer answerer;
    testsupport::LogCapture log;

    auto window = std::make_unique<MainWindow>(launcherContext(), qApp, nullptr);
    // Connected before show(), so no message of the launch sequence is missed. Whether the torrent
    // was opened is judged from these messages alone.
    QSignalSpy syncTexts(window->findChild<TorrentClient *>(), &TorrentClient::message);
    window->show();
    if (syncs) {
        QTRY_VERIFY_WITH_TIMEOUT(texts(syncTexts).contains(QStringLiteral("Syncing game files")),
                                 20000);
    } else {
        // With no sync to wait for, the expected number of boxes marks the end of the sequence.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.titles().size(), boxes.size(), 20000);
        // The sequence stopped: nothing opens the torrent later.
        QTest::qWait(500);
        QCOMPARE(texts(syncTexts), QStringList());
    }
    // Also checked after a sync began, so a box in "accepted-update" fails, as does a missing one
    // in "refused-update-play-on-error".
    QCOMPARE(answerer.titles(), boxes);
    if (boxes.contains(QStringLiteral("Unable to verify game update")))
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("reportLabel"))->text(),
                 QStringLiteral("Game update could not be verified"));
    // An update that brought no box was accepted and its torrent is on disk; in the other cases
    // the old one stays. sizeof "UPDATE:" is 8 with the terminating zero, so mid(7) drops exactly
    // the prefix.
    const QByteArray expected = reply.startsWith("UPDATE:") && boxes.isEmpty()
                                    ? reply.mid(int(sizeof "UPDATE:") - 1)
                                    : onDisk;
    QCOMPARE(readFileOrMarker(getGameTorrentFile()), expected);
    // A count and not a mere search: without a key the line must appear once per launch, not once
    // per check.
    QCOMPARE(log.lines(QStringLiteral("warning")).count(notVerifiedLine), withKey ? 0 : 1);
    // The window goes first, while the answerer and the log capture are still there for whatever
    // its destruction sets off.
    window.reset();
}

void TestReleaseSignature::updateHints_data()
{
    QTest::addColumn<QByteArray>("torrent");
    QTest::addColumn<QString>("key");     // the configured key's name
    QTest::addColumn<QString>("hints");   // checkDelta's reason; empty: the hints may be used
    QTest::addColumn<QString>("release"); // checkRelease's reason, as every launcher sees it

    const QByteArray unsigned2 = publish(QStringLiteral("v2"), {});
    const QByteArray otherKey =
        publish(QStringLiteral("v2"), {QStringLiteral("--key"), keyFile('B'),
                                       QStringLiteral("--sequence"), QStringLiteral("5")});
    const QByteArray otherGame =
        publish(QStringLiteral("v2"),
                {QStringLiteral("--key"), keyFile('A'), QStringLiteral("--game-id"),
                 QStringLiteral("other-game"), QStringLiteral("--sequence"), QStringLiteral("9")});
    const QByteArray unsignedHints =
        withRoot(newRelease, [](lt::entry &root, const lt::bdecode_node &) {
            // Removes the signature over the hints and leaves the hints and the release's own
            // signature in place.
            root["velto release"].dict().erase("delta");
        });
    // The hints of the release before, under this release's signatures.
    const QByteArray olderHints =
        withRoot(newRelease, [older = oldRelease(3)](lt::entry &root, const lt::bdecode_node &) {
            // decode() points into the captured copy of the older torrent. The entry copies the
            // hints out before the temporary root node is gone at the end of the statement.
            root["velto delta"] = lt::entry(decode(older).dict_find("velto delta"));
        });
    QVERIFY(!unsigned2.isEmpty() && !otherKey.isEmpty() && !otherGame.isEmpty());
    // The flips below aim at these keys: the hints themselves and a 64-byte signature "delta" in
    // the release block. "5:delta" does not match inside "11:velto delta", where a space stands
    // before "delta".
    QVERIFY(newRelease.contains("11:velto delta") && newRelease.contains("5:delta64:"));
    QVERIFY(olderHints != newRelease && unsignedHints != newRelease);
    const QString a = QStringLiteral("A");
    const QString bad = QStringLiteral("update hints: bad signature");

    QTest::newRow("signed") << newRelease << a << ""
                            << "";
    QTest::newRow("hints-not-signed") << unsignedHints << a << "update hints not signed"
                                      << "";
    // Damage to the hints or to their signature costs the hints alone: the last column stays
    // empty, as the release itself still holds.
    QTest::newRow("hints-bit-flipped") << flipBit(newRelease, "4:sums", 9) << a << bad << "";
    QTest::newRow("signature-bit-flipped") << flipBit(newRelease, "5:delta", 30) << a << bad << "";
    QTest::newRow("hints-of-another-release") << olderHints << a << bad << "";
    QTest::newRow("release-not-signed")
        << unsigned2 << a << "update hints not signed: the release's no signature"
        << "no signature";
    // The two checks word the same finding differently, hence two columns of reasons.
    QTest::newRow("another-game") << otherGame << a
                                  << "update hints signed for another game (other-game)"
                                  << "bad signature: a release of another game (other-game)";
    QTest::newRow("unknown-key") << otherKey << a << "update hints signed by an unknown key"
                                 << "unknown key";
}

void TestReleaseSignature::updateHints()
{
    QFETCH(QByteArray, torrent);
    QFETCH(QString, key);
    QFETCH(QString, hints);
    QFETCH(QString, release);

    const QStringList keys{publicKeys.value(key.at(0).toLatin1())};
    QByteArray delta;
    // The local string `release` does not hide the namespace here: a name before :: is looked up
    // among namespaces and types only.
    const release::Check check = release::checkDelta(torrent, keys, gameId, &delta);
    QCOMPARE(check.reason, hints);
    QCOMPARE(check.accepted(), hints.isEmpty());
    // Bencoded, this is a dictionary whose first key is "reuse", with a dictionary that begins
    // with "sums" inside. The check runs for refused rows too: the hints are handed out whatever
    // the verdict, so callers must go by the reason.
    QVERIFY(delta.startsWith("d5:reused4:sums"));
    // The hints are outside what the release's own signature covers: a
    // launcher that knows nothing of them judges the release as before.
    QCOMPARE(
        release::checkRelease(torrent, keys, gameId, -1, QDateTime::currentSecsSinceEpoch()).reason,
        release);

    // The launcher's gate: hints that do not hold are not used, and without
    // configured keys (releases not verified) the hints are used as they are.
    testsupport::setUpPaths(sandbox.path(), gameCfg(keys, false));
    QByteArray admitted;
    QCOMPARE(release::admitDelta(launcherContext(), torrent, &admitted), hints);
    // The gate returns the same bytes as checkDelta(), again even when it gives a reason not to
    // use them.
    QCOMPARE(admitted, delta);
    // The same torrent is judged again under a configuration without keys. Hints that were refused
    // a moment ago now give no reason.
    testsupport::setUpPaths(sandbox.path(), gameCfg({}, false));
    QCOMPARE(release::admitDelta(launcherContext(), torrent, &admitted), QString());
}

// With Qt Widgets in use this creates the QApplication that launchSequence() passes on as qApp.
// The moc file is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
QTEST_MAIN(TestReleaseSignature)
#include "tst_releasesignature.moc"
