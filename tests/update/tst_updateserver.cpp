// The update client against a real HTTP server on 127.0.0.1.
#include "app/launchercontext.h"
#include "support/httpfixture.h"
#include "support/modalanswerer.h"
#include "support/swarm.h"
#include "support/testsupport.h"
#include "sync/format/torrentcheck.h"
#include "update/updateserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::HttpFixture;
using testsupport::readFileOrMarker;

// Needed because badUpdateKeepsOldFile_data() has a column of this type and QFETCH takes it back
// out of a QVariant. The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(testsupport::HttpFixture::Reply)

namespace {

// The explicit length of 62 is needed: a NUL follows the dictionary, and a plain C string would
// stop there and lose the last three bytes. Any edit to the text means counting again and renewing
// the digest below.
const QByteArray oldTorrent("d8:announce30:http://127.0.0.1/announce4:infod4:name3:olde\0old", 62);
// MD5 of all 62 bytes above. reply() expects it as the last part of the requested path, so the two
// constants change together.
const QString oldTorrentMd5 = QStringLiteral("4d2a6e0d4d2647625083ea066816f515");

// These texts are compared letter for letter with what the message signal carries, and are also
// looked up as translation keys under the context UpdateServer. They must be spelled exactly as
// the client emits them.
const QString connecting = QStringLiteral("Connecting to update server");
const QString connectError = QStringLiteral("Error connectin to update server");
const QString noUpdates = QStringLiteral("No updates avaliable");
const QString tryAgain = QStringLiteral("Update launcher and try again!");
const QString applying = QStringLiteral("Applying update to game BT-info");
const QString updated = QStringLiteral("BT-info updated");
const QString unableToWrite = QStringLiteral("Unable to write BT-info");
const QString insane = QStringLiteral("Update server is insane.");
const QString damaged = QStringLiteral("BT-info update is damaged");

// The verdict and the largest torrent file the launcher takes.
constexpr qint64 maxReply = maxGameTorrentSize + 7;

// The title does double duty: ModalAnswerer is given it to find the box, and reply() compares it
// with the box that was seen.
const QString boxTitle = QStringLiteral("Launcher need to be updated");
const QString boxText =
    QStringLiteral("Launcher need to be updated, this version is too old.\nOpen update page?");

// Repeatable filler with NULs in it, not a real torrent: byte 0 is 0, byte 1 is 131, byte 2 is 262
// & 0xff = 6, byte 7 is (917 + 1) & 0xff = 150. The "three-reads" digest in calculateMD5_data()
// depends on this formula.
QByteArray binaryTorrent(int size)
{
    // The multiplication is done in 64 bits because i * 131 would overflow an int once i passes
    // about 16 million.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((qint64(i) * 131 + i / 7) & 0xff);
    return bytes;
}

// A valid torrent of `name` (a folder of two files, or one file) made in a
// directory that lives as long as the test, padded with a binary comment to
// `size` bytes when that is larger.
QByteArray torrentOf(const QString &name, bool folder = true, int size = 0)
{
    // Static, so it is made on the first call and shared by later ones. That first call comes from
    // a data function, after initTestCase() has set TMPDIR, so this directory lies in the test's
    // own temporary directory too.
    static QTemporaryDir fixtures;
    // The last path component is the bare name, which becomes the name inside the torrent. The
    // "-dir" and "-file" parents keep a folder and a file of the same name apart, as with "linux",
    // which is asked for in both forms.
    const QString root = fixtures.filePath(name + (folder ? "-dir/" : "-file/") + name);
    const QList<testsupport::PayloadFile> files =
        folder ? QList<testsupport::PayloadFile>{{QStringLiteral("game"), 40000},
                                                 {QStringLiteral("data/level.pak"), 70000}}
               : QList<testsupport::PayloadFile>{{QString(), 40000}};
    // Any failure to build the fixture is reported as an empty array, so a caller that depends on
    // the content has to check it, as writeFailureKeepsOldFile() does with the size.
    if (folder) {
        if (!testsupport::makePayload(root, files))
            return QByteArray();
    } else {
        QDir().mkpath(QFileInfo(root).absolutePath());
        QFile file(root);
        if (!file.open(QIODevice::WriteOnly) || file.write(binaryTorrent(40000)) != 40000)
            return QByteArray();
    }
    // The torrent file goes beside the payload, not into it, so it never becomes part of the
    // folder it describes.
    const QString path = root + QStringLiteral(".torrent");
    // The publisher makes torrents of folders only: a torrent of one file
    // comes from another tool.
    if (testsupport::makeTorrent(
            root, path, QStringLiteral("http://127.0.0.1:9/announce"), 16 * 1024, QString(),
            folder ? testsupport::TorrentFormat::Shipped : testsupport::TorrentFormat::V1Only)
            .infoHash.isEmpty())
        return QByteArray();
    QByteArray bytes = readFileOrMarker(path);
    // libtorrent takes the keys of a dictionary in any order.
    const int need = size - int(bytes.size()) - 10;
    // The 10 taken off above is the fixed cost of the new entry: nine bytes for "7:comment" and
    // one for the colon after the length. With size 0, or a torrent already large enough, need is
    // not positive and the bytes stay as they were made.
    if (need > 0) {
        // n and its own decimal digits must together fill need. For need = 1490 the loop goes down
        // from 1490 to 1486, since 1486 + 4 digits = 1490. Where the digit count changes there may
        // be no exact fit: need = 102 gives n = 99 and a result one byte short.
        int n = need;
        while (n + QByteArray::number(n).size() > need)
            --n;
        // Position 1 is right after the "d" that opens the outer dictionary, so the info
        // dictionary is left untouched.
        bytes.insert(1, "7:comment" + QByteArray::number(n) + ':' + binaryTorrent(n));
    }
    return bytes;
}

// Records every address handed to the desktop, for every scheme a page could
// name, so nothing real is ever started.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // In order of arrival. The catcher outlives the single rows, so init() empties this list
    // before each of them.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the name "open" given as a string, so it must stay an
    // invokable slot with this name and a QUrl argument.
    void open(const QUrl &url) { opened.append(url); }
};

