// The unskinned window: its shell, dragging and closing.
#include "app/identity.h"
#include "app/launchercontext.h"
#include "support/catalogueprobe.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/instancebeacon.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"
#include "window/reportdialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Builds a fresh unskinned window for each test, sends it synthetic keys, mouse events and socket
// requests, and checks what shows from outside: geometry, pixels, focus, stored settings and exit
// codes. init() empties the settings and builds the window; cleanup() destroys it before checking
// the catalogue. Tests find the controls by object name, so renaming one breaks them. Where a call
// blocks in an event loop, as QApplication::exec() and showDebugInfo() do, the test arms its
// timers first and reads the outcome afterwards.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shell();
    void unskinnedPicture();
    void dragging_data();
    void dragging();
    void closeRequestStoresPosition();
    void closeButtonQuitsWithoutStoringPosition();
    void keysNeverQuit_data();
    void keysNeverQuit();
    void returnPressesPlay_data();
    void returnPressesPlay();
    void reportCloses_data();
    void reportCloses();
    void secondStartBringsWindowBack();
    void secondStartNamesThePlayersMachine();
    void strangerOnTheSocketIsIgnored();
    void windowIcon();

private:
    QTemporaryDir sandbox;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<testsupport::ModalAnswerer> boxes;
    testsupport::CatalogueProbe catalogue;
};

void TestMainWindow::initTestCase()
{
    // QtTest runs this once, before the first init(). The environment has to be switched by then,
    // because init() clears the whole default settings store.
    testsupport::isolateUserEnvironment(QStringLiteral("Window Game"));
    // The shell alone: no session, no update check. The channel names a port
    // nothing listens on, should a check ever start.
    testsupport::setUpPaths(sandbox.path(), "[global]\nname=Window Game\n"
                                            "channel=http://127.0.0.1:9/\n");
}

void TestMainWindow::init()
{
    // Cleared before the window is built, so a position stored by closeRequestStoresPosition() can
    // neither place a later window nor upset the test that expects no position.
    QSettings().clear();
    // Created before the window and destroyed after it, so it is in place for the window's whole
    // life, constructor and destructor included.
    boxes = std::make_unique<testsupport::ModalAnswerer>();
    window =
        std::make_unique<MainWindow>(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
}

void TestMainWindow::cleanup()
{
    // QtTest calls cleanup() after a failed test too, so an early return leaves no window behind.
    // The catalogue is checked last and so covers the destructors as well.
    window.reset();
    boxes.reset();
    VELTO_VERIFY_CATALOGUE(catalogue);
}

void TestMainWindow::shell()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Window Game"));
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window->isWindow());
    QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(window->size(), QSize(350, 350));
    QCOMPARE(window->centralWidget()->objectName(), QStringLiteral("centralWidget"));
    // The meta-object gives the name of the most derived class, so this needs no header for that
    // widget and fails if another class takes its place.
    QCOMPARE(QByteArray(window->centralWidget()->metaObject()->className()),
             QByteArray("AdWidget"));

    auto *play = window->findChild<QPushButton *>(QStringLiteral("playButton"));
    auto *settings = window->findChild<QPushButton *>(QStringLiteral("settingsButton"));
    auto *close = window->findChild<QPushButton *>(QStringLiteral("closeButton"));
    auto *label = window->findChild<QLabel *>(QStringLiteral("reportLabel"));
    auto *progress = window->findChild<QWidget *>(QStringLiteral("reportProgress"));
    // findChild() gives null when no child has both the name and the type; stopping here keeps the
    // lines below from using a null pointer.
    QVERIFY(play && settings && close && label && progress);

    QVERIFY(!play->isEnabled());
    QCOMPARE(label->text(), QStringLiteral("Loading Game Information"));
    QCOMPARE(close->geometry(), QRect(320, 0, 32, 32));
    QCOMPARE(settings->geometry(), QRect(280, 0, 32, 32));
    QCOMPARE(play->geometry(), QRect(150, 310, 32, 32));
    QCOMPARE(progress->geometry(), QRect(20, 280, 311, 21));
    QCOMPARE(label->geometry(), QRect(20, 220, 301, 41));
    QCOMPARE(QByteArray(progress->metaObject()->className()), QByteArray("ProgressWidget"));
    for (QPushButton *button : {play, settings, close}) {
        QVERIFY(button->isFlat());
        QCOMPARE(button->iconSize(), QSize(32, 32));
        QVERIFY(!button->icon().isNull());
    }

    // Keyboard focus moves Play, settings, close.
    play->setEnabled(true);
    window->show();
    // QApplication::focusWidget() only reports a widget of the active window, so the focus checks
    // have to wait for the activation.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    play->setFocus();
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(play));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(settings));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(close));
}

