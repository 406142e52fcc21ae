// The web seed guard's copy of a connection's requests. A copy split other
// than libtorrent splits it would take good blocks for lost ones and close
// healthy web seed connections; one that falls out of step after a loss would
// close every connection after it.
#include "sync/webseedguard.h"

#include <QtTest>

#include <libtorrent/peer_request.hpp>

#include <vector>

namespace lt = libtorrent;

namespace {

struct Request
{
    int piece;
    int start;
    int length;
};

lt::peer_request toPeerRequest(const Request &request)
{
    lt::peer_request out;
    out.piece = lt::piece_index_t(request.piece);
    out.start = request.start;
    out.length = request.length;
    return out;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Request>)
Q_DECLARE_METATYPE(std::vector<bool>)

class TestWebSeedGuard : public QObject
{
    Q_OBJECT

private slots:
    void delivered_data();
    void delivered();
};

void TestWebSeedGuard::delivered_data()
{
    QTest::addColumn<int>("pieceLength");
    QTest::addColumn<std::vector<Request>>("sent");
    QTest::addColumn<std::vector<Request>>("blocks");
    QTest::addColumn<std::vector<bool>>("expected");

    constexpr int kib16 = 16384;
    QTest::newRow("one block") << 4 * kib16 << std::vector<Request>{{3, 0, kib16}}
                               << std::vector<Request>{{3, 0, kib16}} << std::vector<bool>{true};
    QTest::newRow("merged blocks of one piece")
        << 4 * kib16 << std::vector<Request>{{3, kib16, 3 * kib16}}
        << std::vector<Request>{{3, kib16, kib16}, {3, 2 * kib16, kib16}, {3, 3 * kib16, kib16}}
        << std::vector<bool>{true, true, true};
    // The connection merges the last block of a piece with the first of the next.
    QTest::newRow("merged across a piece boundary")
        << 4 * kib16 << std::vector<Request>{{3, 3 * kib16, 2 * kib16}}
        << std::vector<Request>{{3, 3 * kib16, kib16}, {4, 0, kib16}}
        << std::vector<bool>{true, true};
    QTest::newRow("the torrent's short last block")
        << 4 * kib16 << std::vector<Request>{{9, 0, kib16 + 3616}}
        << std::vector<Request>{{9, 0, kib16}, {9, kib16, 3616}} << std::vector<bool>{true, true};
    QTest::newRow("requests answered in the order sent")
        << 4 * kib16 << std::vector<Request>{{7, 0, kib16}, {2, 2 * kib16, kib16}}
        << std::vector<Request>{{2, 2 * kib16, kib16}, {7, 0, kib16}}
        << std::vector<bool>{false, false};
    // What libtorrent 2.0.8 passed on for a padded file's last block, read
    // from freed memory; the blocks after it are still the ones expected.
    QTest::newRow("a lost block, then the next ones")
        << 4 * kib16 << std::vector<Request>{{23, 3 * kib16, 2 * kib16}, {40, 0, kib16}}
        << std::vector<Request>{{23, 3 * kib16, kib16}, {23, 512, 0}, {40, 0, kib16}}
        << std::vector<bool>{true, false, true};
    QTest::newRow("nothing sent: libtorrent judges")
        << 4 * kib16 << std::vector<Request>{} << std::vector<Request>{{1, 0, kib16}}
        << std::vector<bool>{true};
}

void TestWebSeedGuard::delivered()
{
    QFETCH(int, pieceLength);
    QFETCH(std::vector<Request>, sent);
    QFETCH(std::vector<Request>, blocks);
    QFETCH(std::vector<bool>, expected);

    WebSeedRequests requests(pieceLength, std::min(pieceLength, lt::default_block_size));
    for (const Request &request : sent)
        requests.sent(toPeerRequest(request));
    for (std::size_t i = 0; i < blocks.size(); ++i)
        QCOMPARE(requests.delivered(toPeerRequest(blocks[i])), expected[i]);
    QVERIFY(requests.empty());
}

QTEST_APPLESS_MAIN(TestWebSeedGuard)
#include "tst_webseedguard.moc"
