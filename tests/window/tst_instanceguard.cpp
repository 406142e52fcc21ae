// Where the single-instance lock lives: only in a directory that no other
// user can write, so nobody else can take the lock first.
#include "support/testsupport.h"
#include "window/instanceguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The ways XDG_RUNTIME_DIR can look to the guard. lockDirectory() turns each value into a
// directory mode, an owner or an unset variable.
enum class Runtime { Private, Unset, WorldWritable, OtherUsers };
constexpr uid_t nobodyId = 65534;
} // namespace
Q_DECLARE_METATYPE(Runtime)

class TestInstanceGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lockDirectory_data();
    void lockDirectory();

private:
    QString home;
};

void TestInstanceGuard::initTestCase()
{
    home = testsupport::isolateUserEnvironment() + QStringLiteral("/home");
}

void TestInstanceGuard::lockDirectory_data()
{
    QTest::addColumn<Runtime>("runtime");
    QTest::addColumn<bool>("inRuntime");

    QTest::newRow("private-runtime-directory") << Runtime::Private << true;
    QTest::newRow("no-runtime-directory") << Runtime::Unset << false;
    // Like the shared temporary directory: anyone could place the lock.
    QTest::newRow("world-writable-runtime-directory") << Runtime::WorldWritable << false;
    QTest::newRow("runtime-directory-of-another-user") << Runtime::OtherUsers << false;
}

void TestInstanceGuard::lockDirectory()
{
    QFETCH(Runtime, runtime);
    QFETCH(bool, inRuntime);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString runtimeDir = dir.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtimeDir));
    const QByteArray native = QFile::encodeName(runtimeDir);
    // 01777 lets anyone write, as /tmp does, and 0700 leaves the directory to its owner. chmod()
    // sets the bits exactly, whatever the umask was when mkpath() ran.
    QVERIFY(::chmod(native.constData(), runtime == Runtime::WorldWritable ? 01777 : 0700) == 0);
    if (runtime == Runtime::OtherUsers) {
        // Only root can hand a directory to another user. The row is skipped before the
        // environment is touched, so there is nothing to restore.
        if (::getuid() != 0)
            QSKIP("needs root to give the directory to another user");
        QVERIFY(::chown(native.constData(), nobodyId, nobodyId) == 0);
    }
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    if (runtime == Runtime::Unset)
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", native);
    const QString cache = home + QStringLiteral("/.cache/Tarnwick");
    // The fallback directory goes first, so the owner and mode checked below belong to one made in
    // this row.
    QDir(cache).removeRecursively();

    InstanceGuard guard(QStringLiteral("TarnwickLauncher"));
    // The path is read before create() and the directory compared afterwards, so the guard has to
    // know its place before it takes the lock.
    const QString lockDir = QFileInfo(guard.lockFilePath()).absolutePath();
    QVERIFY(guard.create());

    QCOMPARE(lockDir, inRuntime ? runtimeDir : cache);
    QCOMPARE(QFileInfo(guard.lockFilePath()).fileName(), QStringLiteral("TarnwickLauncher.lock"));
    QVERIFY(QFileInfo::exists(guard.lockFilePath()));
    struct stat info
    {
    };
    QVERIFY(::stat(QFile::encodeName(lockDir).constData(), &info) == 0);
    QCOMPARE(info.st_uid, ::getuid());
    // The mask keeps the group and other bits: 0700 & 077 is 0 and passes, while 0755 & 077 is 055
    // and would fail.
    QCOMPARE(info.st_mode & 077, mode_t(0));

    // Held while the guard lives, free again once it goes.
    InstanceGuard second(QStringLiteral("TarnwickLauncher"));
    QVERIFY(!second.create());
    guard.detach();
    QVERIFY(second.create());
    qputenv("XDG_RUNTIME_DIR", previous);
}

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