// initTestCase() and cleanupTestCase() both walk this list, so a scheme added here is caught and
// released without further changes.
const QStringList caughtSchemes = {QStringLiteral("http"), QStringLiteral("https"),
                                   QStringLiteral("file"), QStringLiteral("ftp")};

// Returns every text unchanged and remembers which (context, text) pairs were
// looked up, to tell translated texts from plain ones.
class RecordingTranslator : public QTranslator
{
public:
    // Keys have the form "UpdateServer|No updates avaliable". Mutable because translate() is const
    // in the base class.
    mutable QSet<QString> lookups;
    // No translation file is loaded, so the base class would report this translator as empty.
    // Saying otherwise presents it to Qt as one that has texts to give.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        lookups.insert(QString::fromUtf8(context) + QLatin1Char('|') +
                       QString::fromUtf8(sourceText));
        // A null string means "not found", and Qt then falls back to the source text. The messages
        // therefore still equal the plain constants above.
        return QString();
    }
};

// Makes the next write of the torrent file fail in a way root cannot bypass.
class WriteFault
{
    // The object owns a change to the whole process or to a directory. A copy would undo it a
    // second time, or while the other copy still needs it.
    Q_DISABLE_COPY_MOVE(WriteFault)

public:
    WriteFault(const QString &faultKind, const QString &directory)
        : kind(faultKind)
        , dir(directory)
    {
    }
    // Covers the test function leaving early at a failed check: the next row must not start with a
    // file size limit or without root.
    ~WriteFault() { lift(); }

    void apply()
    {
        // The server's handler calls this for every request. A second pass would save the already
        // lowered limit as the previous one, and lift() could then never restore the real one.
        if (applied)
            return;
        // Set before the first step, so that lift() also undoes a fault that was only half
        // applied, as when the check of seteuid() returns early.
        applied = true;
        if (kind == QLatin1String("file-too-large")) {
            // The process may not grow any file past 1 KiB; the kernel says
            // EFBIG instead of killing it once SIGXFSZ is ignored.
            previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            // The limit applies to the whole process, so the old values are kept for lift(). Only
            // the soft limit is lowered: the hard one stays, and an unprivileged process may raise
            // the soft limit back up to it.
            getrlimit(RLIMIT_FSIZE, &previousLimit);
            rlimit small = previousLimit;
            small.rlim_cur = 1024;
            setrlimit(RLIMIT_FSIZE, &small);
        } else {
            // No new file may appear beside the torrent file.
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
            // Root ignores permission bits, so the read-only directory would stop nothing. Only
            // the effective user changes, which leaves the process able to return to root in
            // lift().
            if (geteuid() == 0) {
                QVERIFY(seteuid(65534) == 0);
                // Reached only when the switch worked, because QVERIFY returns from the function
                // otherwise.
                droppedRoot = true;
            }
        }
    }

