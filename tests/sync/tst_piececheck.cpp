// The launcher's own check of the game data: real files, the torrents the
// publisher's tool ships (v1 + v2), a v1-only and a v2-only torrent of the
// same files, and data damaged the ways players' disks damage it. A piece
// is expected bad exactly where the damage lies.
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/piececheck.h"
#include "tools/publishtool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <memory>
#include <set>

namespace lt = libtorrent;

namespace {

// Generates a small game, damages a copy of it and compares the pieces PieceCheck::check reports
// good with those worked out from the torrent's file layout. The undamaged tree and three torrents
// of it are made once; a fresh copy is laid down before every test and data row, so each may
// damage it freely. Expected damage goes from a byte range to a set of pieces, and the result's
// bitfield to another such set. Comparing whole sets catches both damage that was missed and sound
// pieces that were rejected. The later tests cover a swapped piece layer, a check limited to some
// pieces, progress and stopping.
enum class Kind { Shipped, V1, V2 };
// What check() does to the copy. The row's offset is the byte to flip for FlippedByte and the new
// file size for Shorter; the other cases do not use it.
enum class Damage { None, FlippedByte, Shorter, Longer, Missing, FileLink, FolderLink };

// 64 KiB pieces: a file under one piece, one of exactly one piece, one over
// many that ends mid-piece, and an empty one, in nested folders.
const QList<testsupport::PayloadFile> gameFiles{
    {QStringLiteral("game"), 40000},
    {QStringLiteral("data/one.pak"), 64 * 1024},
    {QStringLiteral("data/big.pak"), 9 * 64 * 1024 + 12345},
    {QStringLiteral("data/empty.txt"), 0},
    {QStringLiteral("readme.txt"), 700},
};
// In KiB because the publishing tool is handed this number as it is, while the libtorrent calls
// multiply it by 1024. The 65536 in the offsets below is the same size, so the two must change
// together.
constexpr int pieceKiB = 64;

// Hashes whatever dataDir holds at the moment of the call, so a damaged folder gives a torrent
// that matches the damage. dataDir is the parent of the "linux" folder. Returns null when the
// torrent cannot be written in full.
std::shared_ptr<lt::torrent_info> makeV2Torrent(const QString &dataDir, const QString &out)
{
    lt::file_storage storage;
    lt::add_files(storage, (dataDir + QStringLiteral("/linux")).toStdString());
    lt::create_torrent creator(storage, pieceKiB * 1024, lt::create_torrent::v2_only);
    // add_files names the files from "linux/" on, so the hashing needs the folder above it to find
    // them.
    lt::set_piece_hashes(creator, dataDir.toStdString());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), creator.generate());
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return {};
    // The torrent is read back by path on the next line, so buffered bytes must have reached the
    // file by then.
    file.close();
    return std::make_shared<lt::torrent_info>(out.toStdString());
}

// The pieces holding any byte of [offset, offset + length) of the file.
std::set<int> piecesOf(const lt::torrent_info &info, const QString &path, qint64 offset,
                       qint64 length)
{
    const lt::file_storage &files = info.files();
    for (const lt::file_index_t f : files.file_range()) {
        if (QString::fromStdString(files.file_path(f)) != QStringLiteral("linux/") + path)
            continue;
        std::set<int> pieces;
        // A piece index counts across the whole torrent, so the file's own start is added first.
        // This also holds where a piece spans two files.
        const qint64 start = files.file_offset(f) + offset;
        // The end is the last byte of the range, not the one after it. All 65536 bytes of a file
        // starting at a piece boundary give 65535 / 65536 = 0 further pieces, so just one; without
        // the -1 the next piece would be counted too.
        for (qint64 p = start / info.piece_length();
             p <= (start + length - 1) / info.piece_length(); ++p)
            pieces.insert(int(p));
        return pieces;
    }
    // A path the torrent does not have gives the same empty set as no damage, so the paths in the
    // rows must match gameFiles.
    return {};
}

