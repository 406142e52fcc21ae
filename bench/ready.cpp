/*
 * Times an installed launcher from its process start, and from the update server's reply, to the
 * log line that marks a complete torrent. measureReady runs a local update server and, for each
 * size, has prepare lay out a private prefix and home, makes one unmeasured start, then goes
 * through rounds of cache state and mode. Before a measured start it writes the config and, where
 * the case asks for it, touches a file or evicts pages. The server's handler and launchOnce share
 * one clock and verdictNs, which is how the reply time gets into a result.
 */
#include "ready.h"

#include "shippedtorrent.h"
#include "support/httpfixture.h"
#include "support/swarm.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr char gameName[] = "Bench";
// gameFiles names the same file relative to linux/, so the two paths have to change together.
constexpr char changedFile[] = "linux/data/patch.bin"; // under the game data directory
constexpr qint64 changedSize = 1024 * 1024;
constexpr int launchTimeoutMs = 20 * 60 * 1000;

// The order matters: measureReady takes index 0 as the full check and index 2 as the run that
// touches a file. The texts are also the keys of the results and the labels in the table.
const QStringList modes{QStringLiteral("full check"), QStringLiteral("record"),
                        QStringLiteral("record, 1 MiB file changed")};

// The paths of one game size. prepare derives them all from the work directory, except channel,
// which the caller sets.
struct Setup
{
    QString root;
    QString prefix;
    QString home;
    QString data;     // the launcher data directory
    QString gameData; // its game_data
    QString channel;
};

// The result of one start. Unless ok is set the numbers stay 0 and mean nothing, so they must be
// kept out of the medians.
struct Launch
{
    bool ok = false;
    double afterVerdict = 0; // seconds from the FRESH reply to Ready
    double fromStart = 0;    // seconds from starting the process to Ready
    double peakMiB = 0;
};

// Takes its list by value, so sorting leaves the caller's order alone. With an even count it
// returns the upper of the two middle values: for 4 values, the one at index 2.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

QList<testsupport::PayloadFile> gameFiles(qint64 sizeMiB)
{
    // As the synchronisation benchmark's game, plus the file that changes.
    return gameLikePayload(sizeMiB * 1024 * 1024,
                           {{QStringLiteral("data/patch.bin"), changedSize}});
}

// Builds the directory tree for one size, or reuses what an earlier run left in the work
// directory. The payload and the torrent are kept between runs because making them is slow; the
// launcher and the installed game.torrent are copied anew.
bool prepare(const ReadyOptions &options, qint64 sizeMiB, Setup *setup, QTextStream &out)
{
    setup->root = options.work + QStringLiteral("/ready-%1MiB").arg(sizeMiB);
    setup->prefix = setup->root + QStringLiteral("/prefix");
    setup->home = setup->root + QStringLiteral("/home");
    setup->data = setup->home + QStringLiteral("/.local/share/Tarnwick/") + gameName;
    setup->gameData = setup->data + QStringLiteral("/game_data");
    QDir().mkpath(setup->prefix + QStringLiteral("/bin"));
    QDir().mkpath(setup->prefix + QStringLiteral("/game_config"));
    QDir().mkpath(setup->root + QStringLiteral("/tmp"));
    // A copy, not a link: the launcher finds game_config beside its real path.
    const QString launcher = setup->prefix + QStringLiteral("/bin/velto-launcher");
    // QFile::copy does not overwrite, so a launcher left by an earlier run would make it fail.
    QFile::remove(launcher);
    if (!QFile::copy(options.installed + QStringLiteral("/bin/velto-launcher"), launcher)) {
        out << "no installed launcher in " << options.installed << Qt::endl;
        return false;
    }
    QFile::link(options.installed + QStringLiteral("/lib"), setup->prefix + QStringLiteral("/lib"));
    QFile::link(options.installed + QStringLiteral("/plugins"),
                setup->prefix + QStringLiteral("/plugins"));

    const QString stamp = setup->root + QStringLiteral("/payload-made");
    const QString torrent = setup->root + QStringLiteral("/shipped.torrent");
    // The stamp is created only after the whole payload is written. An interrupted run leaves
    // none, and the next one starts over from an empty data directory. The old torrent goes too,
    // since it describes the payload being replaced.
    if (!QFile::exists(stamp)) {
        out << "making a " << sizeMiB << " MiB game in " << setup->gameData << Qt::endl;
        QDir(setup->data).removeRecursively();
        QFile::remove(torrent);
        if (!testsupport::makePayload(setup->gameData + QStringLiteral("/linux"),
                                      gameFiles(sizeMiB)))
            return false;
        QFile(stamp).open(QIODevice::WriteOnly);
    }
    if (!QFile::exists(torrent)) {
        // No tracker answers: the data is complete, nothing is fetched.
        QStringList announced;
        QString error;
        if (makeShippedTorrent(setup->gameData, QStringLiteral("linux"), torrent,
                               QStringLiteral("http://127.0.0.1:1/announce"), &announced, &error)
                .infoHash.isEmpty()) {
            out << error << Qt::endl;
            return false;
        }
    }
    // Removed first for the same reason as the launcher: the copy would fail on an existing file.
    QFile::remove(setup->data + QStringLiteral("/game.torrent"));
    return QFile::copy(torrent, setup->data + QStringLiteral("/game.torrent"));
}

