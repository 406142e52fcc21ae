// The sample skin on a real X display: the window as the X server shows it,
// saved as a test artefact for people to look at.
#include "app/launchercontext.h"
#include "skin/progresswidget.h"
#include "skinfixture.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/launchsequence.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The window's area of the screen as the X server shows it, saved as an
// artefact under the given name.
QImage grabScreen(QWidget &window, const QString &name)
{
    QCoreApplication::processEvents();
    const QImage shot = window.screen()
                            ->grabWindow(0, window.x(), window.y(), window.width(), window.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    const QString dir = qEnvironmentVariable("VELTO_ARTEFACT_DIR", QDir::currentPath());
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    if (shot.save(path))
        qInfo().noquote() << "screenshot of the sample skin:" << path;
    return shot;
}

} // namespace

class TestSkinShot : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sampleSkinOnScreen();
    void builtInLookOnScreen();
};

void TestSkinShot::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (scripts/test runs one)");
    testsupport::isolateUserEnvironment(QStringLiteral("Velto Demo"));
}

void TestSkinShot::sampleSkinOnScreen()
{
    QTemporaryDir sandbox;
    const QByteArray config = skintest::sampleConfig();
    QVERIFY(!config.isEmpty());
    testsupport::setUpPaths(sandbox.path(), config);
    skintest::copySampleSkin();

    testsupport::ModalAnswerer boxes;
    MainWindow window(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Fixed states, so that artefacts of different runs compare: while the
    // data is synchronised (Play disabled), and ready.
    auto *label = window.findChild<QLabel *>(QStringLiteral("reportLabel"));
    auto *progress = window.findChild<ProgressWidget *>(QStringLiteral("reportProgress"));
    auto *play = window.findChild<QPushButton *>(QStringLiteral("playButton"));
    label->setText(QStringLiteral("Synchronizing game data..."));
    progress->setValue(4237);
    const QImage syncing = grabScreen(window, QStringLiteral("sample-skin.png"));
    label->setText(QStringLiteral("Ready, Press Play button to begin!"));
    progress->setValue(10000);
    play->setEnabled(true);
    const QImage ready = grabScreen(window, QStringLiteral("sample-skin-ready.png"));
    QCOMPARE(syncing.size(), QSize(800, 480));

    // The X server shows what the skin puts there: the first advertisement
    // through the opening, the Play button's picture greyed while disabled
    // and in its own colour once enabled.
    const QImage ad =
        QImage(getAsset(QStringLiteral("skin/ad_dawn.png"))).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(syncing.pixel(400, 200), ad.pixel(380, 144));
    const QPoint playFace(612 + 20, 372 + 60);
    QVERIFY2(qGray(syncing.pixel(playFace)) > 120, "the disabled Play button is missing");
    const QRgb enabled = ready.pixel(playFace);
    QVERIFY2(qRed(enabled) > qBlue(enabled) + 80, "the Play button's picture is missing");
    // The picture has no word: the launcher writes it, white, in the middle.
    int word = 0;
    for (int y = 372 + 30; y < 372 + 54; ++y)
        for (int x = 612 + 40; x < 612 + 124; ++x)
            word += qGray(ready.pixel(x, y)) > 240;
    QVERIFY2(word > 100, qPrintable(QString::number(word)));

    // Ready through the launch: Play takes the focus and shows its ring just
    // outside its edges, over the skin's dark panel.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    emit window.launchSequence()->playEnabled(true);
    const QImage focused = grabScreen(window, QStringLiteral("sample-skin-focus.png"));
    const QRect button(612, 372, 164, 84);
    int ringPixels = 0;
    for (int x = button.left() + 10; x < button.right() - 10; ++x) {
        for (const int y : {button.top() - 2, button.bottom() + 2})
            ringPixels += qGray(focused.pixel(x, y)) > qGray(ready.pixel(x, y)) + 60;
    }
    QVERIFY2(ringPixels > 200, qPrintable(QString::number(ringPixels)));
}

void TestSkinShot::builtInLookOnScreen()
{
    // No skin: the logo is the window, with the form's icons on it.
    QTemporaryDir sandbox;
    testsupport::setUpPaths(sandbox.path(), "[global]\nname=Velto Demo\n");
    testsupport::ModalAnswerer boxes;
    MainWindow window(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.findChild<QLabel *>(QStringLiteral("reportLabel"))
        ->setText(QStringLiteral("Loading Game Information"));
    const QImage shot = grabScreen(window, QStringLiteral("built-in-look.png"));
    const QImage logo =
        QImage(QStringLiteral(":/images/velto.png")).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shot.size(), QSize(350, 350));
    QCOMPARE(shot.pixel(175, 100), logo.pixel(175, 100));
}

int main(int argc, char *argv[])
{
    // A real window on the X server when there is one; otherwise the test skips.
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    TestSkinShot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_skinshot.moc"