// A piece counts as bad when its good bit is clear, whether it failed or was not judged at all.
// The bitfield must hold at least this many bits.
std::set<int> badPieces(const PieceCheck::Result &result, int pieces)
{
    std::set<int> bad;
    for (int p = 0; p < pieces; ++p) {
        if (!result.good.get_bit(lt::piece_index_t(p)))
            bad.insert(p);
    }
    return bad;
}

} // namespace
// QtTest keeps the row values in QVariant, which needs both enums declared. The macro specialises
// a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Damage)

class TestPieceCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest runs this before each test function and again before each row of check().
    void init();

    void check_data();
    void check();
    void pieceLayerOutsideTheInfoHash();
    void onlyTheAskedPieces();
    void progressAndStop();

private:
    std::shared_ptr<lt::torrent_info> torrent(Kind kind) const;

    QTemporaryDir sandbox;
    QString original; // the game as published, never damaged
    QString dataDir;  // the player's copy, made afresh for every case
    std::shared_ptr<lt::torrent_info> shipped;
    std::shared_ptr<lt::torrent_info> v1;
    std::shared_ptr<lt::torrent_info> v2;
};

void TestPieceCheck::initTestCase()
{
    QVERIFY2(QFile::exists(qEnvironmentVariable("VELTO_PUBLISH")), "VELTO_PUBLISH names the tool");
    QVERIFY(sandbox.isValid());
    original = sandbox.filePath(QStringLiteral("original"));
    dataDir = sandbox.filePath(QStringLiteral("data"));
    QVERIFY(testsupport::makePayload(original + QStringLiteral("/linux"), gameFiles));

    const QString shippedFile = sandbox.filePath(QStringLiteral("shipped.torrent"));
    const tooltest::ToolRun run = tooltest::runPublish(
        {QStringLiteral("torrent"), original, QStringLiteral("-o"), shippedFile,
         QStringLiteral("--tracker"), QStringLiteral("http://127.0.0.1:1/announce"),
         QStringLiteral("--piece-size"), QString::number(pieceKiB)});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    shipped = std::make_shared<lt::torrent_info>(shippedFile.toStdString());
    // With only one kind of hash here, the shipped rows would merely repeat the v1 or the v2 rows.
    QVERIFY(shipped->v1() && shipped->v2());

    // Releases of an older publisher carry SHA-1 hashes only, and the check
    // takes its hashes from whichever the torrent has.
    const testsupport::TorrentFile v1File = testsupport::makeTorrent(
        original + QStringLiteral("/linux"), sandbox.filePath(QStringLiteral("v1.torrent")),
        QStringLiteral("http://127.0.0.1:1/announce"), pieceKiB * 1024, QString(),
        testsupport::TorrentFormat::V1Only);
    QVERIFY(!v1File.infoHash.isEmpty());
    v1 = std::make_shared<lt::torrent_info>(v1File.path.toStdString());
    QVERIFY(v1->v1() && !v1->v2());

    v2 = makeV2Torrent(original, sandbox.filePath(QStringLiteral("v2.torrent")));
    QVERIFY(v2 && v2->v2() && !v2->v1());
}

void TestPieceCheck::init()
{
    // Removing comes first so that nothing an earlier case left, such as a link in place of a
    // file, is still there when the copy is made.
    QDir(dataDir).removeRecursively();
    QVERIFY(testsupport::copyTree(original, dataDir));
}

std::shared_ptr<lt::torrent_info> TestPieceCheck::torrent(Kind kind) const
{
    return kind == Kind::Shipped ? shipped : kind == Kind::V1 ? v1 : v2;
}

