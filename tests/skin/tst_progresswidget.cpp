/*
 * Paints ProgressWidget into images and reads pixels back to check which layer covers what.
 * initTestCase() first writes three plain-coloured pictures, and the tests that expect a layer's
 * colour load them by name through the asset directory. Each painting test configures a widget of
 * its own and grabs it, so no widget state passes between tests. percentText() needs no widget and
 * checks the text alone.
 */
#include "app/launchercontext.h"
#include "skin/progresswidget.h"
#include "skinfixture.h"
#include "support/testsupport.h"

#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

using skintest::grabImage;
using skintest::writeImage;

namespace {

// qRgb() sets alpha to 255, so a pixel equal to one of these is opaque as well as the right
// colour.
const QRgb red = qRgb(255, 0, 0);
const QRgb blue = qRgb(0, 0, 255);
const QRgb green = qRgb(0, 255, 0);

// Tells the percentage's pixels from the layers: red, blue and green each have a channel at 0,
// below the 200 asked of all three.
bool isLightGrey(QRgb pixel)
{
    return qAlpha(pixel) == 255 && qRed(pixel) >= 200 && qGreen(pixel) >= 200 &&
           qBlue(pixel) >= 200 && qAbs(qRed(pixel) - qBlue(pixel)) < 8;
}

int lightGreyPixels(const QImage &image, const QRect &area)
{
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside, hence <=: QRect(10, 5, 100,
    // 60) gives x 10 to 109 and y 5 to 64. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += isLightGrey(image.pixel(x, y));
    return count;
}

} // namespace

class TestProgressWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void percentText_data();
    void percentText();
    void revealedPiece_data();
    void revealedPiece();
    void layersAndText();
    void unskinnedShowsNothing();
    void missingImagesDrawNothing();

private:
    QTemporaryDir sandbox;
};

void TestProgressWidget::initTestCase()
{
    QVERIFY(sandbox.isValid());
    testsupport::setUpPaths(sandbox.path());
    // Wider than the bars under test, 301 px at most, so the value sets the width of the piece
    // until the picture itself runs out.
    writeImage(QStringLiteral("front.png"), 400, 80, red);
    writeImage(QStringLiteral("back.png"), 100, 60, blue);
    writeImage(QStringLiteral("frame.png"), 130, 80, QColor(0, 255, 0, 255));
}

// Values are hundredths of a percent: 1234 is 12.34 %. Trailing zeros go, so -250 gives -2.5 % and
// 10000 gives 100 %.
void TestProgressWidget::percentText_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << 0 << "C"
                           << "0 %";
    QTest::newRow("one hundredth") << 1 << "C"
                                   << "0.01 %";
    QTest::newRow("12.34") << 1234 << "C"
                           << "12.34 %";
    QTest::newRow("single-precision 33.33") << 3333 << "C"
                                            << "33.33 %";
    QTest::newRow("almost full") << 9999 << "C"
                                 << "99.99 %";
    QTest::newRow("full") << 10000 << "C"
                          << "100 %";
    // German would write a comma; the text must not follow the locale.
    QTest::newRow("German locale keeps the point") << 1234 << "de_DE"
                                                   << "12.34 %";
    QTest::newRow("above full") << 12345 << "C"
                                << "123.45 %";
    QTest::newRow("negative") << -250 << "C"
                              << "-2.5 %";
}

void TestProgressWidget::percentText()
{
    QFETCH(int, value);
    QFETCH(QString, locale);
    QFETCH(QString, expected);

    const QLocale previous;
    QLocale::setDefault(QLocale(locale));
    const QString text = ProgressWidget::percentText(value);
    // Restored before the comparison: QCOMPARE returns from the function on failure, which would
    // leave the locale set for later rows.
    QLocale::setDefault(previous);
    QCOMPARE(text, expected);
}

// The revealed foreground is measured on the painted widget: a red
// foreground far larger than the bar, nothing else, and a bar tall enough
// that the centred percentage stays clear of the rows probed.
void TestProgressWidget::revealedPiece_data()
{
    QTest::addColumn<int>("barWidth");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expectedWidth");

    // 301 * 5000 / 10000 = 150.5, cut to 150.
    QTest::newRow("half of 301 truncates") << 301 << 5000 << 150;
    QTest::newRow("full") << 301 << 10000 << 301;
    QTest::newRow("almost full") << 301 << 9999 << 300;
    QTest::newRow("too little for a pixel") << 301 << 1 << 0;
    QTest::newRow("zero") << 301 << 0 << 0;
    QTest::newRow("negative") << 301 << -500 << 0;
    // 200 * 12345 / 10000 = 246.9, cut to 246: the bar's width is no upper limit.
    QTest::newRow("above full runs past the bar") << 200 << 12345 << 246;
    // 301 * 2000000000 does not fit 32 bits; the expected 400 is the whole width of front.png.
    QTest::newRow("huge value does not wrap") << 301 << 2000000000 << 400;
}

