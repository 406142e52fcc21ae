#include "app/launchercontext.h"
#include "skin/adwidget.h"
#include "skinfixture.h"
#include "support/testsupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using skintest::grabImage;
using skintest::writeImage;

namespace {

// Lets the tests drive rotation steps without waiting five seconds each.
class SteppedAdWidget : public AdWidget
{
public:
    explicit SteppedAdWidget(QWidget *parent = nullptr)
        : AdWidget(parent)
    {
        skintest::seeThrough(this);
    }
    void step() { timerEvent(nullptr); }
};

// What the probe pixel at (60, 60) shows, as a letter: A, B or C for the test
// images, L for the logo, '-' for nothing at all.
QChar shown(AdWidget &widget)
{
    static const QImage logo(QStringLiteral(":/images/velto.png"));
    const QRgb pixel = grabImage(&widget).pixel(60, 60);
    if (pixel == qRgb(255, 0, 0))
        return QLatin1Char('A');
    if (pixel == qRgb(0, 255, 0))
        return QLatin1Char('B');
    if (pixel == qRgb(0, 0, 255))
        return QLatin1Char('C');
    if (qAlpha(pixel) == 0)
        return QLatin1Char('-');
    if (pixel == logo.convertToFormat(QImage::Format_ARGB32).pixel(60, 60))
        return QLatin1Char('L');
    return QLatin1Char('?');
}

} // namespace

class TestAdWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rotation_data();
    void rotation();
    void logoUnderSkinFrame();
    void offsetAndFrame();
    void firstTickFollowsConstruction();

private:
    QTemporaryDir sandbox;
};

void TestAdWidget::initTestCase()
{
    QVERIFY(sandbox.isValid());
    testsupport::setUpPaths(sandbox.path());
    writeImage(QStringLiteral("a.png"), 200, 100, Qt::red);
    writeImage(QStringLiteral("ads/b.png"), 200, 100, Qt::green);
    writeImage(QStringLiteral("c.png"), 200, 100, Qt::blue);
}

// Each call of setAdvertisment is one group of names ('|' separates calls);
// "shows" lists what is on show after the calls and after each later step.
void TestAdWidget::rotation_data()
{
    QTest::addColumn<QString>("calls");
    QTest::addColumn<QStringList>("debugLines");
    QTest::addColumn<QStringList>("criticalLines");
    QTest::addColumn<QString>("shows");

    const QString loadError = QStringLiteral("AdWidget::setAdvertisment error loading image %1");
    QTest::newRow("no names keeps the logo")
        << "" << QStringList{"AdWidget::setAdvertisment ()"} << QStringList() << "LLL";
    QTest::newRow("one name") << "a.png" << QStringList{"AdWidget::setAdvertisment (\"a.png\")"}
                              << QStringList() << "AAA";
    QTest::newRow("three names in order")
        << "a.png,ads/b.png,c.png"
        << QStringList{"AdWidget::setAdvertisment (\"a.png\", \"ads/b.png\", \"c.png\")"}
        << QStringList() << "ABCAB";
    QTest::newRow("missing file keeps its turn")
        << "a.png,gone.png,c.png"
        << QStringList{"AdWidget::setAdvertisment (\"a.png\", \"gone.png\", \"c.png\")"}
        << QStringList{loadError.arg(1)} << "A-CA-";
    QTest::newRow("empty name is the directory, fails to load")
        << "a.png,,c.png" << QStringList{"AdWidget::setAdvertisment (\"a.png\", \"\", \"c.png\")"}
        << QStringList{loadError.arg(1)} << "A-CA";
    QTest::newRow("second call appends and keeps the position")
        << "a.png,ads/b.png|c.png"
        << QStringList{"AdWidget::setAdvertisment (\"a.png\", \"ads/b.png\")",
                       "AdWidget::setAdvertisment (\"c.png\")"}
        << QStringList() << "BCAB";
}