void TestMainWindow::unskinnedPicture()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Both pictures are brought to one format, so that pixel() values can be compared exactly.
    // grab() renders the widget itself, so nothing on the desktop behind the translucent window
    // gets in.
    const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage logo =
        QImage(QStringLiteral(":/images/velto.png")).convertToFormat(QImage::Format_ARGB32);
    // This also pins the scale to 1: at a device pixel ratio of 2 the shot would be 700 by 700,
    // and window coordinates would no longer be pixel coordinates.
    QCOMPARE(shot.size(), QSize(350, 350));

    // The logo fills the window wherever no control lies over it.
    for (const QPoint point :
         {QPoint(175, 100), QPoint(60, 60), QPoint(300, 190), QPoint(100, 330)})
        QCOMPARE(shot.pixel(point), logo.pixel(point));

    // Each icon is drawn inside its button and nowhere around it.
    for (const char *name : {"closeButton", "settingsButton", "playButton"}) {
        QWidget *button = window->findChild<QWidget *>(QLatin1String(name));
        const QRect rect = button->geometry();
        int changedInside = 0;
        // right() and bottom() of a QRect are inclusive, hence the <=. Play at (150, 310, 32, 32)
        // runs from x 150 to 181 and y 310 to 341, and more than 60 of those 1024 pixels must
        // differ from the bare logo.
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                changedInside += shot.pixel(x, y) != logo.pixel(x, y);
        QVERIFY2(changedInside > 60, name);
        // Around it only the focus mark, and only around the focused button.
        const QRect ring = rect.adjusted(-3, -3, 3, 3).intersected(shot.rect());
        int changedAround = 0;
        // Only the top and bottom rows of the ring are sampled. For Play they are y 307 and 344, x
        // 147 to 184. For the two buttons at the window's top edge the ring is cut at y 0, a row
        // that runs through the button itself, so contains() drops the button's own pixels there.
        for (int x = ring.left(); x <= ring.right(); ++x) {
            for (int y : {ring.top(), ring.bottom()}) {
                if (!rect.contains(x, y))
                    changedAround += shot.pixel(x, y) != logo.pixel(x, y);
            }
        }
        if (button->hasFocus())
            QVERIFY2(changedAround > 20, name);
        else
            QVERIFY2(changedAround == 0, name);
    }
}

// Each row names the widget where the press lands and whether the window should follow. A button
// keeps the press for itself, so a drag begun on one leaves the window where it was.
void TestMainWindow::dragging_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("drags");

    QTest::newRow("status-label") << "reportLabel" << true;
    QTest::newRow("progress-bar") << "reportProgress" << true;
    QTest::newRow("advertisement") << "centralWidget" << true;
    QTest::newRow("play-button") << "playButton" << false;
    QTest::newRow("settings-button") << "settingsButton" << false;
}

void TestMainWindow::dragging()
{
    QFETCH(QString, target);
    QFETCH(bool, drags);

    // Play starts out disabled in the shell, and its row is about a button that takes the mouse.
    window->findChild<QPushButton *>(QStringLiteral("playButton"))->setEnabled(true);
    window->move(100, 100);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Read back once the window is exposed, since a window manager may not honour the requested
    // (100, 100) exactly.
    const QPoint start = window->pos();

    QWidget *widget = window->findChild<QWidget *>(target);
    QVERIFY(widget);
    const QPoint press(5, 5);
    QTest::mousePress(widget, Qt::LeftButton, {}, press);
    QTest::mouseMove(widget, press + QPoint(30, 20));
    QTest::mouseRelease(widget, Qt::LeftButton, {}, press + QPoint(30, 20));

    // The window may move only as later events are handled, so the new place is polled for. From
    // (100, 100) it would be (130, 120).
    if (drags)
        QTRY_COMPARE(window->pos(), start + QPoint(30, 20));
    else
        QCOMPARE(window->pos(), start);
}