void writeGameCfg(const Setup &setup, bool fullCheck)
{
    QFile cfg(setup.prefix + QStringLiteral("/game_config/game.cfg"));
    // Truncating drops the full_check line that a previous full-check run may have left.
    cfg.open(QIODevice::WriteOnly | QIODevice::Truncate);
    cfg.write("[global]\nname=" + QByteArray(gameName) + "\nchannel=" + setup.channel.toUtf8() +
              "\nexecutable=linux/game\n" + (fullCheck ? "full_check=yes\n" : ""));
}

// The change the record must catch: new times, same bytes.
void touch(const Setup &setup)
{
    ::utimensat(AT_FDCWD, QFile::encodeName(setup.gameData + QLatin1Char('/') + changedFile),
                nullptr, 0);
}

// Reads the peak resident set from /proc, so the process must still be running. The kernel gives
// it in KiB: "VmHWM: 204800 kB" yields 200 MiB. Returns 0 when there is nothing to read.
double peakOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Starts the launcher and waits for Ready: the monitor's log line for a
// complete torrent, written in the same event-loop turn as its success.
Launch launchOnce(const Setup &setup, const qint64 *verdictNs, QElapsedTimer &clock)
{
    // Anchored at both ends, so the line must consist of exactly this text, with 1 as its last
    // field.
    static const QRegularExpression readyLine(
        QStringLiteral("^TorrentClient::timerSync\\(\\) \\S+ \\S+ 1$"));
    Launch launch;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without the XDG variables the data directory falls back to .local/share under HOME, where
    // prepare put the game. An inherited QT_MESSAGE_PATTERN could change the log lines and keep
    // readyLine from matching.
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "QT_PLUGIN_PATH", "QT_MESSAGE_PATTERN"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("HOME"), setup.home);
    env.insert(QStringLiteral("TMPDIR"), setup.root + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    qint64 readyNs = -1;
    // Output arrives in arbitrary chunks; an unfinished line waits here for the rest of it.
    QByteArray pending;
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
        pending += process.readAllStandardError();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            // Only the first match counts; later ones must not move the time.
            if (readyNs < 0 && readyLine.match(line).hasMatch())
                readyNs = clock.nsecsElapsed();
        }
    });
    const qint64 startNs = clock.nsecsElapsed();
    process.start(setup.prefix + QStringLiteral("/bin/velto-launcher"), {});
    if (!process.waitForStarted(10000))
        return launch;
    // Widened before multiplying: 1,200,000 ms is 1.2e12 ns, far more than an int holds.
    const qint64 deadline = startNs + qint64(launchTimeoutMs) * 1000000;
    // Events have to be processed here, as the launcher's output is delivered through them. A
    // launcher that exits early ends the wait before the deadline.
    while (readyNs < 0 && clock.nsecsElapsed() < deadline && process.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // verdictNs outlives a launch, so a value from before startNs belongs to an earlier one, or is
    // the initial -1, and does not count.
    if (readyNs >= 0 && *verdictNs >= startNs) {
        launch.ok = true;
        launch.afterVerdict = double(readyNs - *verdictNs) / 1e9;
        launch.fromStart = double(readyNs - startNs) / 1e9;
        // The record is written right after completion; let it land.
        const qint64 settle = clock.nsecsElapsed() + 1500000000;
        while (clock.nsecsElapsed() < settle)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Read before terminate(), while the process still has its /proc entry.
        launch.peakMiB = peakOf(process.processId());
    }
    // Asks the launcher to quit and kills it if it has not done so within 10 seconds.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return launch;
}

} // namespace