void TestProgressWidget::revealedPiece()
{
    QFETCH(int, barWidth);
    QFETCH(int, value);
    QFETCH(int, expectedWidth);

    ProgressWidget widget;

    widget.setAssetDirectory(paths().game_config_dir);
    skintest::seeThrough(&widget);
    // Wider than the 400 px picture, so a transparent column is left after even the longest piece.
    widget.resize(420, 80);
    widget.setBarSize(0, 0, barWidth, 60);
    widget.setForeground(QStringLiteral("front.png"));
    widget.setValue(value);
    const QImage image = grabImage(&widget);

    for (const int y : {2, 57}) {
        int width = 0;
        // Counts the unbroken red run from column 0; the width test comes first so that pixel() is
        // not asked beyond the last column.
        while (width < image.width() && image.pixel(width, y) == red)
            ++width;
        QCOMPARE(width, expectedWidth);
        if (width < image.width())
            QCOMPARE(qAlpha(image.pixel(width, y)), 0);
    }
    // The piece is as high as the bar, whatever the image's own height.
    QCOMPARE(qAlpha(image.pixel(0, 60)), 0);
}

void TestProgressWidget::layersAndText()
{
    // A bar off the widget's corner: background and piece follow the bar,
    // the frame stays at the widget's origin and covers both, and the
    // percentage is still drawn over it.
    ProgressWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    skintest::seeThrough(&widget);
    widget.resize(140, 90);
    widget.setBarSize(10, 5, 100, 60);
    widget.setBackground(QStringLiteral("back.png"));
    widget.setForeground(QStringLiteral("front.png"));
    // Half of the 100 px bar: red in columns 10 to 59, blue from 60 to 109.
    widget.setValue(5000);

    QImage image = grabImage(&widget);
    QCOMPARE(image.pixel(9, 7), QColor(Qt::transparent).rgba());
    QCOMPARE(image.pixel(10, 7), red);
    QCOMPARE(image.pixel(59, 7), red);
    QCOMPARE(image.pixel(60, 7), blue);
    QCOMPARE(image.pixel(109, 7), blue);
    QCOMPARE(qAlpha(image.pixel(110, 7)), 0);
    QCOMPARE(qAlpha(image.pixel(60, 65)), 0);
    QVERIFY(lightGreyPixels(image, QRect(10, 5, 100, 60)) > 20);
    QCOMPARE(lightGreyPixels(image, QRect(0, 70, 140, 20)), 0);

    widget.setFrame(QStringLiteral("frame.png"));
    image = grabImage(&widget);
    QCOMPARE(image.pixel(2, 2), green);
    QCOMPARE(image.pixel(12, 7), green);
    QCOMPARE(image.pixel(105, 7), green);
    QVERIFY(lightGreyPixels(image, QRect(10, 5, 100, 60)) > 20);
}

void TestProgressWidget::unskinnedShowsNothing()
{
    // The form's bar before any skin: no rectangle, so even the text is
    // clipped away and the widget is fully transparent.
    ProgressWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    skintest::seeThrough(&widget);
    widget.resize(311, 21);
    // A value with a text of its own, 42 %, so that the empty picture is due to the missing
    // rectangle.
    widget.setValue(4200);
    const QImage image = grabImage(&widget);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(qAlpha(image.pixel(x, y)), 0);
}

void TestProgressWidget::missingImagesDrawNothing()
{
    // Starts before the widget exists, so that lines from its setters and its painting are both
    // caught.
    testsupport::LogCapture log;
    ProgressWidget widget;
    widget.setAssetDirectory(paths().game_config_dir);
    skintest::seeThrough(&widget);
    widget.resize(140, 90);
    widget.setBarSize(10, 5, 100, 60);
    widget.setBackground(QStringLiteral("no-such-back.png"));
    widget.setForeground(QString());
    widget.setFrame(QStringLiteral("no-such-frame.png"));
    // A full bar: a foreground, had there been one, would cover (12, 7).
    widget.setValue(10000);

    const QImage image = grabImage(&widget);
    QCOMPARE(qAlpha(image.pixel(12, 7)), 0);
    QCOMPARE(qAlpha(image.pixel(2, 2)), 0);
    QVERIFY(lightGreyPixels(image, QRect(10, 5, 100, 60)) > 20);
    QCOMPARE(log.lines(), QStringList());
}

QTEST_MAIN(TestProgressWidget)
#include "tst_progresswidget.moc"
