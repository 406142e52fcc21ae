// One tracker's answers over the addresses the session announces from, as the
// diagnostic report and the support info word them. The two weigh the same
// addresses differently: a fault in the shared reading shows in one of them.
#include "sync/trackeranswer.h"

#include <QtTest>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>

#include <boost/asio/error.hpp>

#include <vector>

namespace lt = libtorrent;

namespace {

// What one address of the session last heard from the tracker.
enum class Heard {
    Nothing,
    Announcing,
    Answered,
    AnsweredWithoutCounts,
    Refused,
    Unreachable,
    TimedOut
};

lt::announce_endpoint endpointThat(Heard heard)
{
    lt::announce_endpoint endpoint;
    lt::announce_infohash &hash = endpoint.info_hashes[lt::protocol_version::V1];
    switch (heard) {
    case Heard::Nothing:
        break;
    case Heard::Announcing:
        hash.updating = true;
        break;
    case Heard::Answered:
        hash.start_sent = true;
        hash.scrape_complete = 3;
        hash.scrape_incomplete = 4;
        hash.message = "slow down";
        break;
    case Heard::AnsweredWithoutCounts:
        hash.start_sent = true;
        break;
    case Heard::Refused:
        hash.last_error = lt::errors::tracker_failure;
        hash.message = "unregistered torrent";
        hash.fails = 2;
        // libtorrent goes on announcing after a refusal.
        hash.updating = true;
        break;
    case Heard::Unreachable:
        hash.last_error = boost::asio::error::connection_refused;
        hash.fails = 3;
        break;
    case Heard::TimedOut:
        hash.last_error = boost::asio::error::timed_out;
        hash.fails = 1;
        break;
    }
    return endpoint;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Heard>)

class TestTrackerAnswer : public QObject
{
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
};

void TestTrackerAnswer::texts_data()
{
    QTest::addColumn<std::vector<Heard>>("addresses");
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("support");

    const QString refusedError =
        QString::fromStdString(lt::error_code(lt::errors::tracker_failure).message());
    const QString refused = QStringLiteral("error \"%1\" after 2 attempts").arg(refusedError);
    const QString connectionRefused =
        QStringLiteral("error \"Connection refused\" after 3 attempts");

    QTest::newRow("no address") << std::vector<Heard>{} << "not contacted yet"
                                << "not contacted";
    QTest::newRow("not contacted") << std::vector<Heard>{Heard::Nothing} << "not contacted yet"
                                   << "not contacted";
    QTest::newRow("announcing") << std::vector<Heard>{Heard::Announcing} << "announcing"
                                << "announcing";
    QTest::newRow("answered with counts and a warning")
        << std::vector<Heard>{Heard::Answered}
        << "answered, 3 seeds, 4 downloading, warning: slow down"
        << "working";
    QTest::newRow("answered without counts")
        << std::vector<Heard>{Heard::AnsweredWithoutCounts} << "answered"
        << "working";
    // The report gives the tracker's own words, support the error and its count.
    QTest::newRow("refused") << std::vector<Heard>{Heard::Refused}
                             << "refused: unregistered torrent" << refused;
    QTest::newRow("unreachable") << std::vector<Heard>{Heard::Unreachable}
                                 << "unreachable: Connection refused" << connectionRefused;
    QTest::newRow("one address answered, another unreachable")
        << std::vector<Heard>{Heard::Unreachable, Heard::AnsweredWithoutCounts} << "answered"
        << "working";
    // An address still announcing outweighs another's error for support only.
    QTest::newRow("unreachable, then announcing")
        << std::vector<Heard>{Heard::Unreachable, Heard::Announcing}
        << "unreachable: Connection refused"
        << "announcing";
    // The report ranks a refusal above an unreachable tracker; support tells
    // the last address's error.
    QTest::newRow("refused, then unreachable")
        << std::vector<Heard>{Heard::Refused, Heard::Unreachable} << "refused: unregistered torrent"
        << connectionRefused;
    QTest::newRow("unreachable, then refused")
        << std::vector<Heard>{Heard::Unreachable, Heard::Refused} << "refused: unregistered torrent"
        << refused;
    QTest::newRow("two errors of one kind")
        << std::vector<Heard>{Heard::Unreachable, Heard::TimedOut}
        << "unreachable: Connection refused"
        << QStringLiteral("error \"%1\" after 1 attempts")
               .arg(
                   QString::fromStdString(lt::error_code(boost::asio::error::timed_out).message()));
}

void TestTrackerAnswer::texts()
{
    QFETCH(std::vector<Heard>, addresses);
    QFETCH(QString, report);
    QFETCH(QString, support);

    lt::announce_entry tracker("http://127.0.0.1:1/announce");
    for (const Heard heard : addresses)
        tracker.endpoints.push_back(endpointThat(heard));
    const TrackerAnswer answer = TrackerAnswer::of(tracker);
    QCOMPARE(answer.reportText(), report);
    QCOMPARE(answer.supportText(), support);
}

QTEST_GUILESS_MAIN(TestTrackerAnswer)
#include "tst_trackeranswer.moc"