    // Called by the test before it inspects the files and again by the destructor. The flag turns
    // the second call into a no-op.
    void lift()
    {
        if (!applied)
            return;
        applied = false;
        if (kind == QLatin1String("file-too-large")) {
            // The limit is restored before the signal handler, so there is no moment when a large
            // write could meet the low limit with SIGXFSZ back at its earlier action.
            setrlimit(RLIMIT_FSIZE, &previousLimit);
            std::signal(SIGXFSZ, previousHandler);
        } else {
            // Root comes back first, as the directory's permissions can only be changed by its
            // owner or root. Failing here ends the whole run, since every later row would
            // otherwise work as the wrong user.
            if (droppedRoot && seteuid(0) != 0)
                qFatal("could not regain root after the write fault");
            droppedRoot = false;
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

private:
    // "file-too-large" selects the size limit. Every other value takes the directory route, in
    // apply() and lift() alike.
    QString kind;
    QString dir;
    bool applied = false;
    bool droppedRoot = false;
    // This and previousHandler hold saved state only between apply() and lift() of the
    // "file-too-large" kind.
    rlimit previousLimit{};
    void (*previousHandler)(int) = SIG_DFL;
};

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort()
{
    // Port 0 lets the system pick a free port. Closing the probe then leaves a number where a
    // connection is refused, without relying on a fixed port being unused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Each row runs between init() and cleanup(), with a new sandbox and a new HTTP server. A typical
// row writes the configuration and old torrent with prepare(), scripts the server's reply, starts
// checkUpdates(), waits for the client's signals, and then checks messages, log, request and the
// files on disk. The catcher and the temporary directory are shared by all rows.
class TestUpdateServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void calculateMD5_data();
    void calculateMD5();
    void reply_data();
    void reply();
    void missingTorrentFileSendsEmptyDigest();
    void writeFailureKeepsOldFile_data();
    void writeFailureKeepsOldFile();
    void badUpdateKeepsOldFile_data();
    void badUpdateKeepsOldFile();

private:
    // Writes game.cfg with the given channel (none when null) and the old
    // torrent file.
    void prepare(const QString &channel);

    // Holds the configuration and the torrent file of the current row. paths() points into it
    // after prepare().
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<HttpFixture> server;
    // A plain member, not remade per row, because the URL handlers set in initTestCase() point to
    // it until cleanupTestCase().
    UrlCatcher catcher;
};

void TestUpdateServer::initTestCase()
{
    // A temporary directory of this test's own, open to all like /tmp, so
    // that what the client leaves there can be counted.
    static QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // QTemporaryDir creates directories for their owner alone. The write fault may switch the
    // process to user 65534, who must still be able to create temporary files here.
    QVERIFY(chmod(QFile::encodeName(tmp.path()).constData(), 01777) == 0);
    // QDir::tempPath() reads TMPDIR, so from here on the sandboxes are made in this directory, and
    // badUpdateKeepsOldFile() looks here for leftovers of the client.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    for (const QString &scheme : caughtSchemes)
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
}

void TestUpdateServer::cleanupTestCase()
{
    // The handlers refer to a member of this object, so they are taken out before it is destroyed.
    for (const QString &scheme : caughtSchemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void TestUpdateServer::init()
{
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(sandbox->isValid());
    server = std::make_unique<HttpFixture>();
    QVERIFY(server->listen());
    // An address opened in an earlier row would otherwise count against this one.
    catcher.opened.clear();
}

void TestUpdateServer::cleanup()
{
    server.reset();
    sandbox.reset();
}

void TestUpdateServer::prepare(const QString &channel)
{
    // With a channel, the file ends up as the section line, the name and one "channel=" line.
    QByteArray cfg = "[global]\nname=Duskhollow\n";
    // Null leaves the key out altogether, which the "no-channel" row needs. An empty string that
    // is not null would still write a "channel=" line.
    if (!channel.isNull())
        cfg += "channel=" + channel.toUtf8() + "\n";
    // Has to come before getGameTorrentFile(), whose result lies in the launcher data directory
    // set up here.
    testsupport::setUpPaths(sandbox->path(), cfg);
    QFile torrent(getGameTorrentFile());
    QVERIFY(torrent.open(QIODevice::WriteOnly));
    // The bytes may still be buffered at this point. The file closes when the function returns, so
    // the caller sees it complete.
    QCOMPARE(torrent.write(oldTorrent), oldTorrent.size());
}

void TestUpdateServer::calculateMD5_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QString>("digest");

    const QString empty = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    // The two rows differ only in null against empty, which calculateMD5() turns into "no file"
    // against "a file of zero bytes". Both must give the MD5 of no input, so a missing file is not
    // an error here.
    QTest::newRow("missing-file") << QByteArray() << empty;
    QTest::newRow("empty-file") << QByteArray("") << empty;
    QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    // Spans two full 4096-byte reads and a short one, NUL bytes included.
    QTest::newRow("three-reads") << binaryTorrent(10000)
                                 << QStringLiteral("ac3a2603a9d0c523fe651742f81b386a");
}

void TestUpdateServer::calculateMD5()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);

    const QString path = sandbox->filePath(QStringLiteral("file"));
    if (!content.isNull()) {
        // The file lives in this inner block so that it is flushed and closed before the client
        // opens the same path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    UpdateServer client(launcherContext());
    QCOMPARE(client.calculateMD5(path), digest);
}

void TestUpdateServer::reply_data()
{
    // The columns fall into three groups: how the server and the player behave, what the client
    // must say and signal, and what must be on disk and handed to the desktop afterwards.
    QTest::addColumn<QString>("target");  // "server", "refused" or "no-channel"
    QTest::addColumn<QByteArray>("raw");  // what the server writes
    QTest::addColumn<bool>("closeAfter"); // false: then goes silent
    QTest::addColumn<int>("timeout");     // ms; 0 keeps the client's default
    QTest::addColumn<QString>("answer");  // how the launcher box is answered
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("outcome"); // "success(false)", "success(true)", "error", "none"
    QTest::addColumn<QString>("log");     // the one warning/critical line; "*" ends a prefix
    QTest::addColumn<QByteArray>("torrent");
    QTest::addColumn<QString>("opened"); // address handed to the desktop

    const auto ok = [](const QByteArray &body) { return HttpFixture::reply(200, body).raw; };
    const QString httpCode = QStringLiteral("critical: UpdateServer::requestFinished(): "
                                            "http_code != 200 ");
    const QString unknown = QStringLiteral("critical: UpdateServer::requestFinished(): "
                                           "unknown command in response ");
    const QString notWeb = QStringLiteral("warning: UpdateServer::requestFinished(): "
                                          "update page is not a web address ");
    const QStringList failed = {connecting, connectError};
    const QStringList unknownVerdict = {connecting, insane};
    const QStringList launcher = {connecting, tryAgain};
    // The folder is called "linux" because the client accepts only files inside a folder of that
    // name. Padding to 100000 bytes brings in the binary comment and with it the NULs that one row
    // needs.
    const QByteArray newTorrent = torrentOf(QStringLiteral("linux"), true, 100000);

    // HTTP status.
    QTest::newRow("302-not-followed")
        << "server" << HttpFixture::reply(302, "", {{"Location", "/followed"}}).raw << true << 0
        << "" << failed << "error" << httpCode + "302 \"\"" << oldTorrent << "";
    QTest::newRow("304") << "server" << HttpFixture::reply(304, "").raw << true << 0 << "" << failed
                         << "error" << httpCode + "304 \"\"" << oldTorrent << "";
    QTest::newRow("404") << "server" << HttpFixture::reply(404, "Not here").raw << true << 0 << ""
                         << failed << "error" << httpCode + "404 \"Not here\"" << oldTorrent << "";
    // The body alone would pass as a verdict. The row shows that the status is judged first.
    QTest::newRow("500-with-verdict")
        << "server" << HttpFixture::reply(500, "FRESH").raw << true << 0 << "" << failed << "error"
        << httpCode + "500 \"FRESH\"" << oldTorrent << "";
    // Status 0 stands for no HTTP answer at all. The refused, channel-less and silent cases all
    // end with it and with an empty body.
    QTest::newRow("refused") << "refused" << QByteArray() << true << 0 << "" << failed << "error"
                             << httpCode + "0 \"\"" << oldTorrent << "";
    QTest::newRow("no-channel") << "no-channel" << QByteArray() << true << 0 << "" << failed
                                << "error" << httpCode + "0 \"\"" << oldTorrent << "";
    // A server that accepts and never answers ends on the same path.
    QTest::newRow("silent-server-times-out")
        << "server" << QByteArray() << false << 300 << "" << failed << "error"
        << httpCode + "0 \"\"" << oldTorrent << "";

    // A body that broke off is no answer, whatever its first bytes say.
    const QByteArray truncated = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nUPDATE:half";
    // The header promises 1000 bytes, only the 11 of "UPDATE:half" arrive, and the connection
    // closes. The status is 200, so this must be caught as a failed transfer and not as a damaged
    // update.
    QTest::newRow("body-cut-off") << "server" << truncated << true << 0 << "" << failed << "error"
                                  << "critical: UpdateServer::requestFinished(): transfer failed "
                                     "200 *"
                                  << oldTorrent << "";
    // The same bytes with the connection left open: here the 300 ms time-out ends the wait.
    QTest::newRow("body-stalls-times-out")
        << "server" << truncated << false << 300 << "" << failed << "error"
        << "critical: UpdateServer::requestFinished(): transfer failed 200 *" << oldTorrent << "";

    // Verdicts.
    QTest::newRow("fresh") << "server" << ok("FRESH") << true << 0 << ""
                           << QStringList{connecting, noUpdates} << "success(false)"
                           << "" << oldTorrent << "";
    // FRESH counts as a prefix, so what follows it is ignored. The next rows show the limits of
    // that: neither lower case nor a leading blank is accepted.
    QTest::newRow("fresh-then-more") << "server" << ok("FRESH\nmore") << true << 0 << ""
                                     << QStringList{connecting, noUpdates} << "success(false)"
                                     << "" << oldTorrent << "";
    QTest::newRow("fresh-lower-case")
        << "server" << ok("fresh") << true << 0 << "" << unknownVerdict << "error"
        << unknown + "\"fresh\"" << oldTorrent << "";
    QTest::newRow("fresh-after-blank")
        << "server" << ok(" FRESH") << true << 0 << "" << unknownVerdict << "error"
        << unknown + "\" FRESH\"" << oldTorrent << "";
    QTest::newRow("empty-body") << "server" << ok("") << true << 0 << "" << unknownVerdict
                                << "error" << unknown + "\"\"" << oldTorrent << "";
    QTest::newRow("unknown-verdict")
        << "server" << ok("PATCH:abc") << true << 0 << "" << unknownVerdict << "error"
        << unknown + "\"PATCH:abc\"" << oldTorrent << "";

    // Guards the row below, which proves nothing without a NUL in the torrent. It also stops here
    // if torrentOf() failed and returned an empty array.
    QVERIFY(newTorrent.contains('\0'));
    QTest::newRow("update-torrent-with-nul")
        << "server" << ok("UPDATE:" + newTorrent) << true << 0 << ""
        << QStringList{connecting, applying, updated} << "success(true)"
        << "" << newTorrent << "";
    // Together with the 7 bytes of "UPDATE:" the body is exactly maxReply long and must be
    // accepted. "oversized-valid-torrent" in badUpdateKeepsOldFile_data() is the same case with
    // one byte more.
    const QByteArray largest = torrentOf(QStringLiteral("linux"), true, int(maxGameTorrentSize));
    QTest::newRow("update-torrent-at-the-size-limit")
        << "server" << ok("UPDATE:" + largest) << true << 0 << ""
        << QStringList{connecting, applying, updated} << "success(true)"
        << "" << largest << "";

    // The launcher is too old: the page is cut at the first NUL.
    const QByteArray page = "LAUNCHER:https://tarnwick.example/launcher?v=2";
    QTest::newRow("launcher-ok") << "server" << ok(page + QByteArray("\0junk", 5)) << true << 0
                                 << "ok" << launcher << "none"
                                 << "" << oldTorrent << "https://tarnwick.example/launcher?v=2";
    // Cancel, the Escape key and closing the window are three ways to say no. Each must leave the
    // desktop alone and log nothing.
    QTest::newRow("launcher-cancel")
        << "server" << ok(page) << true << 0 << "cancel" << launcher << "none"
        << "" << oldTorrent << "";
    QTest::newRow("launcher-escape")
        << "server" << ok(page) << true << 0 << "escape" << launcher << "none"
        << "" << oldTorrent << "";
    QTest::newRow("launcher-closed")
        << "server" << ok(page) << true << 0 << "close" << launcher << "none"
        << "" << oldTorrent << "";
    // The player agrees, yet nothing is opened: only a web address may reach the desktop. The
    // outcome is still "none", with a warning in the log as the only trace.
    QTest::newRow("launcher-file-scheme")
        << "server" << ok("LAUNCHER:file:///etc/passwd") << true << 0 << "ok" << launcher << "none"
        << notWeb + "\"file:///etc/passwd\"" << oldTorrent << "";
    QTest::newRow("launcher-no-page") << "server" << ok("LAUNCHER:") << true << 0 << "ok"
                                      << launcher << "none" << notWeb + "\"\"" << oldTorrent << "";
}

void TestUpdateServer::reply()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, raw);
    QFETCH(bool, closeAfter);
    QFETCH(int, timeout);
    QFETCH(QString, answer);
    QFETCH(QStringList, messages);
    QFETCH(QString, outcome);
    QFETCH(QString, log);
    QFETCH(QByteArray, torrent);
    QFETCH(QString, opened);

