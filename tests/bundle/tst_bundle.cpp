// The bundle on a machine without Qt: the tarball unpacked into a clean Debian
// root that has only the libraries of packaging/bundle-exclude.list, checked
// with that root's ldd and run there against a loopback update server,
// tracker and seeder, with windows found and clicked from outside.
#include "support/httpfixture.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "window/launcherprocess.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using testsupport::HttpFixture;
using testsupport::readFile;

namespace {
// Where the tree sits in the root: the prefix its desktop entry names.
const QString kTreeInRoot = QStringLiteral("/opt/velto-launcher");
// Also the name of the game's directory under the player's data directory, as the paths in
// reachesReadyAndStartsTheGame() show.
const QString kGame = QStringLiteral("Bundled Game");
const QString kTitle = kGame; // the window carries the game's name
// The unskinned window's buttons.
const QPoint kPlay(166, 326);
const QPoint kClose(336, 16);

// Stands in for the game. It records its working directory, adds one line per start, and then runs
// until the test creates the GAME_HOLD file, so the test decides how long the game lasts.
const QByteArray kGameScript = R"(#!/bin/sh
pwd > "$GAME_RECORD"
echo started >> "$GAME_STARTS"
while [ ! -e "$GAME_HOLD" ]; do sleep 0.05; done
rm -f "$GAME_HOLD"
)";

// Blank lines are dropped, so an empty file counts as no lines. The wait for the game's first
// start relies on that.
QStringList lines(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// True only for a normal exit with code 0. After a timeout the process is killed and waited for,
// and the output is left untouched; after a failing exit the output is still filled in, so callers
// can print it.
bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr,
         int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// packaging/bundle-exclude.list: the sonames the tree takes from the system,
// and those that may load from there only because an excluded one needs them.
struct ExcludeList
{
    QSet<QString> excluded;
    QSet<QString> dependencies;
    // The looser question, for libraries that were pulled in by others. A library that a file of
    // the tree names itself must be in excluded, which lddProblems() checks directly.
    bool allows(const QString &soname) const
    {
        return excluded.contains(soname) || dependencies.contains(soname);
    }
};

ExcludeList readExcludeList()
{
    ExcludeList list;
    const QString path =
        qEnvironmentVariable("VELTO_SOURCE_DIR") + QStringLiteral("/packaging/bundle-exclude.list");
    for (QString line : lines(path)) {
        // Everything from '#' on is a comment. The first word is the soname and only a third word
        // "dependency" changes its set; value(2) is empty on shorter lines, so those count as
        // excluded.
        line = line.section(QLatin1Char('#'), 0, 0);
        const QStringList words =
            line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.value(2) == QLatin1String("dependency"))
            list.dependencies.insert(words.at(0));
        else
            list.excluded.insert(words.at(0));
    }
    return list;
}

// Every ELF file of the tree, relative to it.
QStringList elfFiles(const QString &tree)
{
    QStringList files;
    // Symbolic links are passed over, so a library is listed once under its real file name and not
    // again for each link to it.
    QDirIterator it(tree, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // The literal is split because a hex escape takes in every hex digit that follows:
        // "\x7fELF" would read the E as part of the number.
        if (file.open(QIODevice::ReadOnly) && file.read(4) == "\x7f"
                                                              "ELF")
            files << QDir(tree).relativeFilePath(path);
    }
    files.sort();
    return files;
}

// The sonames a file names itself (DT_NEEDED), read on this machine.
QStringList neededBy(const QString &path)
{
    QByteArray out;
    if (!run(QStringLiteral("readelf"), {QStringLiteral("-d"), path}, &out))
        return {};
    QStringList needed;
    // Takes the name out of the brackets: a line with "(NEEDED) Shared library: [libc.so.6]" gives
    // libc.so.6.
    static const QRegularExpression re(
        QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[(.+)\\]"));
    for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            needed << m.captured(1);
    }
    return needed;
}

// The clean root, and a way to run a command in it with a tree at /opt and
// this test's own HOME and /tmp.
class CleanRoot
{
public:
    explicit CleanRoot(const QString &rootPath)
        : root(rootPath)
        , home(work.filePath(QStringLiteral("home")))
        , tmp(work.filePath(QStringLiteral("tmp")))
    {
        QDir().mkpath(home + QStringLiteral("/player"));
        QDir().mkpath(tmp);
    }