void TestMainWindow::closeRequestStoresPosition()
{
    window->move(123, 45);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // close() returns whether the close event was accepted, so a handler that refused it would
    // fail here.
    QVERIFY(window->close());
    QSettings store;
    // QSettings objects for one store in one process see each other's changes at once, so no sync
    // is needed. The two coordinates differ, so swapped keys would show.
    QCOMPARE(store.value(QStringLiteral("MainWindowX")).toInt(), 123);
    QCOMPARE(store.value(QStringLiteral("MainWindowY")).toInt(), 45);
}

void TestMainWindow::closeButtonQuitsWithoutStoringPosition()
{
    window->move(77, 66);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *close = window->findChild<QPushButton *>(QStringLiteral("closeButton"));
    // Quitting has no effect until exec() has started its loop, so the click waits in a zero timer
    // that fires on the loop's first turn.
    QTimer::singleShot(0, close, [close] { QTest::mouseClick(close, Qt::LeftButton); });
    QCOMPARE(QApplication::exec(), 0);
    QSettings store;
    QVERIFY(!store.contains(QStringLiteral("MainWindowX")));
    QVERIFY(!store.contains(QStringLiteral("MainWindowY")));
    // The button ended the loop but left the window open. That sets it apart from the close
    // request, on which the position is stored.
    QVERIFY(window->isVisible());
}

// Keys that Qt's own buttons can take as a press: Space and Select in general, Return and Enter
// for auto-default push buttons.
void TestMainWindow::keysNeverQuit_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("space") << int(Qt::Key_Space);
    QTest::newRow("return") << int(Qt::Key_Return);
    QTest::newRow("enter") << int(Qt::Key_Enter);
    QTest::newRow("select") << int(Qt::Key_Select);
}

void TestMainWindow::keysNeverQuit()
{
    QFETCH(int, key);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *close = window->findChild<QPushButton *>(QStringLiteral("closeButton"));
    close->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(close));
    // Watched beside the exit code, so a press that does not end the loop is caught too.
    QSignalSpy clicked(close, &QPushButton::clicked);
    // The close button would end this loop with 0; the time-out ends it with 42.
    QTimer::singleShot(0, close, [close, key] { QTest::keyClick(close, Qt::Key(key)); });
    // The key goes out on the first turn of the loop, which leaves a quit it causes some 300 ms to
    // arrive before this ends the wait.
    QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(42); });
    QCOMPARE(QApplication::exec(), 42);
    QVERIFY(clicked.isEmpty());
}

void TestMainWindow::returnPressesPlay_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("return") << int(Qt::Key_Return);
    QTest::newRow("enter") << int(Qt::Key_Enter);
}

void TestMainWindow::returnPressesPlay()
{
    QFETCH(int, key);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *play = window->findChild<QPushButton *>(QStringLiteral("playButton"));
    auto *settings = window->findChild<QPushButton *>(QStringLiteral("settingsButton"));
    QSignalSpy clicked(play, &QPushButton::clicked);

    // Disabled, Play takes no key; no button holds the focus.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(window.get()));
    // Sent to the window, which holds the focus at this point, as a real key press would be.
    QTest::keyClick(window.get(), Qt::Key(key));
    QVERIFY(clicked.isEmpty());

    // Ready: Play takes the focus and the key, wherever the focus moved on.
    emit window->launchSequence()->playEnabled(true);
    // The shell has no session to report readiness, so the test emits the sequence's signal
    // itself. Directly connected slots have run when emit returns, so the focus is checked without
    // waiting.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(play));
    auto *ring = window->findChild<QWidget *>(QStringLiteral("focusRing"));
    QVERIFY(ring && ring->isVisible());
    // Three pixels on each side: Play at (150, 310, 32, 32) gives a ring at (147, 307, 38, 38).
    QCOMPARE(ring->geometry(), play->geometry().adjusted(-3, -3, 3, 3));
    settings->setFocus(Qt::TabFocusReason);
    // This button touches the window's top edge, so its ring does not grow upwards: (280, 0, 32,
    // 32) gives (277, 0, 38, 35).
    QCOMPARE(ring->geometry(), settings->geometry().adjusted(-3, 0, 3, 3));
    QTest::keyClick(settings, Qt::Key(key));
    // The spy has counted since before Play was enabled, so the total of one covers the refused
    // key as well.
    QCOMPARE(clicked.size(), 1);
}

