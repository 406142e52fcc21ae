// The launcher's own options and the toolkit's, which pass through.
#include "app/commandline.h"
#include "app/identity.h"

#include <QtTest>

// Checks what parseCommandLine() makes of an argument list and, for some outcomes, what
// answerCommandLine() then returns. A table pairs the arguments after the program name with the
// action expected; the test runs once per row and picks its further checks by that action. The
// declaration here makes the enum known to Qt's meta-type system, so that it can be a column of
// the table.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void TestCommandLine::parse_data()
{
    using Action = CommandLine::Action;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");

    QTest::newRow("none") << QStringList{} << Action::Run;
    QTest::newRow("help") << QStringList{"--help"} << Action::Help;
    QTest::newRow("help-short") << QStringList{"-h"} << Action::Help;
    QTest::newRow("version") << QStringList{"--version"} << Action::Version;
    QTest::newRow("qt-platform") << QStringList{"-platform", "offscreen"} << Action::Run;
    QTest::newRow("qt-style-joined") << QStringList{"-style=fusion"} << Action::Run;
    // -platform takes the argument after it as its value, so xcb is no stray positional, and
    // --version must still be found behind the toolkit's options.
    QTest::newRow("qt-options-then-version")
        << QStringList{"-platform", "xcb", "-reverse", "--version"} << Action::Version;
    // --version stands first, so a parser that settled on the first match would answer Version and
    // fail here.
    QTest::newRow("help-wins-over-version") << QStringList{"--version", "--help"} << Action::Help;
    QTest::newRow("unknown-long") << QStringList{"--frobnicate"} << Action::UsageError;
    QTest::newRow("unknown-short") << QStringList{"-x"} << Action::UsageError;
    QTest::newRow("positional") << QStringList{"game.cfg"} << Action::UsageError;
    // The same option as in qt-platform, but with nothing after it to serve as its value.
    QTest::newRow("qt-option-without-value") << QStringList{"-platform"} << Action::UsageError;
    QTest::newRow("install-entry")
        << QStringList{"--install-desktop-entry"} << Action::InstallDesktopEntry;
    QTest::newRow("remove-entry") << QStringList{"-platform", "offscreen", "--remove-desktop-entry"}
                                  << Action::RemoveDesktopEntry;
    QTest::newRow("install-and-remove")
        << QStringList{"--install-desktop-entry", "--remove-desktop-entry"} << Action::UsageError;
    QTest::newRow("help-wins-over-entry")
        << QStringList{"--remove-desktop-entry", "--help"} << Action::Help;
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);

    // The rows leave out the program name, so it is put in front here, where an argument list
    // normally has it.
    const CommandLine result =
        parseCommandLine(QStringList{QStringLiteral("velto-launcher")} + arguments);
    QCOMPARE(result.action, action);
    switch (action) {
    case CommandLine::Action::Run:
    case CommandLine::Action::InstallDesktopEntry:
    case CommandLine::Action::RemoveDesktopEntry:
        QVERIFY(result.text.isEmpty());
        // Empty text and -1 go together for these three; a usage error below answers 2.
        QCOMPARE(answerCommandLine(result), -1);
        break;
    case CommandLine::Action::Version:
        QCOMPARE(result.text,
                 QStringLiteral("velto-launcher %1\n").arg(identity::launcherVersion()));
        break;
    case CommandLine::Action::Help:
        QVERIFY(result.text.startsWith(QStringLiteral("Usage: velto-launcher")));
        break;
    case CommandLine::Action::UsageError:
        QVERIFY(result.text.startsWith(QStringLiteral("velto-launcher: ")));
        QVERIFY(result.text.contains(QStringLiteral("Usage: velto-launcher")));
        QCOMPARE(answerCommandLine(result), 2);
        break;
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