    QString channel = server->url(QStringLiteral("/chan/"));
    // The fixture server keeps listening in this case and the next, which is what lets the test
    // check later that no request reached it.
    if (target == QLatin1String("refused"))
        channel = QStringLiteral("http://127.0.0.1:%1/chan/").arg(closedPort());
    else if (target == QLatin1String("no-channel"))
        channel = QString();
    prepare(channel);
    server->setReply(HttpFixture::Reply{raw, closeAfter});

    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    testsupport::LogCapture capture;
    testsupport::ModalAnswerer boxes;
    // The answer is arranged before the check starts, because the box can hold up the test once it
    // is open. An empty answer means no box is expected, and an unknown word fails the row at the
    // end of this chain.
    if (answer == QLatin1String("ok"))
        boxes.answer(boxTitle, QMessageBox::Ok);
    else if (answer == QLatin1String("cancel"))
        boxes.answer(boxTitle, QMessageBox::Cancel);
    else if (answer == QLatin1String("escape"))
        boxes.answer(boxTitle, testsupport::ModalAnswerer::Dismissal::EscapeKey);
    else if (answer == QLatin1String("close"))
        boxes.answer(boxTitle, testsupport::ModalAnswerer::Dismissal::CloseWindow);
    else
        QVERIFY2(answer.isEmpty(), qPrintable(answer));
    UpdateServer client(launcherContext());
    if (timeout > 0)
        client.setTransferTimeout(timeout);
    QSignalSpy messageSpy(&client, &UpdateServer::message);
    QSignalSpy successSpy(&client, &UpdateServer::success);
    QSignalSpy errorSpy(&client, &UpdateServer::error);
    // A spy records one signal only and cannot tell what came before what. The three lambdas write
    // into a single list, so the order across signals can be compared.
    QStringList order;
    connect(&client, &UpdateServer::message, this,
            [&order] { order << QStringLiteral("message"); });
    connect(&client, &UpdateServer::success, this,
            [&order] { order << QStringLiteral("success"); });
    connect(&client, &UpdateServer::error, this, [&order] { order << QStringLiteral("error"); });