void TestPieceCheck::check_data()
{
    // The values streamed into each row must follow this order and these types, and QFETCH finds
    // them by these names.
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("offset"); // of the damage in the file

    const QList<std::pair<const char *, Kind>> kinds{
        {"shipped", Kind::Shipped}, {"v1", Kind::V1}, {"v2", Kind::V2}};
    for (const auto &[name, kind] : kinds) {
        const QByteArray n(name);
        QTest::newRow(n + " intact") << kind << Damage::None << QString() << qint64(0);
        // The middle of a file's pieces, its last (short) piece, a file of
        // one piece and one under a piece: each tree is built its own way.
        QTest::newRow(n + " byte flipped mid-file")
            << kind << Damage::FlippedByte << QStringLiteral("data/big.pak")
            << qint64(3 * 65536 + 7);
        // The file has 9 * 65536 + 12345 = 602169 bytes, so offset 602168 is its very last one, in
        // its tenth piece.
        QTest::newRow(n + " byte flipped in the last piece")
            << kind << Damage::FlippedByte << QStringLiteral("data/big.pak")
            << qint64(9 * 65536 + 12344);
        // The last byte of the file's only piece: an end taken one byte too early would miss it.
        QTest::newRow(n + " byte flipped, file of one piece")
            << kind << Damage::FlippedByte << QStringLiteral("data/one.pak") << qint64(65535);
        QTest::newRow(n + " byte flipped, file under a piece")
            << kind << Damage::FlippedByte << QStringLiteral("game") << qint64(0);
        QTest::newRow(n + " file shorter")
            << kind << Damage::Shorter << QStringLiteral("data/big.pak") << qint64(5 * 65536 + 100);
        QTest::newRow(n + " file longer")
            << kind << Damage::Longer << QStringLiteral("readme.txt") << qint64(700);
        QTest::newRow(n + " file missing")
            << kind << Damage::Missing << QStringLiteral("data/one.pak") << qint64(0);
    }
    // Links lead to bytes the torrent would match: what decides is that they
    // are not read.
    QTest::newRow("shipped link in place of a file")
        << Kind::Shipped << Damage::FileLink << QStringLiteral("game") << qint64(0);
    QTest::newRow("shipped link in place of a folder")
        << Kind::Shipped << Damage::FolderLink << QStringLiteral("data") << qint64(0);
}

void TestPieceCheck::check()
{
    QFETCH(Kind, kind);
    QFETCH(Damage, damage);
    QFETCH(QString, file);
    QFETCH(qint64, offset);
    const lt::torrent_info &info = *torrent(kind);
    const QString path = dataDir + QStringLiteral("/linux/") + file;
    const QString elsewhere = sandbox.filePath(QStringLiteral("elsewhere"));
    // This folder lies outside dataDir, so init() does not clear it. A leftover from the file link
    // row would make the renames below fail.
    QDir(elsewhere).removeRecursively();
    std::set<int> expected;
    switch (damage) {
    case Damage::None:
        break;
    case Damage::FlippedByte: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(offset));
        char byte = 0;
        QVERIFY(f.getChar(&byte));
        // Reading the byte moved the position on by one; without seeking back the write would land
        // on the next byte.
        QVERIFY(f.seek(offset));
        // Flipping one bit guarantees a different value, whatever the byte was.
        QVERIFY(f.putChar(char(byte ^ 0x01)));
        expected = piecesOf(info, file, offset, 1);
        break;
    }
    case Damage::Shorter:
        QVERIFY(QFile::resize(path, offset));
        // The lost length comes from the original, as the copy is already cut. Cut to 5 * 65536 +
        // 100 = 327780 bytes, the file lacks 274389: its piece 5 keeps only 100 bytes and pieces 6
        // to 9 none, so 5 to 9 are bad and 0 to 4 stay good.
        expected =
            piecesOf(info, file, offset, QFileInfo(original + "/linux/" + file).size() - offset);
        break;
    case Damage::Longer: {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        // Nothing is added to expected: the 700 bytes the torrent knows are untouched, and what
        // follows them belongs to no piece.
        QVERIFY(f.write(QByteArray(5000, 'x')) == 5000);
        break;
    }
    case Damage::Missing:
        QVERIFY(QFile::remove(path));
        expected = piecesOf(info, file, 0, QFileInfo(original + "/linux/" + file).size());
        break;
    case Damage::FileLink:
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::rename(path, elsewhere + QStringLiteral("/target")));
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/target"), path));
        expected = piecesOf(info, file, 0, QFileInfo(original + "/linux/" + file).size());
        break;
    case Damage::FolderLink:
        QVERIFY(QDir().rename(path, elsewhere));
        QVERIFY(QFile::link(elsewhere, path));
        // data/empty.txt is left out because it has no bytes that could lie in a piece.
        for (const QString &inside :
             {QStringLiteral("data/one.pak"), QStringLiteral("data/big.pak")})
            for (int p : piecesOf(info, inside, 0, QFileInfo(original + "/linux/" + inside).size()))
                expected.insert(p);
        break;
    }

    const std::atomic<bool> stop{false};
    const PieceCheck::Result result = PieceCheck::check(info, dataDir, stop, 3);
    QVERIFY(!result.cancelled);
    // Compared before the bits are read, since a mismatch ends the test here and get_bit does not
    // check its range.
    QCOMPARE(result.good.size(), info.num_pieces());
    QCOMPARE(badPieces(result, info.num_pieces()), expected);
    if (damage == Damage::None) {
        // The files add up to 40000 + 65536 + 602169 + 0 + 700 = 708405 bytes. Padding that a
        // torrent puts between files must not be counted as good data.
        qint64 game = 0;
        for (const testsupport::PayloadFile &f : gameFiles)
            game += f.size;
        QCOMPARE(result.goodBytes, game);
    }
}