    // The player's HOME and /tmp as seen from outside.
    QString outsideHome() const { return home + QStringLiteral("/player"); }
    QString outsideTmp() const { return tmp; }

    // The arguments for unshare: a mount namespace of its own, then the run-in-root script with
    // its four directories, then the command. Private propagation keeps mounts made in there from
    // reaching the rest of the machine.
    QStringList arguments(const QString &opt, const QStringList &command) const
    {
        return QStringList{QStringLiteral("--mount"),
                           QStringLiteral("--propagation"),
                           QStringLiteral("private"),
                           QStringLiteral("--"),
                           qEnvironmentVariable("VELTO_SOURCE_DIR") +
                               QStringLiteral("/tests/bundle/run-in-root"),
                           root,
                           opt,
                           home,
                           tmp} +
               command;
    }

    // A player's environment, nothing of this machine's.
    QProcessEnvironment environment() const
    {
        // Starts empty instead of from the system environment, so a library path or Qt variable
        // set on this machine can't hide a fault in the bundle. Only DISPLAY is taken over. HOME
        // and TMPDIR are paths inside the root, seen from outside through outsideHome() and
        // outsideTmp().
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), QStringLiteral("/home/player"));
        env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }

    // Unlike the free run(), this needs a valid output pointer and fills it in every case, even
    // with the partial output of a command that timed out.
    bool run(const QString &opt, const QStringList &command, QByteArray *output) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("unshare"), arguments(opt, command));
        const bool finished = process.waitForFinished(120000);
        *output = process.readAll();
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

private:
    // Must stay the first member: the constructor builds home and tmp from it, and members are
    // initialised in the order of declaration.
    QTemporaryDir work;
    QString root;
    QString home;
    QString tmp;
};

// What the root's own ldd says about every ELF file of the tree under opt:
// one line per fault, naming the library. Empty when every library the tree
// names itself loads from the tree or is on the exclude list, and everything
// that loads from the system is on the list.
QStringList lddProblems(const CleanRoot &root, const QString &opt, const ExcludeList &list)
{
    const QString tree = opt + QStringLiteral("/velto-launcher");
    const QStringList files = elfFiles(tree);
    if (files.isEmpty())
        return {QStringLiteral("no ELF files in %1").arg(tree)};
    // The same files under the path they have inside the root: lib/a.so becomes
    // /opt/velto-launcher/lib/a.so.
    QStringList inRoot;
    for (const QString &file : files)
        inRoot << kTreeInRoot + QLatin1Char('/') + file;
    QByteArray out;
    // One shell checks all files and prints a "== " heading before each. The extra "sh" fills $0,
    // so that the first file lands in $1 and is not lost to the loop. The result is ignored
    // because the exit status is only that of the last ldd; the headings are counted instead.
    root.run(opt,
             QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                         QStringLiteral("for f; do echo \"== $f\"; ldd \"$f\" 2>&1; done"),
                         QStringLiteral("sh")} +
                 inRoot,
             &out);

    QStringList problems;
    // The first heading has no line break before it and is counted apart: three files give 2 + 1.
    // Any other total means the loop did not get through, and an incomplete listing must not pass
    // as one without faults.
    if (out.count("\n== ") + int(out.startsWith("== ")) != files.size())
        return {QStringLiteral("ldd did not run in the root: ") + QString::fromLocal8Bit(out)};
    QString file;
    QStringList needed;
    // Matches "libz.so.1 => /lib/libz.so.1 (0x...)". For "libz.so.1 => not found" the second group
    // is just the word "not", which is tested for below.
    static const QRegularExpression resolvedRe(QStringLiteral("^\\s*(\\S+) => (\\S+)"));
    // The dynamic loader is listed by its absolute path alone, without an arrow.
    static const QRegularExpression loaderRe(QStringLiteral("^\\s*(/\\S+) \\(0x"));
    for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("== "))) {
            // Cuts the heading mark and then the prefix with its slash, which leaves the path
            // relative to the tree. The lines up to the next heading belong to this file.
            file = line.mid(3).mid(kTreeInRoot.size() + 1);
            needed = neededBy(tree + QLatin1Char('/') + file);
            continue;
        }
        QString name;
        QString path;
        if (const QRegularExpressionMatch m = resolvedRe.match(line); m.hasMatch()) {
            name = m.captured(1);
            path = m.captured(2);
        } else if (const QRegularExpressionMatch l = loaderRe.match(line); l.hasMatch()) {
            name = QFileInfo(l.captured(1)).fileName();
            path = l.captured(1);
        } else {
            // Other lines without a path, such as the kernel's linux-vdso entry, name no file that
            // could be bundled and are passed over.
            if (line.contains(QLatin1String("not a dynamic executable")))
                problems << QStringLiteral("%1: %2").arg(file, line.trimmed());
            continue;
        }
        if (path == QLatin1String("not")) {
            problems << QStringLiteral("%1: not found (loading %2)").arg(name, file);
        } else if (!path.startsWith(kTreeInRoot + QLatin1Char('/'))) {
            // Two degrees of strictness. A library the file names itself must be on the list in
            // its own right; one that arrives through another library may also be marked as a
            // dependency. So a dependency entry does not excuse a file of the tree that links to
            // that library directly.
            if (needed.contains(name) && !list.excluded.contains(name))
                problems << QStringLiteral("%1 (needed by %2) loads from the system: %3")
                                .arg(name, file, path);
            else if (!list.allows(name))
                problems << QStringLiteral("%1 (loaded for %2) comes from the system and is "
                                           "not on the exclude list: %3")
                                .arg(name, file, path);
        }
    }
    problems.removeDuplicates();
    return problems;
}
} // namespace