    client.checkUpdates();
    // The wait counts messages because every row has some, while the launcher rows end with
    // neither success nor error.
    QTRY_COMPARE_WITH_TIMEOUT(messageSpy.size(), messages.size(), 10000);
    QCoreApplication::removeTranslator(&translator);

    // The request as the server saw it.
    const QString url = channel + QStringLiteral("linux/latest/") + oldTorrentMd5;
    // The whole list of debug lines is compared, so an additional debug message from the client
    // fails here. In the "no-channel" row the logged address is just "linux/latest/" and the
    // digest, as the null channel adds nothing.
    QCOMPARE(
        capture.lines(QStringLiteral("debug")),
        QStringList({QStringLiteral("UpdateServer::checkUpdates() request started \"%1\"").arg(url),
                     QStringLiteral(">>>>> \"%1\"").arg(getGameTorrentFile())}));
    if (target == QLatin1String("server")) {
        QCOMPARE(server->requests().size(), 1); // a redirect is not followed
        const HttpFixture::Request request = server->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, "/chan/linux/latest/" + oldTorrentMd5.toLatin1());
        QCOMPARE(request.header("User-Agent"), QByteArray("VeltoLauncher/2"));
        QCOMPARE(request.headerCount("User-Agent"), 1);
        // An allow-list: the client may send nothing about the player or the machine beyond these
        // headers. Names are lowered before the lookup since header names ignore case.
        const QSet<QByteArray> transport = {"host", "user-agent", "connection", "accept-encoding",
                                            "accept-language"};
        for (const HttpFixture::Header &h : request.headers)
            QVERIFY2(transport.contains(h.first.toLower()), h.first.constData());
    } else {
        QVERIFY(server->requests().isEmpty());
    }

    // What the player and the launch sequence were told, in order.
    QStringList texts;
    for (const QList<QVariant> &args : messageSpy)
        texts << args.at(0).toString();
    QCOMPARE(texts, messages);
    // Finds a text that was emitted without going through translation, which would look right in
    // the comparison above.
    for (const QString &text : texts)
        QVERIFY2(translator.lookups.contains(QStringLiteral("UpdateServer|") + text),
                 qPrintable(text));
    // Messages come first and the closing signal last. For "fresh" that gives message, message,
    // success, and for a launcher row two messages and nothing more.
    QStringList expectedOrder(messages.size(), QStringLiteral("message"));
    if (outcome.startsWith(QLatin1String("success"))) {
        expectedOrder << QStringLiteral("success");
        QCOMPARE(successSpy.size(), 1);
        // The flag tells whether the torrent was replaced: true in the update rows, false when the
        // server said FRESH.
        QCOMPARE(successSpy.at(0).at(0).toBool(), outcome == QLatin1String("success(true)"));
    } else if (outcome == QLatin1String("error")) {
        expectedOrder << QStringLiteral("error");
    }
    QCOMPARE(order, expectedOrder);
    QCOMPARE(errorSpy.size(), outcome == QLatin1String("error") ? 1 : 0);

    // Only the client's own lines; the offscreen platform has warnings of its own.
    QStringList problems;
    for (const QString &level : {QStringLiteral("warning"), QStringLiteral("critical")}) {
        for (const QString &line : capture.lines(level)) {
            if (line.startsWith(QLatin1String("UpdateServer")))
                problems << level + QStringLiteral(": ") + line;
        }
    }
    if (log.isEmpty()) {
        QCOMPARE(problems, QStringList());
    } else {
        QCOMPARE(problems.size(), 1);
        // An expected line ending in "*" is compared without its last character and only as a
        // prefix, for lines that end in a reason worded elsewhere, such as "transfer failed 200
        // *".
        if (log.endsWith(QLatin1Char('*')))
            QVERIFY2(problems.first().startsWith(log.chopped(1)), qPrintable(problems.first()));
        else
            QCOMPARE(problems.first(), log);
    }

    // The launcher box, when there was one.
    const QList<testsupport::SeenBox> seen = boxes.boxes();
    // No box may appear in rows that did not plan an answer.
    if (answer.isEmpty()) {
        QCOMPARE(seen.size(), 0);
    } else {
        QCOMPARE(seen.size(), 1);
        const testsupport::SeenBox &box = seen.first();
        QCOMPARE(box.title, boxTitle);
        QCOMPARE(box.text, boxText);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        QVERIFY(!box.hadParent);
        // The box speaks the player's language like every other text.
        QVERIFY(translator.lookups.contains(QStringLiteral("UpdateServer|") + boxTitle));
        QVERIFY(translator.lookups.contains(QStringLiteral("UpdateServer|") + boxText));
    }
    // Checked in every row, so an address opened without the player's consent is caught wherever
    // it happens.
    if (opened.isEmpty())
        QCOMPARE(catcher.opened, QList<QUrl>());
    else
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(opened)});

    QCOMPARE(readFileOrMarker(getGameTorrentFile()), torrent);
    // Nothing left behind but the torrent replaced, kept for the search of
    // the data that moved.
    QStringList files{QStringLiteral("game.torrent")};
    // entryList() sorts by name, so the expected list has to be in that order too. Hidden files
    // are included to reveal temporary files that start with a dot.
    if (torrent != oldTorrent)
        files << QStringLiteral("game.torrent.previous");
    QCOMPARE(QDir(paths().launcher_data_path).entryList(QDir::Files | QDir::Hidden), files);
    if (torrent != oldTorrent)
        QCOMPARE(readFileOrMarker(getGameTorrentFile() + QStringLiteral(".previous")), oldTorrent);
}

