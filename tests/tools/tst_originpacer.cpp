// When the publisher's seeder steps back from a swarm: fed the figures it
// reads from libtorrent once a second, as a swarm of a given size grows.
#include "tools/publish/originpacer.h"

#include <QTest>

using publish::OriginPacer;

Q_DECLARE_METATYPE(OriginPacer::Pace)

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Feeds `seconds` one-second looks: the seeder sends `seederRate` and each of
// `players` peers gains `perPlayer` bytes per second, from the seeder or from
// each other; `missing` bytes are held by none of them, and they lack
// `remaining` in all. `joined` more peers show up on the first look, holding
// half the game already, and leave on the next run.
struct Swarm
{
    OriginPacer pacer;
    double now = 0;
    qint64 uploaded = 0;
    qint64 remaining = 4096 * MiB;
    std::vector<OriginPacer::Peer> peers;

    void run(int seconds, int players, qint64 seederRate, qint64 perPlayer, qint64 missing,
             int joined = 0)
    {
        while (int(peers.size()) < players)
            peers.push_back({QByteArray::number(qulonglong(peers.size())), 0});
        peers.resize(std::size_t(players));
        for (int i = 0; i < joined; ++i)
            peers.push_back({"joined " + QByteArray::number(i), 128 * MiB});
        for (int s = 0; s < seconds; ++s) {
            now += 1;
            uploaded += seederRate;
            for (std::size_t i = 0; i < std::size_t(players); ++i)
                peers[i].held += perPlayer;
            pacer.sample(now, uploaded, peers, missing, remaining);
        }
    }
};

} // namespace

class OriginPacerTest : public QObject
{
    Q_OBJECT

private slots:
    void limit_data();
    void limit();
    void comesBackWhenThePlayersSlow();
};

void OriginPacerTest::limit_data()
{
    QTest::addColumn<int>("players");
    QTest::addColumn<qint64>("perPlayer");
    QTest::addColumn<qint64>("missing");
    QTest::addColumn<int>("joined");
    QTest::addColumn<qint64>("remaining"); // at the last look; 4 GiB before
    QTest::addColumn<OriginPacer::Pace>("pace");
    QTest::addColumn<qint64>("limit");

    // The seeder sends 20 MiB/s; the players' own share is what they gain
    // minus that. They lack 4 GiB in all.
    const qint64 trickle = 20 * MiB / OriginPacer::trickleDivisor;
    QTest::newRow("few players: the seeder is most of the swarm")
        << 4 << 9 * MiB << qint64(0) << 0 << 4096 * MiB << OriginPacer::Pace::Full << qint64(0);
    QTest::newRow("the players pass on three times the seeder's rate")
        << 16 << 5 * MiB << qint64(0) << 0 << 4096 * MiB << OriginPacer::Pace::Full << qint64(0);
    // 108 MiB/s from each other and 20 from the seeder: 4 GiB in 32 s, in
    // which 64 MiB three times over is 6 MiB/s.
    QTest::newRow("many players, pieces missing: what they lack")
        << 32 << 4 * MiB << 64 * MiB << 0 << 4096 * MiB << OriginPacer::Pace::Pacing << 6 * MiB;
    QTest::newRow("many players, a few pieces missing: no less than the floor")
        << 32 << 4 * MiB << MiB << 0 << 4096 * MiB << OriginPacer::Pace::Pacing
        << 20 * MiB / OriginPacer::pacingFloorDivisor;
    QTest::newRow("many players, most pieces missing: no more than full rate")
        << 32 << 4 * MiB << 2048 * MiB << 0 << 4096 * MiB << OriginPacer::Pace::Pacing << 20 * MiB;
    QTest::newRow("many players, every piece held: a trickle")
        << 32 << 4 * MiB << qint64(0) << 0 << 4096 * MiB << OriginPacer::Pace::Trickle << trickle;
    // Holding back at the end saves little and keeps the last players waiting.
    QTest::newRow("many players, late in the launch")
        << 32 << 4 * MiB << qint64(0) << 0 << 1024 * MiB << OriginPacer::Pace::Full << qint64(0);
    // Peers that connect holding data carried nothing while it was watched.
    QTest::newRow("peers joining with half the game are no upload")
        << 8 << 3 * MiB << qint64(0) << 40 << 4096 * MiB << OriginPacer::Pace::Full << qint64(0);
}

void OriginPacerTest::limit()
{
    QFETCH(int, players);
    QFETCH(qint64, perPlayer);
    QFETCH(qint64, missing);
    QFETCH(int, joined);
    QFETCH(qint64, remaining);
    QFETCH(OriginPacer::Pace, pace);
    QFETCH(qint64, limit);

    Swarm swarm;
    swarm.run(1, players, 0, 0, missing);
    swarm.run(3, players, 20 * MiB, perPlayer, missing);
    swarm.remaining = remaining;
    swarm.run(6, players, 20 * MiB, perPlayer, missing);
    swarm.run(1, players, 20 * MiB, perPlayer, missing, joined);
    QCOMPARE(swarm.pacer.seederPeak(), 20.0 * MiB);
    QCOMPARE(swarm.pacer.pace(), pace);
    QCOMPARE(swarm.pacer.uploadLimit(), int(limit));
}

void OriginPacerTest::comesBackWhenThePlayersSlow()
{
    Swarm swarm;
    swarm.run(10, 32, 20 * MiB, 4 * MiB, 0);
    const int trickle = int(20 * MiB / OriginPacer::trickleDivisor);
    QCOMPARE(swarm.pacer.uploadLimit(), trickle);
    // Stepped back, the seeder sends its trickle; the players passing on 3.5
    // times its full rate keep it there, 2 times bring it back.
    swarm.run(10, 32, trickle, 70 * MiB / 32 + trickle / 32, 0);
    QCOMPARE(swarm.pacer.uploadLimit(), trickle);
    swarm.run(10, 32, trickle, 40 * MiB / 32 + trickle / 32, 0);
    QCOMPARE(swarm.pacer.uploadLimit(), 0);
    // Its peak is what it sent at full rate, not the trickle.
    QCOMPARE(swarm.pacer.seederPeak(), 20.0 * MiB);
}

QTEST_GUILESS_MAIN(OriginPacerTest)
#include "tst_originpacer.moc"