// Qt Test runs the slots in the order they are declared, and the order matters:
// reachesReadyAndStartsTheGame() adds a game_config to the unpacked tree, so
// treeIsTheBundleAStudioShips(), which requires that there is none, has to come before it. The
// root, the tree and the exclude list are set up once and shared by all tests.
class TestBundle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void treeIsTheBundleAStudioShips();
    void everyLibraryLoadsFromTheTreeOrTheList();
    void missingLibraryIsNamed_data();
    void missingLibraryIsNamed();
    void reachesReadyAndStartsTheGame();
    void speaksTlsWithTheTreesOpenSsl();

private:
    QString file(const QString &name) const { return work.filePath(name); }
    QString opt() const { return file(QStringLiteral("opt")); }
    QString tree() const { return opt() + QStringLiteral("/velto-launcher"); }
    void setUpSwarm();

    // Declared before the servers and the root, so it is destroyed after them and their files last
    // as long as they do.
    QTemporaryDir work;
    std::unique_ptr<CleanRoot> root;
    ExcludeList excludeList;
    QByteArray published;
    std::unique_ptr<testsupport::Tracker> tracker;
    std::unique_ptr<testsupport::Seeder> seeder;
    std::unique_ptr<HttpFixture> http;
};

void TestBundle::initTestCase()
{
    VELTO_REQUIRE_NETNS();
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (scripts/test starts Xvfb)");
    if (!runXdotool({QStringLiteral("version")}))
        QSKIP("needs xdotool");

    // Both come from outside the network namespace: scripts/test builds the
    // bundle and prepares the root (debootstrap downloads) before it enters.
    const QString rootPath = qEnvironmentVariable("VELTO_BUNDLE_ROOT");
    const QString tarball = qEnvironmentVariable("VELTO_BUNDLE");
    if (!QFileInfo::exists(rootPath + QStringLiteral("/bin/sh")) || !QFileInfo::exists(tarball)) {
        const char *missing =
            "no clean root or no bundle: run scripts/test (or tests/bundle/make-root "
            "<build>/bundle-root and cmake --build <build> --target bundle "
            "outside the network namespace)";
        // With this variable set, an absent bundle is a failure; otherwise a machine that never
        // built one just skips the tests.
        if (qEnvironmentVariableIsSet("VELTO_REQUIRE_BUNDLE"))
            QFAIL(missing);
        QSKIP(missing);
    }
    QVERIFY(work.isValid());
    excludeList = readExcludeList();
    // Guards against a list that was not found or not understood: it would be empty, and each
    // system library would then be reported as a fault.
    QVERIFY(excludeList.excluded.contains(QStringLiteral("libc.so.6")));
    root = std::make_unique<CleanRoot>(rootPath);

    QDir().mkpath(opt());
    QByteArray out;
    QVERIFY2(run(QStringLiteral("tar"),
                 {QStringLiteral("-xf"), tarball, QStringLiteral("-C"), opt()}, &out),
             out.constData());
    // The tarball must hold a single velto-launcher directory, as tree() and lddProblems() expect.
    QVERIFY(QFileInfo(tree() + QStringLiteral("/bin/velto-launcher")).isExecutable());
}