// The piece layers travel beside the info dictionary, which the signed
// info-hash covers: a layer that does not hash to the file's root must not
// vouch for data, even data that matches it. Here damaged data comes with the
// layer made from it.
void TestPieceCheck::pieceLayerOutsideTheInfoHash()
{
    // big.pak is the one file larger than a piece, and in a v2 torrent only such files have a
    // piece layer.
    const QString big = dataDir + QStringLiteral("/linux/data/big.pak");
    {
        QFile f(big);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(3 * 65536));
        QVERIFY(f.putChar('!'));
    }
    const QString damagedFile = sandbox.filePath(QStringLiteral("damaged.torrent"));
    // The block above has closed the file, so the changed byte is on disk when it is hashed here.
    const std::shared_ptr<lt::torrent_info> damaged = makeV2Torrent(dataDir, damagedFile);
    QVERIFY(damaged);
    const auto rootOf = [](const lt::torrent_info &info) {
        for (const lt::file_index_t f : info.files().file_range()) {
            if (info.files().file_path(f) == "linux/data/big.pak")
                return info.files().root(f);
        }
        return lt::sha256_hash();
    };
    const auto load = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // The decoded nodes below point into these two arrays rather than copying them, so both must
    // live as long as the nodes are used.
    const QByteArray originalBytes = load(sandbox.filePath(QStringLiteral("v2.torrent")));
    const QByteArray damagedBytes = load(damagedFile);
    lt::error_code ec;
    const lt::bdecode_node originalRoot =
        lt::bdecode({originalBytes.constData(), originalBytes.size()}, ec);
    QVERIFY(!ec);
    const lt::bdecode_node damagedRoot =
        lt::bdecode({damagedBytes.constData(), damagedBytes.size()}, ec);
    QVERIFY(!ec);
    const lt::sha256_hash root = rootOf(*v2);
    const lt::sha256_hash damagedLayerRoot = rootOf(*damaged);
    // Layers are stored under the file's root. Equal roots would mean the damage changed nothing,
    // and the swap below would prove nothing.
    QVERIFY(root != damagedLayerRoot);
    lt::entry forged(originalRoot);
    // The original root keeps its place as the key and gets the damaged file's layer as its value.
    // Both layers hold ten 32-byte hashes, 320 bytes, so the length does not give the swap away.
    forged["piece layers"][root.to_string()] =
        std::string(damagedRoot.dict_find_dict("piece layers")
                        .dict_find_string_value(damagedLayerRoot.to_string()));
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), forged);
    const lt::torrent_info info(bytes, lt::from_span);
    // The swap leaves the info-hash as it was, so the hash alone cannot tell the two torrents
    // apart.
    QCOMPARE(info.info_hashes(), v2->info_hashes());

    const std::atomic<bool> stop{false};
    const PieceCheck::Result result = PieceCheck::check(info, dataDir, stop, 2);
    // All ten pieces of the file are expected bad, not just the fourth: a layer that fails against
    // the root cannot vouch for any of its pieces. Pieces of the other files must still be good.
    QCOMPARE(badPieces(result, info.num_pieces()),
             piecesOf(info, QStringLiteral("data/big.pak"), 0, 9 * 65536 + 12345));
}

