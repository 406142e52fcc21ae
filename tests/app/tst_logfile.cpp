// The log on disk: what a line looks like, rotation by size, the file's
// rights, a place that cannot be written, and what becomes of anything at the
// log's names that is not a regular file; a second file kept the same way,
// and lines that repeat folded into one.
#include "app/logfile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void linesGoToTheFile();
    void rotationKeepsTheSizeBound();
    void unwritableDirectory();
    void notARegularFile_data();
    void notARegularFile();
    void defaultPath_data();
    void defaultPath();
    void recentLinesAreTheLatest();
    void repeatsFoldIntoOneLine_data();
    void repeatsFoldIntoOneLine();
    void secondFileBesideTheLog();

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

QString typeAt(const QString &path)
{
    struct stat facts
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &facts) != 0)
        return QStringLiteral("none");
    if (S_ISLNK(facts.st_mode))
        return QStringLiteral("link");
    if (S_ISFIFO(facts.st_mode))
        return QStringLiteral("fifo");
    if (S_ISSOCK(facts.st_mode))
        return QStringLiteral("socket");
    if (S_ISDIR(facts.st_mode))
        return QStringLiteral("directory");
    if (S_ISREG(facts.st_mode))
        return QStringLiteral("regular");
    return QStringLiteral("other");
}

bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions rights)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(rights);
}

// Puts a thing of the given type at `path`; a link points at `target`.
bool makeEntry(const QString &type, const QString &path, const QString &target)
{
    const QByteArray name = QFile::encodeName(path);
    if (type == QLatin1String("link"))
        return QFile::link(target, path);
    if (type == QLatin1String("fifo"))
        return ::mkfifo(name.constData(), 0600) == 0;
    if (type == QLatin1String("directory"))
        return QDir().mkdir(path) && writeFile(path + QStringLiteral("/inside"), "kept\n",
                                               QFile::ReadOwner | QFile::WriteOwner);
    if (type == QLatin1String("regular"))
        return writeFile(path, "older line\n",
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                             QFile::ReadOther);
    if (type == QLatin1String("socket")) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::size_t(name.size()) >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound;
    }
    return false;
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

void TestLogFile::notARegularFile_data()
{
    // What sits at the log's name (or at its first rotated name), and for a
    // link whether its target exists.
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<QString>("at");

    QTest::newRow("link-to-file") << "link" << true << "";
    QTest::newRow("dangling-link") << "link" << false << "";
    QTest::newRow("fifo") << "fifo" << false << "";
    QTest::newRow("socket") << "socket" << false << "";
    QTest::newRow("directory") << "directory" << false << "";
    QTest::newRow("rotated-link-to-file") << "link" << true << ".1";
    QTest::newRow("rotated-dangling-link") << "link" << false << ".1";
    QTest::newRow("rotated-directory") << "directory" << false << ".1";
    // An older log of the player's is kept and appended to, with narrower rights.
    QTest::newRow("regular-file") << "regular" << false << "";
}

// Runs in a child process: a FIFO that blocked the open would hold the child,
// not the suite, and what the log layer says on standard error is all there
// is on the child's.
void TestLogFile::notARegularFile()
{
    QFETCH(QString, type);
    QFETCH(bool, targetExists);
    QFETCH(QString, at);

    const QString base = dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    const QString logDir = base + QStringLiteral("/log");
    const QString path = logDir + QStringLiteral("/launcher.log");
    const QString target = base + QStringLiteral("/elsewhere/target");
    QVERIFY(QDir().mkpath(logDir));
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    const QByteArray targetContent("someone else's file\n");
    const QFile::Permissions targetRights =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (targetExists)
        QVERIFY(writeFile(target, targetContent, targetRights));
    const QString entry = path + at;
    QVERIFY(makeEntry(type, entry, target));

    // Entries at a rotated name only meet the log when it rotates.
    const bool rotating = !at.isEmpty();
    const qint64 limit = rotating ? 2048 : 1 << 20;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("open-log"), path, QString::number(limit), QStringLiteral("2"),
                 QString::number(rotating ? 200 : 1)});
    QVERIFY(child.waitForStarted());
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        QFAIL("opening the log did not return");
    }
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    const QStringList said = QString::fromLocal8Bit(child.readAllStandardError())
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(child.exitCode(), 0);

    // Nothing was written or changed through a link.
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), targetContent);
        QCOMPARE(file.permissions() & QFile::Permissions(0x7077), targetRights);
    } else {
        QCOMPARE(typeAt(target), QStringLiteral("none"));
    }

    // The player has a log this run.
    QCOMPARE(typeAt(path), QStringLiteral("regular"));
    QVERIFY(fileLines(path).last().endsWith(QStringLiteral("info: last line")));
    QCOMPARE(QFile::permissions(path) & QFile::Permissions(0x7077),
             QFile::ReadOwner | QFile::WriteOwner);
    if (rotating) {
        QCOMPARE(typeAt(path + at), QStringLiteral("regular"));
        QVERIFY(QFileInfo(path).size() <= limit);
    }

    // What was there is kept under a name outside the rotation, and one line
    // on standard error says so.
    const QRegularExpression logName(QStringLiteral("^launcher\\.log(\\.\\d+)?$"));
    QStringList aside;
    const QStringList names = QDir(logDir).entryList(QDir::AllEntries | QDir::System |
                                                     QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!logName.match(name).hasMatch())
            aside << name;
    }
    if (type == QLatin1String("regular")) {
        QCOMPARE(aside, QStringList());
        QCOMPARE(said, QStringList());
        QCOMPARE(fileLines(path).first(), QStringLiteral("older line"));
        return;
    }
    QCOMPARE(aside.size(), 1);
    const QString kept = logDir + QLatin1Char('/') + aside.first();
    QCOMPARE(typeAt(kept), type);
    if (type == QLatin1String("link"))
        QCOMPARE(QFile::symLinkTarget(kept), target);
    if (type == QLatin1String("directory"))
        QCOMPARE(fileLines(kept + QStringLiteral("/inside")), QStringList{"kept"});
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().contains(entry) && said.first().contains(kept), qPrintable(said.first()));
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

