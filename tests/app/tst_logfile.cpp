// The log on disk: what a line looks like, rotation by size, the file's
// rights, and a place that cannot be written.
#include "app/logfile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void linesGoToTheFile();
    void rotationKeepsTheSizeBound();
    void unwritableDirectory();
    void defaultPath_data();
    void defaultPath();
    void recentLinesAreTheLatest();

private:
    QTemporaryDir dir;
};

namespace {
QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

void TestLogFile::initTestCase()
{
    QVERIFY(dir.isValid());
    logfile::install();
}

void TestLogFile::cleanup()
{
    logfile::close();
}

void TestLogFile::linesGoToTheFile()
{
    qDebug() << "before the file is known";
    const QString path = dir.filePath(QStringLiteral("Org/Game/launcher.log"));
    QVERIFY(logfile::open(path));
    QCOMPARE(logfile::currentPath(), path);
    qDebug() << "UpdateServer::checkUpdates() request started" << QStringLiteral("http://x/");
    qWarning() << "a warning";
    qCritical() << "a failure";

    const QStringList lines = fileLines(path);
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\."
                                                  "\\d{3}(?:Z|[+-]\\d\\d:\\d\\d) (\\w+): (.*)$"));
    QStringList seen;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = stamp.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        seen << match.captured(1) + QLatin1Char('|') + match.captured(2);
    }
    QVERIFY(seen.contains(QStringLiteral("debug|before the file is known")));
    QVERIFY(seen.contains(
        QStringLiteral("debug|UpdateServer::checkUpdates() request started \"http://x/\"")));
    QVERIFY(seen.contains(QStringLiteral("warning|a warning")));
    QVERIFY(seen.contains(QStringLiteral("critical|a failure")));
    // Qt reports the owner's rights twice (Owner and User bits).
    QCOMPARE(QFile::permissions(path) & QFile::Permissions(0x7077),
             QFile::ReadOwner | QFile::WriteOwner);
}

void TestLogFile::rotationKeepsTheSizeBound()
{
    const QString path = dir.filePath(QStringLiteral("rotate/launcher.log"));
    const qint64 limit = 4096;
    QVERIFY(logfile::open(path, limit, 2));
    for (int i = 0; i < 400; ++i)
        qDebug() << "line" << i << QString(40, QLatin1Char('x'));

    const QStringList files = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
    QCOMPARE(files, (QStringList{QStringLiteral("launcher.log"), QStringLiteral("launcher.log.1"),
                                 QStringLiteral("launcher.log.2")}));
    for (const QString &name : files)
        QVERIFY2(QFileInfo(QFileInfo(path).absolutePath() + QLatin1Char('/') + name).size() <=
                     limit,
                 qPrintable(name));
    // The newest line is in the current file, the ones just before it in .1.
    QVERIFY(fileLines(path).last().contains(QStringLiteral("line 399 ")));
    const QStringList older = fileLines(path + QStringLiteral(".1"));
    const QStringList current = fileLines(path);
    const int firstCurrent =
        current.first().section(QStringLiteral("line "), 1).section(QLatin1Char(' '), 0, 0).toInt();
    QVERIFY(older.last().contains(QStringLiteral("line %1 ").arg(firstCurrent - 1)));
}

void TestLogFile::unwritableDirectory()
{
    // Below a regular file no directory can be made, whoever asks.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!logfile::open(blocker.fileName() + QStringLiteral("/Org/Game/launcher.log")));
    QCOMPARE(logfile::currentPath(), QString());
    // Logging goes on, on standard error and in memory.
    qWarning() << "still logging";
    QVERIFY(logfile::recentLines().last().endsWith(QStringLiteral("warning: still logging")));
}

void TestLogFile::defaultPath_data()
{
    QTest::addColumn<QByteArray>("stateHome");
    QTest::addColumn<QString>("expected");

    QTest::newRow("xdg-state-home")
        << QByteArray("/srv/state") << "/srv/state/Org/My Game/launcher.log";
    QTest::newRow("unset") << QByteArray()
                           << QDir::homePath() + "/.local/state/Org/My Game/launcher.log";
    QTest::newRow("relative-ignored")
        << QByteArray("state") << QDir::homePath() + "/.local/state/Org/My Game/launcher.log";
}

void TestLogFile::defaultPath()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QString, expected);
    if (stateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateHome);
    QCOMPARE(logfile::defaultPath(QStringLiteral("Org"), QStringLiteral("My Game")), expected);
}

void TestLogFile::recentLinesAreTheLatest()
{
    for (int i = 0; i < logfile::recentCount + 20; ++i)
        qDebug() << "recent" << i;
    const QStringList recent = logfile::recentLines();
    QCOMPARE(recent.size(), logfile::recentCount);
    QVERIFY(recent.first().endsWith(QStringLiteral("debug: recent 20")));
    QVERIFY(
        recent.last().endsWith(QStringLiteral("debug: recent %1").arg(logfile::recentCount + 19)));
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