void TestBundle::cleanupTestCase()
{
    // Does nothing for pointers still empty, as when the set-up was skipped or the swarm was never
    // started.
    seeder.reset();
    tracker.reset();
    http.reset();
}

void TestBundle::treeIsTheBundleAStudioShips()
{
    // No game of ours in it; Qt sent to the tree's plug-ins; the licences of
    // what it bundles beside a list of where each file came from.
    QVERIFY(!QFileInfo::exists(tree() + QStringLiteral("/game_config")));
    QVERIFY(readFile(tree() + QStringLiteral("/bin/qt.conf")).contains("Plugins = plugins"));
    const QString licenses = tree() + QStringLiteral("/share/licenses/");
    // The size of a file that does not exist is 0, so this covers both an absent and an empty
    // licence.
    for (const char *package : {"libqt6core6", "libqt6gui6", "libtorrent-rasterbar2.0", "libssl3",
                                "libicu72", "libxcb-icccm4"})
        QVERIFY2(
            QFileInfo(licenses + QLatin1String(package) + QStringLiteral("/copyright")).size() > 0,
            package);
    const QStringList bundled = lines(licenses + QStringLiteral("bundled.txt"));
    for (const QString &elf : elfFiles(tree())) {
        if (elf.startsWith(QLatin1String("bin/")))
            continue;
        // Looks for the path, a tab and the start of a name. The path is escaped because its dots
        // would match any character, and the tab keeps libA.so.6 from being satisfied by the line
        // for libA.so.6.4.
        QVERIFY2(
            !bundled
                 .filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(elf) +
                                            QStringLiteral("\t[a-z0-9]")))
                 .isEmpty(),
            qPrintable(elf));
    }
    // The entry holds an absolute path, so it must agree with the place where the tree is put in
    // the root.
    QVERIFY(readFile(tree() + QStringLiteral("/share/applications/velto-launcher.desktop"))
                .contains("Exec=\"" + kTreeInRoot.toUtf8() + "/bin/velto-launcher\""));
}

void TestBundle::everyLibraryLoadsFromTheTreeOrTheList()
{
    // The counterpart to missingLibraryIsNamed(): the whole tree must give no problem, so that one
    // found there comes from the removed file.
    const QStringList problems = lddProblems(*root, opt(), excludeList);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestBundle::missingLibraryIsNamed_data()
{
    // The file to remove, relative to the tree, and the soname that ldd then reports. The two
    // differ because the real file carries the full version.
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QString>("soname");
    QTest::addColumn<bool>("launcherNeedsIt");
    QTest::newRow("the launcher's own") << QStringLiteral("lib/libtorrent-rasterbar.so.2.0.8")
                                        << QStringLiteral("libtorrent-rasterbar.so.2.0") << true;
    QTest::newRow("one only the xcb plug-in needs") << QStringLiteral("lib/libxcb-icccm.so.4.0.0")
                                                    << QStringLiteral("libxcb-icccm.so.4") << false;
    QTest::newRow("one of Qt's, two links away")
        << QStringLiteral("lib/libicudata.so.72.1") << QStringLiteral("libicudata.so.72") << false;
}

void TestBundle::missingLibraryIsNamed()
{
    QFETCH(QString, removed);
    QFETCH(QString, soname);
    QFETCH(bool, launcherNeedsIt);

    // A copy of hard links: removing a name from it leaves the tree whole.
    QTemporaryDir broken(file(QStringLiteral("broken-XXXXXX")));
    QByteArray out;
    // Hard links can't cross file systems, hence the copy lies inside work, next to the original.
    // cp puts it at velto-launcher below the target, which is the layout lddProblems() looks for.
    QVERIFY2(run(QStringLiteral("cp"), {QStringLiteral("-al"), tree(), broken.path()}, &out),
             out.constData());
    QVERIFY(QFile::remove(broken.filePath(QStringLiteral("velto-launcher/") + removed)));

    const QStringList problems = lddProblems(*root, broken.path(), excludeList);
    // Stops before the name of the loading file, since several files may need the library and any
    // of them will do.
    const QString expected = soname + QStringLiteral(": not found (loading ");
    QVERIFY2(!problems.filter(expected).isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));

    if (launcherNeedsIt) {
        // The player sees the loader name it too.
        LauncherProcess launcher(
            QStringLiteral("unshare"),
            root->arguments(broken.path(), {kTreeInRoot + QStringLiteral("/bin/velto-launcher")}),
            root->environment());
        QVERIFY(launcher.start());
        QVERIFY(launcher.waitForExit());
        // The dynamic loader's own exit code when a needed library can't be loaded; the launcher's
        // main() has not been reached.
        QCOMPARE(launcher.exitCode(), 127);
        QVERIFY2(launcher.standardError().contains(soname), qPrintable(launcher.standardError()));
    }
}