void TestUpdateServer::missingTorrentFileSendsEmptyDigest()
{
    prepare(server->url(QStringLiteral("/chan/")));
    // prepare() has just written the file. Removing it leaves a complete configuration in which
    // only the torrent is absent.
    QVERIFY(QFile::remove(getGameTorrentFile()));
    server->setReply(HttpFixture::reply(200, "FRESH"));
    testsupport::LogCapture capture;

    UpdateServer client(launcherContext());
    QSignalSpy successSpy(&client, &UpdateServer::success);
    client.checkUpdates();
    // wait() looks for an emission after it is called, so this relies on checkUpdates() returning
    // before the reply is handled.
    QVERIFY(successSpy.wait(10000));

    QCOMPARE(server->requests().size(), 1);
    // The digest is that of zero bytes, the same one calculateMD5_data() expects for a missing
    // file.
    QCOMPARE(server->requests().first().target,
             QByteArray("/chan/linux/latest/d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(capture.lines(QStringLiteral("warning")), QStringList());
    QCOMPARE(capture.lines(QStringLiteral("critical")), QStringList());
}

void TestUpdateServer::writeFailureKeepsOldFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("size");
    // Smaller than a file buffer: the failure only shows when the file is
    // flushed, which is where a buffered QSaveFile loses it.
    QTest::newRow("file-too-large-buffered") << "file-too-large" << 2000;
    // Far beyond the 1 KiB limit and larger than a usual file buffer, so here the write itself can
    // fail and not just the final flush.
    QTest::newRow("file-too-large") << "file-too-large" << 64 * 1024;
    QTest::newRow("directory-not-writable") << "directory-not-writable" << 2000;
    QTest::newRow("directory-not-writable-large") << "directory-not-writable" << 3 * 1024 * 1024;
}

void TestUpdateServer::writeFailureKeepsOldFile()
{
    QFETCH(QString, fault);
    QFETCH(int, size);

    prepare(server->url(QStringLiteral("/chan/")));
    // Created after prepare(), which sets the path it needs. Nothing is broken yet: the fault
    // starts with apply().
    WriteFault cause(fault, paths().launcher_data_path);
    const QByteArray body = torrentOf(QStringLiteral("linux"), true, size);
    // The sizes in the data rows must be larger than the unpadded torrent and reachable by the
    // padding, or the row would not test the size it names.
    QCOMPARE(body.size(), size);
    // Built in advance, because creating the torrent's files would itself fail once the fault is
    // on.
    const QByteArray reply = HttpFixture::reply(200, "UPDATE:" + body).raw;
    // The fault starts once the digest has been read, just before the reply.
    server->setHandler([&cause, reply](const HttpFixture::Request &) {
        cause.apply();
        return HttpFixture::Reply{reply, true};
    });
    testsupport::LogCapture capture;

    UpdateServer client(launcherContext());
    QSignalSpy messageSpy(&client, &UpdateServer::message);
    QSignalSpy successSpy(&client, &UpdateServer::success);
    QSignalSpy errorSpy(&client, &UpdateServer::error);
    client.checkUpdates();
    QVERIFY(errorSpy.wait(10000));
    // Undone before anything is read back: the checks below need normal access to the sandbox.
    cause.lift();

    QStringList texts;
    for (const QList<QVariant> &args : messageSpy)
        texts << args.at(0).toString();
    QCOMPARE(texts, QStringList({connecting, applying, unableToWrite}));
    QCOMPARE(successSpy.size(), 0);
    const QStringList critical = capture.lines(QStringLiteral("critical"));
    QCOMPARE(critical.size(), 1);
    const QString prefix =
        QStringLiteral("UpdateServer::requestFinished(): unable to write BT-info \"");
    // The line names the cause, not a placeholder.
    QVERIFY2(critical.first().startsWith(prefix) && critical.first().size() > prefix.size() + 1 &&
                 !critical.first().contains(QLatin1String("Unknown error")),
             qPrintable(critical.first()));

    QCOMPARE(readFileOrMarker(getGameTorrentFile()), oldTorrent);
    // The exact list shows that neither a half-written temporary file nor a ".previous" copy stays
    // behind when the replacement fails.
    QCOMPARE(QDir(paths().launcher_data_path).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("game.torrent")});
}

