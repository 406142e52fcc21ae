// The desktop entry as desktop-file-validate and a menu read it, and how it
// reaches the disk.
#include "app/desktopentry.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::readFileOrMarker;

namespace {

// Checks the text desktopEntryText() makes for an executable's path, and what writeDesktopEntry()
// and removeDesktopEntry() do to the files below a data directory. The entries differ only in the
// executable, so a difference in the result comes from the path. The text is read back key by key
// and also handed to desktop-file-validate; the files are checked for content, rights, links and
// leftovers. Each test works in temporary directories of its own, so none depends on another
// having run.
DesktopEntry entryFor(const QString &executable)
{
    return DesktopEntry{QStringLiteral("velto-test"), QStringLiteral("Lantern Night"),
                        QStringLiteral("Update and play the game"), executable};
}

QImage icon(QSize size = QSize(256, 256))
{
    QImage image(size, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it is filled before use.
    image.fill(QColor(200, 90, 20));
    return image;
}

// desktop-file-validate's complaints about the file; empty when it passes.
QString validate(const QString &path)
{
    QProcess validator;
    // Merged, so that readAll() below returns complaints from standard error as well.
    validator.setProcessChannelMode(QProcess::MergedChannels);
    validator.start(QStringLiteral("desktop-file-validate"), {path});
    // Also false when the program could not be started; the text returned is not empty, so the
    // caller fails rather than taking silence for a pass.
    if (!validator.waitForFinished(10000))
        return QStringLiteral("desktop-file-validate did not run");
    const QString output = QString::fromUtf8(validator.readAll());
    // Any output counts as a complaint, even with exit code 0. The "!" keeps the result non-empty
    // when the tool fails without a word.
    return validator.exitCode() == 0 && output.trimmed().isEmpty() ? QString()
                                                                   : output + QStringLiteral("!");
}

// Returns the value as the file holds it, escapes included, from the first line with that key,
// whatever group it is in; a null string when there is none.
QString keyOf(const QByteArray &text, const QByteArray &key)
{
    for (const QByteArray &line : text.split('\n')) {
        // The "=" is part of the match, so a longer key that merely begins with this one is not
        // taken for it.
        if (line.startsWith(key + '='))
            return QString::fromUtf8(line.mid(key.size() + 1));
    }
    return QString();
}

} // namespace

class TestDesktopEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void execQuotesThePath_data();
    void execQuotesThePath();
    void refusesPathsAnEntryCannotHold_data();
    void refusesPathsAnEntryCannotHold();
    void writesOnceAndReplacesLinksWithoutFollowingThem();
    void removesEntryAndIconButNotWhatALinkNames();
};

void TestDesktopEntry::initTestCase()
{
    // A skip in initTestCase() makes Qt Test pass over every test of the class, also those that
    // never call validate().
    if (QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty())
        QSKIP("needs desktop-file-validate (desktop-file-utils)");
}

void TestDesktopEntry::execQuotesThePath_data()
{
    // Exec as the file holds it: quoting escapes first, then the string's own
    // (a backslash of the path becomes four).
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("path");

    QTest::newRow("plain") << "/opt/velto-launcher/bin/velto-launcher"
                           << "\"/opt/velto-launcher/bin/velto-launcher\""
                           << "/opt/velto-launcher/bin";
    // In Exec a quote of the path becomes \" by quoting, then \\" as the backslash is escaped in
    // turn. Path is not quoted, so its quotes stay bare.
    QTest::newRow("space-and-quote") << "/home/ann/My \"Games\"/bin/velto-launcher"
                                     << "\"/home/ann/My \\\\\"Games\\\\\"/bin/velto-launcher\""
                                     << "/home/ann/My \"Games\"/bin";
    // $ and the backtick get the same two steps as a quote. The percent sign is doubled instead,
    // because a single one starts a field code in Exec; in Path it stays single.
    QTest::newRow("dollar-backtick-percent")
        << "/home/ann/$HOME `x` 100%/bin/velto-launcher"
        << "\"/home/ann/\\\\$HOME \\\\`x\\\\` 100%%/bin/velto-launcher\""
        << "/home/ann/$HOME `x` 100%/bin";
    // One backslash is two after quoting and four after the string escape; Path has only the
    // second step, hence two.
    QTest::newRow("backslash") << "/home/ann/a\\b/bin/velto-launcher"
                               << "\"/home/ann/a\\\\\\\\b/bin/velto-launcher\""
                               << "/home/ann/a\\\\b/bin";
    QTest::newRow("non-ascii") << "/home/jörg/Spiele/bin/velto-launcher"
                               << "\"/home/jörg/Spiele/bin/velto-launcher\""
                               << "/home/jörg/Spiele/bin";
}

void TestDesktopEntry::execQuotesThePath()
{
    QFETCH(QString, executable);
    QFETCH(QString, exec);
    QFETCH(QString, path);

    QString error;
    const QByteArray text = desktopEntryText(entryFor(executable), &error);
    // Empty text means the path was refused, and the reason is in error.
    QVERIFY2(!text.isEmpty(), qPrintable(error));
    QCOMPARE(keyOf(text, "Exec"), exec);
    QCOMPARE(keyOf(text, "Path"), path);
    QCOMPARE(keyOf(text, "Icon"), QStringLiteral("velto-test"));

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("velto-test.desktop"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(text);
    // Closed before validating: the other process must find the buffered text on disk.
    out.close();
    const QString complaints = validate(file);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints + QString::fromUtf8(text)));
}