void TestLogFile::repeatsFoldIntoOneLine_data()
{
    // Each input is "key=line"; the output is what is written, flushed last.
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("no repeats") << QStringList{"a=A1", "b=B1", "a=A2"}
                                << QStringList{"A1", "B1", "A2"};
    QTest::newRow("run then change") << QStringList{"a=A1", "a=A2", "a=A3", "b=B1"}
                                     << QStringList{"A1", "A3 (repeated 2 times)", "B1"};
    // The latest of the run is the one written with its count: its rate is
    // the one that stood when the run ended.
    QTest::newRow("run ended by flush")
        << QStringList{"a=A1", "a=A2"} << QStringList{"A1", "A2 (repeated 1 times)"};
    QTest::newRow("runs one after another")
        << QStringList{"a=A", "a=A", "b=B", "b=B", "b=B", "a=A"}
        << QStringList{"A", "A (repeated 1 times)", "B", "B (repeated 2 times)", "A"};
    QTest::newRow("nothing") << QStringList{} << QStringList{};
}

void TestLogFile::repeatsFoldIntoOneLine()
{
    QFETCH(QStringList, input);
    QFETCH(QStringList, written);

    logfile::RepeatFolder folder;
    QStringList out;
    for (const QString &entry : input)
        out +=
            folder.add(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    out += folder.flush();
    QCOMPARE(out, written);
    // After a flush the next line starts a run of its own.
    if (!input.isEmpty()) {
        const QString last = input.last();
        QCOMPARE(folder.add(last.section(QLatin1Char('='), 0, 0), QStringLiteral("again")),
                 QStringList{QStringLiteral("again")});
    }
}

void TestLogFile::secondFileBesideTheLog()
{
    // The game's output: bytes as they come, kept apart from the launcher's
    // lines, and rotated by the same rule.
    const QString launcherLog = dir.filePath(QStringLiteral("beside/launcher.log"));
    QVERIFY(logfile::open(launcherLog));
    const QString path = logfile::besideLog(launcherLog, QStringLiteral("game.log"));
    QCOMPARE(path, dir.filePath(QStringLiteral("beside/game.log")));

    logfile::RotatingFile game;
    QVERIFY(game.open(path, 100, 2));
    const QByteArray chunk(60, 'x');
    game.write(chunk);
    qWarning("launcher line");
    game.write("no newline");
    game.write(chunk);
    game.close();
    game.write("after close");

    QFile current(path);
    QVERIFY(current.open(QIODevice::ReadOnly));
    QCOMPARE(current.readAll(), chunk);
    QFile rotated(path + QStringLiteral(".1"));
    QVERIFY(rotated.open(QIODevice::ReadOnly));
    QCOMPARE(rotated.readAll(), chunk + "no newline");
    QCOMPARE(QFileInfo(path).permissions() & QFile::Permissions(0x0077), QFile::Permissions());
    const QStringList launcherLines = fileLines(launcherLog);
    QVERIFY(launcherLines.last().endsWith(QLatin1String("warning: launcher line")));
    QVERIFY(launcherLines.filter(QStringLiteral("xxx")).isEmpty());
}

namespace {
// open-log <path> <maxBytes> <keep> <lines>: opens the log as the launcher
// does, logs that many lines and a last one; exits 0 when the log was opened.
int childOpenLog(const QStringList &arguments)
{
    // Standard error carries only what the log layer itself says.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    logfile::install();
    const bool opened = logfile::open(arguments.value(2), arguments.value(3).toLongLong(),
                                      arguments.value(4).toInt());
    const int lines = arguments.value(5).toInt();
    for (int i = 0; i < lines; ++i)
        qInfo() << "line" << i << QString(40, QLatin1Char('x'));
    qInfo("last line");
    logfile::close();
    return opened ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("open-log"))
        return childOpenLog(app.arguments());
    TestLogFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logfile.moc"