void TestUpdateServer::badUpdateKeepsOldFile_data()
{
    QTest::addColumn<HttpFixture::Reply>("reply");
    QTest::addColumn<int>("deadline"); // ms; 0 keeps the client's default
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("log"); // the one critical line; "*" ends a prefix

    const auto update = [](const QByteArray &body) {
        return HttpFixture::reply(200, "UPDATE:" + body);
    };
    const QStringList rejected = {connecting, applying, damaged};
    // Ends with the opening quote of the reason. Rows with a full reason add the closing quote
    // themselves, and the others end in "*".
    const QString line = QStringLiteral("UpdateServer::applyUpdate(): damaged BT-info \"");
    const QString tooLarge =
        line + QStringLiteral("the reply is larger than %1 bytes\"").arg(maxReply);
    const QByteArray valid = torrentOf(QStringLiteral("linux"));
    // Without a Content-Length the body lasts until the connection closes, so the client cannot
    // learn the size in advance and has to count as it reads.
    const QByteArray endlessHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const QByteArray junk(64 * 1024, 'x');

    QTest::newRow("garbage") << update(binaryTorrent(100000)) << 0 << rejected
                             << line + "not bencoded data: *";
    QTest::newRow("empty") << update("") << 0 << rejected << line + "the torrent file is empty\"";
    QTest::newRow("truncated") << update(valid.left(valid.size() / 2)) << 0 << rejected
                               << line + "not bencoded data: *";
    // Well-formed bencoding, a dictionary with foo = 1, so it gets past the parser and fails one
    // step later than "garbage".
    QTest::newRow("bencoded-not-a-torrent")
        << update("d3:fooi1ee") << 0 << rejected << line + "not a torrent: *";
    // A valid torrent whose only defect is the folder name, so the check of the folder is what
    // must reject it.
    QTest::newRow("another-games-torrent")
        << update(torrentOf(QStringLiteral("OtherGame"))) << 0 << rejected
        << line + "the file OtherGame/* lies outside the folder linux\"";
    // Having the right name is not enough: a single file called "linux" is not inside a folder
    // "linux".
    QTest::newRow("single-file-named-like-the-folder")
        << update(torrentOf(QStringLiteral("linux"), false)) << 0 << rejected
        << line + "the file linux lies outside the folder linux\"";
    // maxReply - 7 is the largest torrent allowed, so with "UPDATE:" this body is one byte over
    // maxReply.
    QTest::newRow("oversized") << update(QByteArray(maxReply - 7 + 1, 'x')) << 0 << rejected
                               << tooLarge;
    // The content would be accepted at a smaller size, which leaves the length as the only reason
    // to reject it.
    QTest::newRow("oversized-valid-torrent")
        << update(torrentOf(QStringLiteral("linux"), true, int(maxReply - 7 + 1))) << 0 << rejected
        << tooLarge;
    QTest::newRow("endless") << HttpFixture::endless(endlessHead + "UPDATE:", junk) << 0 << rejected
                             << tooLarge;
    // Unlike "fresh-then-more", the text after FRESH never ends. The size limit takes precedence
    // over the verdict, and "applying" is never shown because no update was announced.
    QTest::newRow("endless-fresh")
        << HttpFixture::endless(endlessHead + "FRESH", junk) << 0 << QStringList{connecting, insane}
        << QStringLiteral("UpdateServer::requestFinished(): reply larger than %1 bytes")
               .arg(maxReply);
    // The error page is cut off as well. The log keeps the start of the body and gives the rest as
    // a number of bytes.
    QTest::newRow("endless-error-page")
        << HttpFixture::endless("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", junk) << 0
        << QStringList{connecting, connectError}
        << QStringLiteral("UpdateServer::requestFinished(): http_code != 200 404 \"xxx*\" and * "
                          "bytes more");
    // Each byte comes well within the idle time-out, so only the deadline
    // ends it.
    QTest::newRow("trickling-one-byte-per-20s")
        << HttpFixture::trickle(
               "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nUPDATE:", "d",
               20000)
        << 45000 << QStringList{connecting, connectError}
        << QStringLiteral("UpdateServer::requestFinished(): no complete reply within 45 s");
}