void TestDesktopEntry::refusesPathsAnEntryCannotHold_data()
{
    QTest::addColumn<QString>("executable");
    QTest::newRow("newline") << "/home/ann/a\nb/bin/velto-launcher";
    QTest::newRow("tab") << "/home/ann/a\tb/bin/velto-launcher";
    // The lone byte 0xff is not valid UTF-8, so fromUtf8() puts U+FFFD in its place; that
    // character in the path is what must be refused.
    QTest::newRow("not-utf8") << QString::fromUtf8("/home/ann/\xff/bin/velto-launcher");
    QTest::newRow("relative") << "bin/velto-launcher";
}

void TestDesktopEntry::refusesPathsAnEntryCannotHold()
{
    QFETCH(QString, executable);
    QTemporaryDir home;
    QString error;
    QCOMPARE(writeDesktopEntry(home.path(), entryFor(executable), icon(), &error),
             DesktopEntryWrite::Failed);
    QVERIFY2(error.contains(QStringLiteral("cannot be written into a desktop entry")),
             qPrintable(error));
    // A refusal comes before anything is created: not even an empty directory or a hidden file may
    // remain.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void TestDesktopEntry::writesOnceAndReplacesLinksWithoutFollowingThem()
{
    QTemporaryDir home;
    const QString entryFile = desktopEntryFile(home.path(), QStringLiteral("velto-test"));
    const QString iconFile = desktopIconFile(home.path(), QStringLiteral("velto-test"));
    QCOMPARE(iconFile, home.path() + QStringLiteral("/icons/hicolor/256x256/apps/velto-test.png"));

    // Links in the entry's and the icon's place, to files that must not change.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();
    // QFile::link() makes no directories, so the parents must exist before the links are placed.
    QVERIFY(QDir().mkpath(QFileInfo(entryFile).absolutePath()));
    QVERIFY(QDir().mkpath(QFileInfo(iconFile).absolutePath()));
    QVERIFY(QFile::link(victim, entryFile));
    QVERIFY(QFile::link(victim, iconFile));

    const DesktopEntry entry = entryFor(QStringLiteral("/games/a/bin/velto-launcher"));
    QString error;
    // A large, oblong icon is fitted into the theme's square.
    QCOMPARE(writeDesktopEntry(home.path(), entry, icon(QSize(512, 300)), &error),
             DesktopEntryWrite::Written);
    // A write through either link would have replaced this content.
    QCOMPARE(readFileOrMarker(victim), QByteArray("keep me"));
    QVERIFY(!QFileInfo(entryFile).isSymLink());
    QVERIFY(!QFileInfo(iconFile).isSymLink());
    QCOMPARE(QImage(iconFile).size(), QSize(256, 256));
    QCOMPARE(keyOf(readFileOrMarker(entryFile), "Exec"),
             QStringLiteral("\"/games/a/bin/velto-launcher\""));
    // The mask keeps the owner, group and other bits and leaves out Qt's separate bits for the
    // current user; what remains is 0644.
    QCOMPARE(QFileInfo(entryFile).permissions() & QFile::Permissions(0x7077),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    // Nothing to do the second time; a moved tree rewrites the entry alone.
    const QDateTime iconWritten = QFileInfo(iconFile).lastModified();
    QCOMPARE(writeDesktopEntry(home.path(), entry, icon(QSize(512, 300)), &error),
             DesktopEntryWrite::Unchanged);
    // Only the executable differs, /games/b for /games/a, and that alone must turn Unchanged into
    // Written.
    QCOMPARE(writeDesktopEntry(home.path(), entryFor(QStringLiteral("/games/b/bin/velto-launcher")),
                               icon(QSize(512, 300)), &error),
             DesktopEntryWrite::Written);
    QCOMPARE(keyOf(readFileOrMarker(entryFile), "Exec"),
             QStringLiteral("\"/games/b/bin/velto-launcher\""));
    // The time was taken before the last two calls, so an equal one shows that neither rewrote the
    // icon.
    QCOMPARE(QFileInfo(iconFile).lastModified(), iconWritten);
    // No temporary file is left beside them.
    QCOMPARE(QDir(QFileInfo(entryFile).absolutePath())
                 .entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("velto-test.desktop")});
}

// Removes three times: with both files there, with neither, and with a link in the entry's place
// and no icon.
void TestDesktopEntry::removesEntryAndIconButNotWhatALinkNames()
{
    QTemporaryDir home;
    QString error;
    QCOMPARE(writeDesktopEntry(home.path(), entryFor(QStringLiteral("/games/a/bin/velto-launcher")),
                               icon(), &error),
             DesktopEntryWrite::Written);
    const QString entryFile = desktopEntryFile(home.path(), QStringLiteral("velto-test"));
    const QString iconFile = desktopIconFile(home.path(), QStringLiteral("velto-test"));
    QVERIFY(removeDesktopEntry(home.path(), QStringLiteral("velto-test"), &error));
    QVERIFY(!QFileInfo::exists(entryFile));
    QVERIFY(!QFileInfo::exists(iconFile));
    // Again, with nothing there: no error.
    QVERIFY2(removeDesktopEntry(home.path(), QStringLiteral("velto-test"), &error),
             qPrintable(error));

    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();
    // Works without mkpath() only because the removals above left the entry's directory standing.
    QVERIFY(QFile::link(victim, entryFile));
    QVERIFY(removeDesktopEntry(home.path(), QStringLiteral("velto-test"), &error));
    // isSymLink() looks at the name itself, so it shows that the link is gone although its target
    // still exists.
    QVERIFY(!QFileInfo(entryFile).isSymLink());
    QCOMPARE(readFileOrMarker(victim), QByteArray("keep me"));
}

// No GUI application is created, so the test needs no display; QImage works without one.
QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