void TestAdWidget::rotation()
{
    QFETCH(QString, calls);
    QFETCH(QStringList, debugLines);
    QFETCH(QStringList, criticalLines);
    QFETCH(QString, shows);

    testsupport::LogCapture log;
    SteppedAdWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    widget.resize(200, 100);
    QCOMPARE(shown(widget), QLatin1Char('L'));

    for (const QString &call : calls.split(QLatin1Char('|'))) {
        const QStringList names = call.isEmpty() && !calls.contains(QLatin1Char(','))
                                      ? QStringList()
                                      : call.split(QLatin1Char(','));
        widget.setAdvertisment(names);
    }
    QCOMPARE(log.lines(QStringLiteral("debug")), debugLines);
    QCOMPARE(log.lines(QStringLiteral("critical")), criticalLines);

    QString seen = shown(widget);
    for (qsizetype i = 1; i < shows.size(); ++i) {
        widget.step();
        seen += shown(widget);
    }
    QCOMPARE(seen, shows);
}

void TestAdWidget::logoUnderSkinFrame()
{
    // A skin without advertisements: the logo is drawn at the skin's offset
    // and the frame over it.
    writeImage(QStringLiteral("band.png"), 400, 20, Qt::green);
    SteppedAdWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    widget.resize(400, 400);
    widget.setFrame(QStringLiteral("band.png"));
    widget.setAdvertisment({});
    widget.setAdvertismentOffset(30, 10);
    widget.step();

    const QImage logo =
        QImage(QStringLiteral(":/images/velto.png")).convertToFormat(QImage::Format_ARGB32);
    const QImage image = grabImage(&widget);
    QCOMPARE(image.pixel(175 + 30, 100 + 10), logo.pixel(175, 100));
    QCOMPARE(image.pixel(175 + 30, 15), qRgb(0, 255, 0));
    QCOMPARE(qAlpha(image.pixel(5, 200)), 0);
}

void TestAdWidget::offsetAndFrame()
{
    // A frame with a transparent opening over an advertisement that starts
    // left of the widget: only the part inside shows, the frame covers it,
    // and nothing fills the widget's background.
    QImage frame(120, 80, QImage::Format_ARGB32);
    frame.fill(Qt::green);
    for (int y = 20; y < 60; ++y)
        for (int x = 20; x < 100; ++x)
            frame.setPixel(x, y, qRgba(0, 0, 0, 0));
    frame.save(getAsset(QStringLiteral("window.png")));

    SteppedAdWidget widget;

    widget.setAssetDirectory(paths().game_config_dir);
    widget.resize(200, 100);
    widget.setFrame(QStringLiteral("window.png"));
    widget.setAdvertismentOffset(-150, 30);
    widget.setAdvertisment({QStringLiteral("a.png")});

    const QImage image = grabImage(&widget);
    QCOMPARE(image.pixel(10, 40), qRgb(0, 255, 0)); // frame over the ad
    QCOMPARE(image.pixel(30, 40), qRgb(255, 0, 0)); // ad through the opening
    QCOMPARE(image.pixel(49, 40), qRgb(255, 0, 0)); // last ad column: 200 - 150 - 1
    QCOMPARE(qAlpha(image.pixel(50, 40)), 0);       // opening, no ad behind
    QCOMPARE(qAlpha(image.pixel(30, 25)), 0);       // opening, above the ad
    QCOMPARE(qAlpha(image.pixel(150, 40)), 0);      // beyond the frame and the ad
}

void TestAdWidget::firstTickFollowsConstruction()
{
    // The rotation timer starts with the widget, so the second image comes
    // one interval after construction, not after setAdvertisment.
    QElapsedTimer clock;
    clock.start();
    AdWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    skintest::seeThrough(&widget);
    widget.resize(200, 100);
    QTest::qWait(2000);
    widget.setAdvertisment({QStringLiteral("a.png"), QStringLiteral("ads/b.png")});
    QCOMPARE(shown(widget), QLatin1Char('A'));
    QTRY_COMPARE_WITH_TIMEOUT(shown(widget), QLatin1Char('B'), 5000);
    // A coarse timer may fire up to 5% early; a timer started by
    // setAdvertisment would not fire before 7 s.
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 4700 && elapsed < 6500, qPrintable(QString::number(elapsed)));
}

QTEST_MAIN(TestAdWidget)
#include "tst_adwidget.moc"
