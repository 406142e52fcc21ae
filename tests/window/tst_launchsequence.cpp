// The launch driven through its seams: a scripted update verdict and a
// scripted torrent, no session and no server.
#include "app/launchercontext.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/gamesync.h"
#include "window/launchsequence.h"
#include "window/updatesource.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {

enum class Verdict { Fresh, Unreachable };
enum class Torrent { Completes, Fails };

class ScriptedUpdates : public UpdateSource
{
public:
    explicit ScriptedUpdates(Verdict answer)
        : verdict(answer)
    {
    }

    int checks = 0;

    QString lastVerdict() const override { return QString(); }
    QDateTime lastCheckTime() const override { return QDateTime(); }

    void checkUpdates() override
    {
        ++checks;
        emit message(QStringLiteral("Connecting to update server"));
        if (verdict == Verdict::Fresh)
            emit success(false);
        else
            emit error();
    }

private:
    Verdict verdict;
};

class ScriptedSync : public GameSync
{
public:
    ScriptedSync(bool sessionOpens, Torrent outcome)
        : opens(sessionOpens)
        , torrent(outcome)
    {
    }

    // "torrent|destination" of every torrent opened.
    QStringList opened;

    bool openSession() override { return opens; }
    void closeSession() override {}
    bool openTorrent(const QString &file, const QString &destinationDir) override
    {
        opened << file + QLatin1Char('|') + destinationDir;
        // As the real one does: the state arrives later, from the event loop.
        QTimer::singleShot(0, this, [this] {
            emit message(QStringLiteral("Syncing game files"));
            emit progress(5000);
            if (torrent == Torrent::Fails) {
                emit error();
                return;
            }
            emit progress(10000);
            emit success(true);
        });
        return true;
    }
    void applySettings() override {}
    void pauseSeeding() override {}
    void limitUpload(int) override {}
    QString debugReport() override { return QString(); }
    QString supportInfo() override { return QString(); }
    bool startedFromRecord() const override { return false; }
    void verifyFiles() override {}

private:
    bool opens;
    Torrent torrent;
};

} // namespace

Q_DECLARE_METATYPE(Verdict)
Q_DECLARE_METATYPE(Torrent)

class TestLaunchSequence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scripted_data();
    void scripted();

private:
    QTemporaryDir sandbox;
};

void TestLaunchSequence::initTestCase()
{
    testsupport::isolateUserEnvironment(QStringLiteral("Sequence Game"));
    testsupport::setUpPaths(sandbox.path(), "[global]\nname=Sequence Game\n"
                                            "channel=http://127.0.0.1:9/\n"
                                            "executable=linux/game\n");
    QSettings().clear();
}

void TestLaunchSequence::scripted_data()
{
    QTest::addColumn<bool>("sessionOpens");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<Torrent>("torrent");
    QTest::addColumn<bool>("torrentOpened");
    QTest::addColumn<QString>("lastStatus");
    QTest::addColumn<bool>("playable");
    QTest::addColumn<QStringList>("boxes"); // "title|text"

    QTest::newRow("fresh-then-complete")
        << true << Verdict::Fresh << Torrent::Completes << true
        << "Ready, Press Play button to begin!" << true << QStringList();
    QTest::newRow("update-server-unreachable")
        << true << Verdict::Unreachable << Torrent::Completes << false
        << "Connecting to update server" << false
        << QStringList{"Unable to check update server|Unable to check update server.\n\nCheck "
                       "network and try again."};
    QTest::newRow("torrent-fails")
        << true << Verdict::Fresh << Torrent::Fails << true << "Syncing game files" << false
        << QStringList{"Unable to syncronize game data|Unable to syncronize game data.\n\nCheck "
                       "disk space, network connection and try again."};
    QTest::newRow("session-refused")
        << false << Verdict::Fresh << Torrent::Completes << false
        << "BT session not started. Report bug to develeper." << false << QStringList();
}

void TestLaunchSequence::scripted()
{
    QFETCH(bool, sessionOpens);
    QFETCH(Verdict, verdict);
    QFETCH(Torrent, torrent);
    QFETCH(bool, torrentOpened);
    QFETCH(QString, lastStatus);
    QFETCH(bool, playable);
    QFETCH(QStringList, boxes);

    testsupport::ModalAnswerer answerer;
    LaunchSequence sequence(launcherContext(), nullptr);
    QSignalSpy statuses(&sequence, &LaunchSequence::status);
    QSignalSpy progress(&sequence, &LaunchSequence::progress);
    QSignalSpy play(&sequence, &LaunchSequence::playEnabled);
    auto *updates = new ScriptedUpdates(verdict);
    auto *sync = new ScriptedSync(sessionOpens, torrent);

    QCOMPARE(sequence.start(updates, sync), sessionOpens);
    QCOMPARE(updates->parent(), &sequence);
    QCOMPARE(sync->parent(), &sequence);
    // The check waits for the event loop, and then the torrent's state.
    QCOMPARE(updates->checks, 0);
    QTRY_VERIFY(!statuses.isEmpty() && statuses.last().first().toString() == lastStatus);
    QTest::qWait(50);

    QCOMPARE(updates->checks, sessionOpens ? 1 : 0);
    const QString expectedTorrent = launcherContext().paths.gameTorrentFile() + QLatin1Char('|') +
                                    getDefaultGameDataDirectory() + QLatin1Char('/');
    QCOMPARE(sync->opened, torrentOpened ? QStringList{expectedTorrent} : QStringList());
    QCOMPARE(statuses.last().first().toString(), lastStatus);
    QCOMPARE(!play.isEmpty() && play.last().first().toBool(), playable);
    if (torrentOpened)
        QCOMPARE(progress.first().first().toInt(), 5000);
    QCOMPARE(answerer.messageBoxes(), boxes);
}

QTEST_MAIN(TestLaunchSequence)
#include "tst_launchsequence.moc"