void TestUpdateServer::badUpdateKeepsOldFile()
{
    QFETCH(HttpFixture::Reply, reply);
    QFETCH(int, deadline);
    QFETCH(QStringList, messages);
    QFETCH(QString, log);

    prepare(server->url(QStringLiteral("/chan/")));
    server->setReply(reply);
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    testsupport::LogCapture capture;

    UpdateServer client(launcherContext());
    if (deadline > 0)
        client.setCheckDeadline(deadline);
    QSignalSpy messageSpy(&client, &UpdateServer::message);
    QSignalSpy successSpy(&client, &UpdateServer::success);
    QSignalSpy errorSpy(&client, &UpdateServer::error);
    // The error can open a box for as long as the player likes: nothing of
    // the reply may still be on disk by then.
    QStringList spooledAtError{QStringLiteral("<no error>")};
    // Runs while the error signal is being emitted, so it captures the directory at that very
    // moment. The starting value "<no error>" would fail the comparison at the end if the signal
    // never came.
    connect(&client, &UpdateServer::error, this, [&spooledAtError] {
        spooledAtError =
            QDir(QDir::tempPath()).entryList({QStringLiteral("velto-update-*")}, QDir::Files);
    });
    QElapsedTimer clock;
    clock.start();
    client.checkUpdates();
    // Stops at whichever closing signal comes first, so a wrong success fails at once in the
    // checks below. The margin gives 20 s to ordinary rows and 65 s to the one with a 45 s
    // deadline.
    QTRY_VERIFY_WITH_TIMEOUT(errorSpy.size() + successSpy.size() > 0, deadline + 20000);
    QCoreApplication::removeTranslator(&translator);
    // The trickle kept the reply alive past the idle time-out: only the
    // deadline could end it.
    if (deadline > 0)
        QVERIFY(clock.elapsed() > UpdateServer::defaultTransferTimeout &&
                server->bytesRepeated() >= 2);

    QStringList texts;
    for (const QList<QVariant> &args : messageSpy)
        texts << args.at(0).toString();
    QCOMPARE(texts, messages);
    for (const QString &text : texts)
        QVERIFY2(translator.lookups.contains(QStringLiteral("UpdateServer|") + text),
                 qPrintable(text));
    // These two checks, made after the wait, turn "some signal came" into "exactly one error and
    // no success".
    QCOMPARE(successSpy.size(), 0);
    QCOMPARE(errorSpy.size(), 1);

    QStringList critical;
    for (const QString &l : capture.lines(QStringLiteral("critical"))) {
        if (l.startsWith(QLatin1String("UpdateServer")))
            critical << l;
    }
    QCOMPARE(critical.size(), 1);
    // The expected line is escaped as a whole, then each escaped "*" becomes ".*", so brackets,
    // dots and quotes are matched literally. The anchors make lines without a final "*" match to
    // their last character.
    const QRegularExpression pattern(
        QLatin1Char('^') +
        QRegularExpression::escape(log).replace(QLatin1String("\\*"), QLatin1String(".*")) +
        QLatin1Char('$'));
    QVERIFY2(pattern.match(critical.first()).hasMatch(), qPrintable(critical.first()));

    // Reading stopped at the cap, not at the end of an endless reply.
    QVERIFY2(server->bytesRepeated() < maxReply + 16 * 1024 * 1024,
             qPrintable(QString::number(server->bytesRepeated())));
    QCOMPARE(readFileOrMarker(getGameTorrentFile()), oldTorrent);
    QCOMPARE(QDir(paths().launcher_data_path).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("game.torrent")});
    // An empty list means the handler ran and found no file named "velto-update-*" in the
    // temporary directory.
    QCOMPARE(spooledAtError, QStringList());
}

// With Qt Widgets in use this creates a QApplication, which the message boxes need. The moc file
// is included after it because the classes with Q_OBJECT are defined in this source file and not
// in a header.
QTEST_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