// What the record leaves to read again after an update: only the asked
// pieces are read and judged, damage elsewhere is not looked at.
void TestPieceCheck::onlyTheAskedPieces()
{
    const QString big = QStringLiteral("data/big.pak");
    const qint64 bigSize = 9 * 65536 + 12345;
    // The first damage lies in a piece that is asked for and must be found; the second lies in a
    // file that is not asked for.
    for (const auto &[file, offset] : {std::pair{big, qint64(2 * 65536 + 5)},
                                       std::pair{QStringLiteral("data/one.pak"), qint64(9)}}) {
        QFile f(dataDir + QStringLiteral("/linux/") + file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(offset));
        QVERIFY(f.putChar('!'));
    }
    const lt::torrent_info &info = *shipped;
    const std::set<int> asked = piecesOf(info, big, 0, bigSize);
    // Has one bit for each piece of the whole torrent, all clear at first, and not just one for
    // each asked piece.
    lt::typed_bitfield<lt::piece_index_t> only(info.num_pieces(), false);
    for (int p : asked)
        only.set_bit(lt::piece_index_t(p));

    const std::atomic<bool> stop{false};
    QList<PieceCheck::Progress> told;
    const PieceCheck::Result result = PieceCheck::check(
        info, dataDir, stop, 2, [&told](const PieceCheck::Progress &p) { told.append(p); }, 1,
        only);
    std::set<int> good;
    // Collects the good pieces instead of using badPieces(), which would also list every piece
    // that was not asked for. Ten are asked and one is damaged, so nine remain.
    for (int p = 0; p < info.num_pieces(); ++p) {
        if (result.good.get_bit(lt::piece_index_t(p)))
            good.insert(p);
    }
    std::set<int> expected = asked;
    for (int p : piecesOf(info, big, 2 * 65536 + 5, 1))
        expected.erase(p);
    QCOMPARE(good, expected);
    // The shipped torrent has v2 hashes, so its files start at piece boundaries and the asked
    // pieces hold no other file's data. The count is therefore exactly the file's 602169 bytes,
    // without padding.
    QCOMPARE(result.readBytes, bigSize);
    // The damaged piece counts as well: it has to be hashed to be found bad.
    QCOMPARE(result.hashedPieces, int(asked.size()));
    QVERIFY(!told.isEmpty());
    // Progress is measured against the asked pieces, not the whole torrent, so it can reach its
    // end here too.
    QCOMPARE(told.last().pieces, int(asked.size()));
    QCOMPARE(told.last().wantedBytes, bigSize);
}

// Progress reaches every piece once the check is through; a check told to
// stop vouches for nothing, and reports it.
void TestPieceCheck::progressAndStop()
{
    std::atomic<bool> stop{false};
    QList<PieceCheck::Progress> told;
    PieceCheck::Result result = PieceCheck::check(
        *shipped, dataDir, stop, 2, [&told](const PieceCheck::Progress &p) { told.append(p); }, 1);
    QVERIFY(!told.isEmpty());
    QCOMPARE(told.last().checkedPieces, shipped->num_pieces());
    QCOMPARE(told.last().pieces, shipped->num_pieces());
    // The copy is intact in this test, so everything wanted ends up good.
    QCOMPARE(told.last().goodBytes, told.last().wantedBytes);
    // Reports must not run backwards, even though equal counts in a row are allowed.
    for (int i = 1; i < told.size(); ++i)
        QVERIFY(told.at(i).checkedPieces >= told.at(i - 1).checkedPieces);

    // Set before the call, so the check finds the stop already asked for and the outcome does not
    // depend on timing.
    stop = true;
    result = PieceCheck::check(*shipped, dataDir, stop, 2);
    QVERIFY(result.cancelled);
    // The data is intact, so an empty bitfield can only come from the stop. A caller that
    // overlooks cancelled still gets no piece marked good.
    QCOMPARE(result.good.count(), 0);
}

// Runs without a GUI application, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPieceCheck)
#include "tst_piececheck.moc"