void TestMainWindow::reportCloses_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("OK") << QStringLiteral("ok");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("Return") << QStringLiteral("return");
    QTest::newRow("window's close") << QStringLiteral("close");
}

// The report closes on each of these; a second look that finds it still open
// closes it for the test and counts as a failure.
void TestMainWindow::reportCloses()
{
    QFETCH(QString, way);
    window->show();
    int dismissals = 0;
    QTimer driver;
    // showDebugInfo() holds the test until the report closes, so whatever happens to the dialog
    // has to happen in this slot.
    connect(&driver, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<ReportDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // The first look at an open report raises the count from 0 to 1 and goes on to try the
        // chosen way. If that fails, the next look finds 1, raises it to 2 and forces the dialog
        // shut, so the test fails instead of hanging.
        if (dismissals++ > 0) {
            dialog->done(QDialog::Rejected);
            return;
        }
        // Return goes to the text field, not the dialog, so the key has to close the report even
        // from a widget that could take it for itself.
        if (way == QLatin1String("ok"))
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        else if (way == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (way == QLatin1String("return"))
            QTest::keyClick(dialog->findChild<QPlainTextEdit *>(), Qt::Key_Return);
        else
            dialog->close();
    });
    driver.start(200);
    window->showDebugInfo();
    driver.stop();
    QCOMPARE(dismissals, 1);
}

void TestMainWindow::secondStartBringsWindowBack()
{
    // The window is hidden while the game runs; a second start asks for it.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->hide();
    // The ring comes from this same process under the same key, and the window may answer only
    // once events are handled, hence the polling below.
    QVERIFY(InstanceBeacon::ringRunning(identity::instanceKey()));
    QTRY_VERIFY(window->isVisible());
}

void TestMainWindow::secondStartNamesThePlayersMachine()
{
#if defined(Q_OS_MACOS)
    const QString machine = QStringLiteral("mac");
#else
    const QString machine = QStringLiteral("computer");
#endif
    QCOMPARE(MainWindow::alreadyRunningText(),
             QStringLiteral("Launcher is already running. If it is not please restart your ") +
                 machine + QLatin1Char('.'));
}

void TestMainWindow::strangerOnTheSocketIsIgnored()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->hide();
    // Each request gets a connection of its own, so one that is turned down cannot affect how the
    // next is read.
    for (const QByteArray &request :
         {QByteArray("raise\n"), QByteArray("show"), QByteArray(4096, 'x')}) {
        QLocalSocket socket;
        socket.connectToServer(InstanceBeacon::socketPath(identity::instanceKey()));
        QVERIFY(socket.waitForConnected(2000));
        socket.write(request);
        QVERIFY(socket.waitForBytesWritten(2000));
        socket.disconnectFromServer();
        // That nothing happens can only be seen by waiting. qWait() keeps the event loop running,
        // so the listening side has time to read the request.
        QTest::qWait(200);
        // The failure message is cut to 16 bytes, as one request is 4096 bytes long.
        QVERIFY2(!window->isVisible(), request.left(16).constData());
    }
}

void TestMainWindow::windowIcon()
{
    QVERIFY(!window->windowIcon().isNull());
    // An icon made from a file that cannot be loaded need not be null, so a picture is drawn from
    // it as well.
    const QImage icon = window->windowIcon().pixmap(64, 64).toImage();
    QVERIFY(!icon.isNull());
}

// The window tests need the QApplication this macro creates. The moc output is included below
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