// Publishes a small game and keeps the servers in members, so that they go on running after this
// returns. A failed check here ends only this function, which is why the caller asks
// currentTestFailed().
void TestBundle::setUpSwarm()
{
    // The payload and the game script live outside the root; the launcher
    // downloads them into its HOME inside.
    PublishedGame game = publishGame(
        work.path(),
        {{QStringLiteral("data/world.pak"), 2 * 1024 * 1024}, {QStringLiteral("readme.txt"), 100}},
        kGameScript);
    QVERIFY2(game.error.isEmpty(), qPrintable(game.error));
    published = game.torrent;
    tracker = std::move(game.tracker);
    seeder = std::move(game.seeder);
    http = std::move(game.http);
}

void TestBundle::reachesReadyAndStartsTheGame()
{
    setUpSwarm();
    if (QTest::currentTestFailed())
        return;
    // The studio's step: its game_config beside the unpacked tree.
    QDir().mkpath(tree() + QStringLiteral("/game_config"));
    QFile cfg(tree() + QStringLiteral("/game_config/game.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("[global]\nname=" + kGame.toUtf8() + "\nchannel=" +
              http->url(QStringLiteral("/channel/")).toUtf8() + "\nexecutable=linux/game\n");
    // Writes out what is still buffered before the launcher reads the file.
    cfg.close();

    QProcessEnvironment env = root->environment();
    // Paths as the game sees them. The test finds the same files under outsideTmp().
    env.insert(QStringLiteral("GAME_RECORD"), QStringLiteral("/tmp/record"));
    env.insert(QStringLiteral("GAME_STARTS"), QStringLiteral("/tmp/starts"));
    env.insert(QStringLiteral("GAME_HOLD"), QStringLiteral("/tmp/hold"));
    const QString starts = root->outsideTmp() + QStringLiteral("/starts");
    LauncherProcess launcher(
        QStringLiteral("unshare"),
        root->arguments(opt(), {kTreeInRoot + QStringLiteral("/bin/velto-launcher")}), env);
    QVERIFY(launcher.start());
    const quint64 window = launcher.waitForWindow(kTitle, 30000);
    QVERIFY2(window, qPrintable(launcher.standardError()));

    // Play takes a click once the data is complete: Ready.
    QDeadlineTimer deadline(90000);
    // The test can't see when the download is complete, so it clicks every half second until the
    // game script has logged a start. It gives up after 90 seconds, or at once when the launcher
    // has ended.
    while (lines(starts).isEmpty() && !deadline.hasExpired() && launcher.isRunning()) {
        launcher.click(window, kPlay.x(), kPlay.y());
        QTest::qWait(500);
    }
    // Exactly one: the repeated clicks must not have started the game twice.
    QVERIFY2(lines(starts).size() == 1, qPrintable(QStringLiteral("%1 requests; launcher said:\n%2")
                                                       .arg(http->requests().size())
                                                       .arg(launcher.standardError())));
    const QString dataInRoot = QStringLiteral("/home/player/.local/share/Tarnwick/") + kGame;
    // With executable=linux/game the game has to be started in the directory of its executable,
    // not in that of the launcher.
    QCOMPARE(lines(root->outsideTmp() + QStringLiteral("/record")),
             QStringList{dataInRoot + QStringLiteral("/game_data/linux")});
    // An empty result means that the downloaded tree equals the seeded one.
    QCOMPARE(testsupport::compareTrees(file(QStringLiteral("seed")),
                                       root->outsideHome() +
                                           QStringLiteral("/.local/share/Tarnwick/") + kGame +
                                           QStringLiteral("/game_data")),
             QString());

    // What the running launcher has mapped, seen from its own root: the
    // tree's libraries, or the system's on the list (dlopen included).
    QByteArray maps;
    // Enters the launcher's mount namespace and root, so the listed paths read as
    // /opt/velto-launcher/... there. No pid namespace was asked for, so the pid is the same number
    // on both sides.
    QVERIFY2(run(QStringLiteral("nsenter"),
                 {QStringLiteral("--target"), QString::number(launcher.pid()),
                  QStringLiteral("--mount"), QStringLiteral("--root"), QStringLiteral("/bin/cat"),
                  QStringLiteral("/proc/%1/maps").arg(launcher.pid())},
                 &maps),
             maps.constData());
    QSet<QString> fromSystem;
    bool sawQtOfTheTree = false;
    for (const QString &line : QString::fromUtf8(maps).split(QLatin1Char('\n'))) {
        // The path is the sixth field of a maps line. Taking everything from there on keeps names
        // with blanks whole, and trimming removes the padding in front.
        const QString path = line.section(QLatin1Char(' '), 5).trimmed();
        if (!path.startsWith(QLatin1Char('/')) || !path.contains(QLatin1String(".so")))
            continue;
        sawQtOfTheTree =
            sawQtOfTheTree || path == kTreeInRoot + QStringLiteral("/lib/libQt6Core.so.6.4.2");
        if (path.startsWith(kTreeInRoot + QLatin1Char('/')))
            continue;
        // The system's file, by its soname: libc.so.6 is a link to itself here.
        const QString name = QFileInfo(path).fileName();
        // maps shows the real file, whose name may be longer than the soname: libA.so.6.4.0 is
        // allowed by libA.so.6. The added dot keeps libA.so.1 from allowing libA.so.12.
        bool allowed = excludeList.allows(name);
        for (const QString &soname : excludeList.excluded + excludeList.dependencies)
            allowed = allowed || name.startsWith(soname + QLatin1Char('.'));
        if (!allowed)
            fromSystem.insert(path);
    }
    // Shows that the listing was read and understood. An empty one would leave fromSystem empty
    // too and pass the next check for nothing.
    QVERIFY(sawQtOfTheTree);
    QVERIFY2(fromSystem.isEmpty(),
             qPrintable(QStringList(fromSystem.values()).join(QLatin1Char('\n'))));

    // The game is still waiting for its hold file, so the launcher's window must be out of sight
    // by now.
    QTRY_VERIFY_WITH_TIMEOUT(launcher.visibleWindow(kTitle) == 0, 10000);
    // Opening for writing creates the file, which ends the script's loop and with it the game. The
    // window then has to come back.
    QFile(root->outsideTmp() + QStringLiteral("/hold")).open(QIODevice::WriteOnly);
    QVERIFY(launcher.waitForWindow(kTitle, 10000));
    QVERIFY(launcher.click(window, kClose.x(), kClose.y()));
    QVERIFY(launcher.waitForExit(15000));
    QCOMPARE(launcher.exitCode(), 0);
}

void TestBundle::speaksTlsWithTheTreesOpenSsl()
{
    // Qt opens libssl with dlopen, so no ldd sees it and the root has none:
    // a TLS handshake record proves the tree's copy was found.
    QTcpServer server;
    // Takes any free port on the loopback address; the configuration below names the one it got.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    // The server never answers. The first bytes the client sends are all the test needs, so no
    // certificate is involved.
    connect(&server, &QTcpServer::newConnection, &server, [&server, &received] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, &received] { received += socket->readAll(); });
    });
    QFile cfg(tree() + QStringLiteral("/game_config/game.cfg"));
    // The directory is there already if the game test ran, but not when this test is run alone.
    // The configuration is replaced either way.
    QDir().mkpath(QFileInfo(cfg).absolutePath());
    QVERIFY(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cfg.write("[global]\nname=TLS Game\nchannel=https://127.0.0.1:" +
              QByteArray::number(server.serverPort()) + "/\nexecutable=linux/game\n");
    cfg.close();

    LauncherProcess launcher(
        QStringLiteral("unshare"),
        root->arguments(opt(), {kTreeInRoot + QStringLiteral("/bin/velto-launcher")}),
        root->environment());
    QVERIFY(launcher.start());
    // Keeps the event loop turning while it waits, without which the server would accept no
    // connection.
    QTRY_VERIFY2_WITH_TIMEOUT(!received.isEmpty(), qPrintable(launcher.standardError()), 20000);
    // A TLS record starts with its content type, and 0x16 is the one for a handshake. A plain HTTP
    // request would start with a letter.
    QCOMPARE(received.at(0), char(0x16));
}

QTEST_GUILESS_MAIN(TestBundle)
#include "tst_bundle.moc"