QList<testsupport::PayloadFile> gameLikePayload(qint64 totalBytes,
                                                const QList<testsupport::PayloadFile> &extra)
{
    QList<testsupport::PayloadFile> files;
    qint64 small = 0;
    for (int i = 0; i < 300; ++i) {
        // Sizes are scattered but the same on every run. The modulus is totalBytes / 3000, so 300
        // files averaging half of it make about 5%. For 1 GiB it is 357913, and file 1 gets 1024 +
        // 8109056 % 357913 = 235994 bytes. The 64-bit cast is needed because the product for i =
        // 299 exceeds an int.
        const qint64 size = 1024 + (qint64(i) * 7919 * 1024) % (totalBytes / 20 / 150);
        // 7 and 13 share no factor, so the files spread over 91 folders; file 20 is
        // data/6/7/asset20.bin.
        files.append(
            {QStringLiteral("data/%1/%2/asset%3.bin").arg(i % 7).arg(i % 13).arg(i), size});
        small += size;
    }
    for (const testsupport::PayloadFile &file : extra) {
        files.append(file);
        small += file.size;
    }
    // The archive takes what the others leave, so the sizes add up to exactly totalBytes.
    files.append({QStringLiteral("data/archive.pak"), totalBytes - small});
    return files;
}

// On failure the returned section holds the reason in place of the table, so the report still has
// its heading.
QString measureReady(const ReadyOptions &options, QTextStream &out)
{
    QElapsedTimer clock;
    // One clock for the handler and all launches, so their times can be subtracted from each
    // other.
    clock.start();
    qint64 verdictNs = -1;
    testsupport::HttpFixture http;
    if (!http.listen())
        return QStringLiteral("## Start to Ready\n\nno update server could listen\n");

    // size -> cache -> mode -> runs
    QMap<qint64, QMap<QString, QMap<QString, QList<Launch>>>> runs;
    for (const qint64 sizeMiB : options.sizesMiB) {
        Setup setup;
        setup.channel = http.url(QStringLiteral("/channel/"));
        if (!prepare(options, sizeMiB, &setup, out))
            return QStringLiteral("## Start to Ready\n\nthe game could not be made\n");
        QFile torrentFile(setup.data + QStringLiteral("/game.torrent"));
        torrentFile.open(QIODevice::ReadOnly);
        const QByteArray digest =
            QCryptographicHash::hash(torrentFile.readAll(), QCryptographicHash::Md5).toHex();
        // Set anew for each size, because it refers to that size's digest. Every request stamps
        // verdictNs, which therefore holds the time of the latest one. FRESH goes only to a target
        // ending in the MD5 of the installed game.torrent.
        http.setHandler([&](const testsupport::HttpFixture::Request &request) {
            verdictNs = clock.nsecsElapsed();
            return testsupport::HttpFixture::reply(
                200, request.target.endsWith("/" + digest) ? "FRESH" : "LAUNCHER:http://x/");
        });

        // An unmeasured start leaves the record and warms the cache.
        QFile::remove(setup.data + QStringLiteral("/game.verified"));
        writeGameCfg(setup, false);
        if (!launchOnce(setup, &verdictNs, clock).ok ||
            !QFile::exists(setup.data + QStringLiteral("/game.verified"))) {
            out << "the first start left no record" << Qt::endl;
            return QStringLiteral("## Start to Ready\n\nthe first start left no record\n");
        }
        for (int round = 0; round < options.rounds; ++round) {
            for (const QString &cache : {QStringLiteral("warm"), QStringLiteral("cold")}) {
                // Rotated so that no mode always runs after the same one.
                for (int m = 0; m < modes.size(); ++m) {
                    // Round 0 begins with the full check, round 1 with the record, round 2 with
                    // the changed file.
                    const QString &mode = modes.at((m + round) % modes.size());
                    writeGameCfg(setup, mode == modes.at(0));
                    if (mode == modes.at(2))
                        touch(setup);
                    // Evicting is the last step before the start. It covers the data directory
                    // only; the launcher's own files under the prefix stay cached.
                    if (cache == QLatin1String("cold"))
                        evictTree(setup.data);
                    const Launch launch = launchOnce(setup, &verdictNs, clock);
                    out << sizeMiB << " MiB " << cache << " " << mode << ": "
                        << (launch.ok ? launch.afterVerdict : -1) << " s after the verdict, "
                        << launch.peakMiB << " MiB" << Qt::endl;
                    // Failed launches are stored too, so that the table can count them.
                    runs[sizeMiB][cache][mode].append(launch);
                }
            }
        }
    }

    QString text;
    QTextStream md(&text);
    md.setRealNumberNotation(QTextStream::FixedNotation);
    md << "## Start to Ready (installed launcher)\n\n"
       << "The installed launcher with complete game data (302 files; the torrent as "
          "`velto-publish torrent` makes it: v1 and v2 hashes, pad files, its own piece size), the "
          "update "
          "server answering FRESH, no peers. Seconds from the FRESH reply to Ready (the monitor's "
          "completion), and from starting the process; medians of "
       << options.rounds
       << " rounds, modes interleaved. Cold: the game's pages evicted from the page cache "
          "(`posix_fadvise(DONTNEED)`) before the start. Changed: a 1 MiB file touched (new "
          "times, same bytes). Peak: the launcher's peak resident set.\n\n"
       << "| size | cache | mode | verdict to Ready s | start to Ready s | peak MiB | runs |\n"
       << "|---|---|---|---|---|---|---|\n";
    for (auto size = runs.cbegin(); size != runs.cend(); ++size) {
        for (const QString &cache : {QStringLiteral("warm"), QStringLiteral("cold")}) {
            for (const QString &mode : modes) {
                const QList<Launch> list = size.value().value(cache).value(mode);
                QList<double> after, start, peak;
                int failed = 0;
                for (const Launch &l : list) {
                    if (!l.ok) {
                        ++failed;
                        continue;
                    }
                    after << l.afterVerdict;
                    start << l.fromStart;
                    peak << l.peakMiB;
                }
                md.setRealNumberPrecision(3);
                // The size is formatted apart from the stream's precision: 512 MiB shows as 0.5
                // GiB.
                md << "| " << QString::number(size.key() / 1024.0) << " GiB | " << cache << " | "
                   << mode << " | " << median(after) << " | " << median(start) << " | ";
                md.setRealNumberPrecision(1);
                // The peak is the highest of the runs, not a median. With 3 rounds of which one
                // failed, the last column reads "2 (failed: 1)".
                md << (peak.isEmpty() ? 0.0 : *std::max_element(peak.begin(), peak.end())) << " | "
                   << list.size() - failed << (failed ? " (failed: " : "")
                   << (failed ? QString::number(failed) + QStringLiteral(")") : QString())
                   << " |\n";
            }
        }
    }
    md << '\n';
    md.flush();
    return text;
}

// Writes each file's dirty pages out first, since POSIX_FADV_DONTNEED leaves dirty pages in the
// cache. A length of 0 means up to the end of the file. Files that cannot be opened are skipped.
void evictTree(const QString &root)
{
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}
