// The window skin applied by the main window from its configuration's "gui"
// group, on an offscreen desktop of 1441 x 901 pixels.
#include "app/launchercontext.h"
#include "app/translations.h"
#include "skin/progresswidget.h"
#include "skin/statusline.h"
#include "skinfixture.h"
#include "support/modalanswerer.h"
#include "support/testsupport.h"
#include "window/mainwindow.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Put in front of every configuration except "sample". It ends with a newline so that a group
// header can follow directly.
const QByteArray globalSection = "[global]\nname=Skin Game\nchannel=http://127.0.0.1:9/\n";

// Every key with a value of its own, so a key read for another one shows.
const QByteArray distinctSkin = "[gui]\n"
                                "main_window_w=640\nmain_window_h=400\n"
                                "main_window_close_x=11\nmain_window_close_y=12\n"
                                "main_window_close_w=13\nmain_window_close_h=14\n"
                                "main_window_close_on=img/close.png\n"
                                "main_window_settings_x=21\nmain_window_settings_y=22\n"
                                "main_window_settings_w=23\nmain_window_settings_h=24\n"
                                "main_window_settings_on=img/settings.png\n"
                                "main_window_play_x=31\nmain_window_play_y=32\n"
                                "main_window_play_w=33\nmain_window_play_h=34\n"
                                "main_window_play_on=img/play.png\n"
                                "main_window_progress_x=41\nmain_window_progress_y=42\n"
                                "main_window_progress_w=43\nmain_window_progress_h=44\n"
                                "main_window_progress_text_x=51\nmain_window_progress_text_y=52\n"
                                "main_window_progress_text_w=53\nmain_window_progress_text_h=54\n"
                                "main_window_progress_text_style=\"QLabel { color: #ff0000; }\"\n";

// Brings pictures loaded from files to the format that samplePixels() reads alpha and colour from,
// whatever the file was stored as.
QImage argb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Pictures with translucent edges are compared as they are drawn, with
// premultiplied alpha: converting back from it rounds a channel of a
// translucent pixel differently on different processors (seen: one step at
// alpha 106), and no player can see that.
QImage premultiplied(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The picture a button shows at the given size, or a null image for none.
QImage buttonPicture(QPushButton *button, const QSize &size)
{
    // QIcon::pixmap() without a mode gives the normal picture, so a disabled button compares the
    // same as an enabled one. A button without an icon gives a null pixmap and so a null image.
    return premultiplied(button->icon().pixmap(size).toImage());
}

} // namespace

// Each test calls makeWindow() with a configuration text and then inspects the finished window:
// its children's geometry and pictures, its log lines, or a grab of the whole window. The expected
// positions rest on the desktop that main() sets up before the application starts.
class TestWindowSkin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QtTest calls this after every test function and every data row, also when one has failed.
    void cleanup();
    void layout_data();
    void layout();
    void sampleSkinLog();
    void missingImageStillClickable_data();
    void missingImageStillClickable();
    void samplePixels();
    void statusLineShowsLongTexts_data();
    void statusLineShowsLongTexts();
    void playTextFromTheTranslation_data();
    void playTextFromTheTranslation();

private:
    // Builds the window over a fresh sandbox with this configuration text
    // ("sample" for the shipped one) and, if given, a stored position.
    void makeWindow(const QByteArray &config, const QVariant &storedPosition = QVariant());
    // Searches the whole tree below the window and gives null if no child has both this name and
    // this type. The window must exist.
    template<class T>
    T *child(const char *name)
    {
        return window->findChild<T *>(QLatin1String(name));
    }

    // Members are destroyed in reverse order, so the window goes first, then the answerer, and the
    // directory with the skin's files last.
    std::unique_ptr<QTemporaryDir> sandbox;
    std::unique_ptr<testsupport::ModalAnswerer> boxes;
    std::unique_ptr<MainWindow> window;
};

void TestWindowSkin::initTestCase()
{
    testsupport::isolateUserEnvironment(QStringLiteral("Skin Game"));
    // Every centred position in layout_data() is worked out from this size. If it differs, the
    // failure here stops the run before any of them is compared.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1441, 901));
}

void TestWindowSkin::cleanup()
{
    // The window goes before the answerer, so the answerer is still there while the window is torn
    // down. The sandbox stays until the next makeWindow() replaces it.
    window.reset();
    boxes.reset();
}

void TestWindowSkin::makeWindow(const QByteArray &config, const QVariant &storedPosition)
{
    // A test may call this twice without cleanup() in between, as sampleSkinLog() does. The old
    // window has to go before the next line deletes the directory it was built over.
    window.reset();
    sandbox = std::make_unique<QTemporaryDir>();
    const bool sample = config == "sample";
    if (sample)
        QVERIFY(!skintest::sampleConfig().isEmpty());
    // Comes before the pictures are written and the window is built, as both work inside this
    // sandbox.
    testsupport::setUpPaths(sandbox->path(),
                            sample ? skintest::sampleConfig() : globalSection + config);
    if (sample)
        skintest::copySampleSkin();
    // The three button pictures have the same sizes as the button rectangles in distinctSkin, 13 x
    // 14, 23 x 24 and 33 x 34, so they are shown there without scaling.
    skintest::writeImage(QStringLiteral("img/close.png"), 13, 14, Qt::red);
    skintest::writeImage(QStringLiteral("img/settings.png"), 23, 24, Qt::green);
    skintest::writeImage(QStringLiteral("img/play.png"), 33, 34, Qt::blue);
    skintest::writeImage(QStringLiteral("img/black.png"), 300, 200, Qt::black);

    QSettings settings;
    // Removes the position an earlier row has stored; without this, a row that expects a centred
    // window could get the old position.
    settings.clear();
    // An invalid QVariant leaves both keys absent, which is a different case from a stored (0, 0).
    if (storedPosition.isValid()) {
        settings.setValue(QStringLiteral("MainWindowX"), storedPosition.toPoint().x());
        settings.setValue(QStringLiteral("MainWindowY"), storedPosition.toPoint().y());
    }
    // The position has to be stored before the constructor runs: layout() compares the geometry of
    // a window that is never shown.
    settings.sync();
    // Created before the window, so that it is already in place while the constructor runs.
    boxes = std::make_unique<testsupport::ModalAnswerer>();
    window =
        std::make_unique<MainWindow>(launcherContext(), qApp, nullptr, MainWindow::Startup::Shell);
}

// Pictures: ":..." a built-in image, "img/..." or "skin/..." a file of the
// skin, "" no picture at all.
void TestWindowSkin::layout_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QRect>("geometry");
    // Doubles as "skinned" in layout(): it selects the locked window size and the icon size that
    // follows the button.
    QTest::addColumn<bool>("fixed");
    QTest::addColumn<QRect>("close");
    QTest::addColumn<QRect>("settings");
    QTest::addColumn<QRect>("play");
    QTest::addColumn<QRect>("progress");
    QTest::addColumn<QRect>("label");
    QTest::addColumn<QStringList>("pictures");
    QTest::addColumn<QString>("style");

    const QStringList builtIn{":/images/close.png", ":/images/settings.png", ":/images/play.png"};
    const QRect formClose(320, 0, 32, 32), formSettings(280, 0, 32, 32), formPlay(150, 310, 32, 32);
    const QRect formProgress(20, 280, 311, 21), formLabel(20, 220, 301, 41);
    // Differs from the origin, so a window that stays at (0, 0) shows that the position was not
    // used.
    const QVariant stored = QPoint(777, 555);

    // Not skinned: the form stays and the stored position is not applied.
    QTest::newRow("no gui group") << QByteArray() << stored << QRect(0, 0, 350, 350) << false
                                  << formClose << formSettings << formPlay << formProgress
                                  << formLabel << builtIn << QString();
    // The size keys here are valid ones, so a window of 350 x 350 shows that the whole group was
    // passed over.
    QTest::newRow("group name in other letter case")
        << QByteArray("[GUI]\nmain_window_w=640\nmain_window_h=400\n") << stored
        << QRect(0, 0, 350, 350) << false << formClose << formSettings << formPlay << formProgress
        << formLabel << builtIn << QString();

    // A skin that sets nothing gets zeros and empty names throughout.
    const QRect none;
    // A window of size 0 x 0 is still centred: 1441 / 2 = 720 and 901 / 2 = 450.
    QTest::newRow("gui without size keys")
        << QByteArray("[gui]\nmain_window_frame=frame.png\n") << QVariant() << QRect(720, 450, 0, 0)
        << true << none << none << none << none << none << QStringList{"", "", ""} << QString();

    // (1441 - 640) / 2 = 400.5 and (901 - 400) / 2 = 250.5, both truncated.
    QTest::newRow("every key its own value")
        << distinctSkin << QVariant() << QRect(400, 250, 640, 400) << true << QRect(11, 12, 13, 14)
        << QRect(21, 22, 23, 24) << QRect(31, 32, 33, 34) << QRect(41, 42, 43, 44)
        << QRect(51, 52, 53, 54) << QStringList{"img/close.png", "img/settings.png", "img/play.png"}
        << "QLabel { color: #ff0000; }";
    // Truncated halves on both sides: 720 - 400 = 320 across and 450 - 240 = 210 down.
    QTest::newRow("odd window on odd desktop centres truncating")
        << QByteArray("[gui]\nmain_window_w=801\nmain_window_h=481\n") << QVariant()
        << QRect(320, 210, 801, 481) << true << none << none << none << none << none
        << QStringList{"", "", ""} << QString();

    const QStringList sampleButtons{"skin/close.png", "skin/settings.png", "skin/play.png"};
    const QString sampleStyle = "QLabel { color: #d6deec; font-size: 14px; font-weight: bold; "
                                "background: transparent; }";
    QTest::newRow("sample skin centred")
        << QByteArray("sample") << QVariant() << QRect(320, 210, 800, 480) << true
        << QRect(744, 14, 32, 32) << QRect(704, 14, 32, 32) << QRect(612, 372, 164, 84)
        << QRect(24, 412, 568, 44) << QRect(30, 366, 560, 44) << sampleButtons << sampleStyle;
    // The stored position is expected as it is, with no move back onto the desktop.
    QTest::newRow("sample skin at a stored position off screen")
        << QByteArray("sample") << QVariant(QPoint(-5000, 9000)) << QRect(-5000, 9000, 800, 480)
        << true << QRect(744, 14, 32, 32) << QRect(704, 14, 32, 32) << QRect(612, 372, 164, 84)
        << QRect(24, 412, 568, 44) << QRect(30, 366, 560, 44) << sampleButtons << sampleStyle;
}

void TestWindowSkin::layout()
{
    QFETCH(QByteArray, config);
    QFETCH(QVariant, stored);
    QFETCH(QRect, geometry);
    QFETCH(bool, fixed);
    QFETCH(QRect, close);
    QFETCH(QRect, settings);
    QFETCH(QRect, play);
    QFETCH(QRect, progress);
    QFETCH(QRect, label);
    QFETCH(QStringList, pictures);
    QFETCH(QString, style);

    makeWindow(config, stored);
    QCOMPARE(window->geometry(), geometry);
    if (fixed) {
        QCOMPARE(window->minimumSize(), geometry.size());
        QCOMPARE(window->maximumSize(), geometry.size());
    } else {
        // QWIDGETSIZE_MAX is Qt's default maximum, so an unskinned window can still be resized.
        QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }

    // These two arrays and the pictures list share one order: close, settings, play.
    const QRect expected[] = {close, settings, play};
    const char *names[] = {"closeButton", "settingsButton", "playButton"};
    for (int i = 0; i < 3; ++i) {
        auto *button = child<QPushButton>(names[i]);
        QCOMPARE(button->geometry(), expected[i]);
        // A skin scales the icon to the button's rectangle; the form keeps its 32 x 32.
        QCOMPARE(button->iconSize(), fixed ? expected[i].size() : QSize(32, 32));
        const QString picture = pictures.at(i);
        if (picture.isEmpty()) {
            QVERIFY2(buttonPicture(button, QSize(32, 32)).isNull(), names[i]);
        } else {
            const QImage image = premultiplied(
                QImage(picture.startsWith(QLatin1Char(':')) ? picture : getAsset(picture)));
            // Without this check a picture that failed to load would pass: its size is empty, the
            // button's pixmap for that size is null, and two null images are equal.
            QVERIFY(!image.isNull());
            // Asked for at the picture's own size, so that no scaling blurs the comparison.
            QCOMPARE(buttonPicture(button, image.size()), image);
        }
    }
    QCOMPARE(child<ProgressWidget>("reportProgress")->geometry(), progress);
    QCOMPARE(child<QLabel>("reportLabel")->geometry(), label);
    // The skin's rules, and a smaller size only where its box is too small
    // for the text.
    QVERIFY(child<QLabel>("reportLabel")->styleSheet().startsWith(style));
}

void TestWindowSkin::sampleSkinLog()
{
    // Has to exist before makeWindow(), because the lines checked are logged while the window is
    // built.
    testsupport::LogCapture log;
    makeWindow("sample");
    const QStringList debug = log.lines(QStringLiteral("debug"));
    const qsizetype init =
        debug.indexOf(QStringLiteral("MainWindow::initUI() initializing window styling"));
    // indexOf() gives -1 for a missing line, and init + 1 would then point at the first line of
    // the log.
    QVERIFY(init >= 0);
    // The advertisements must come directly after the styling line. value() gives an empty string
    // past the end, so a missing line fails the comparison and does not crash.
    QCOMPARE(debug.value(init + 1),
             QStringLiteral("AdWidget::setAdvertisment (\"skin/ad_dawn.png\", "
                            "\"skin/ad_harbour.png\", \"skin/ad_valley.png\")"));
    QVERIFY(!log.contains(QStringLiteral("error loading image")));

    // Drops the skinned window's lines, so that the checks below see only what happens without a
    // gui group.
    log.clear();
    makeWindow(QByteArray());
    QVERIFY(!log.contains(QStringLiteral("initUI")));
    QVERIFY(!log.contains(QStringLiteral("AdWidget")));
}

void TestWindowSkin::missingImageStillClickable_data()
{
    QTest::addColumn<QByteArray>("imageKey");
    QTest::newRow("key absent") << QByteArray();
    QTest::newRow("file missing") << QByteArray("main_window_settings_on=skin/none.png\n");
    QTest::newRow("empty name") << QByteArray("main_window_settings_on=\n");
}

void TestWindowSkin::missingImageStillClickable()
{
    QFETCH(QByteArray, imageKey);
    testsupport::LogCapture log;
    // The group's other keys come first and imageKey last, so whichever line a row adds still
    // belongs to [gui].
    makeWindow("[gui]\nmain_window_w=200\nmain_window_h=100\n"
               "main_window_settings_x=100\nmain_window_settings_y=30\n"
               "main_window_settings_w=40\nmain_window_settings_h=20\n" +
               imageKey);
    auto *button = child<QPushButton>("settingsButton");
    QCOMPARE(button->geometry(), QRect(100, 30, 40, 20));
    QVERIFY(buttonPicture(button, QSize(40, 20)).isNull());
    // A button without a picture is a valid skin: none of the three rows may log a warning.
    QCOMPARE(log.lines(QStringLiteral("warning")), QStringList());

    // The click is sent to the native window, which exists and takes input only once the window is
    // shown.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QSignalSpy clicked(button, &QPushButton::clicked);
    // Through the window, so the click lands on whatever lies at that point.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, QPoint(120, 40));
    // (120, 40) is the middle of the button: 100 + 40 / 2 and 30 + 20 / 2. One click there must
    // reach it although nothing is drawn.
    QCOMPARE(clicked.count(), 1);
}

void TestWindowSkin::samplePixels()
{
    makeWindow("sample");
    auto *progress = child<ProgressWidget>("reportProgress");
    progress->setValue(2500);
    const QImage shot = skintest::grabImage(window.get());
    QCOMPARE(shot.size(), QSize(800, 480));

    const QImage frame = argb(QImage(getAsset(QStringLiteral("skin/frame.png"))));
    const QImage ad = argb(QImage(getAsset(QStringLiteral("skin/ad_dawn.png"))));
    // The advertisement's corner in window coordinates. Subtracting it turns a window point into a
    // picture point: (400, 200) becomes (380, 144).
    const QPoint adAt(20, 56);

    // Outside the frame's rounded body the desktop shows.
    QCOMPARE(qAlpha(shot.pixel(0, 0)), 0);
    // The advertisement's edge lies under the frame, which covers it.
    const QPoint edge(22, 200);
    // This and the next check make the third one mean something: the frame is opaque here and
    // differs from the advertisement below, so a match with the frame proves which of them is on
    // top.
    QCOMPARE(qAlpha(frame.pixel(edge)), 255);
    QVERIFY(ad.pixel(edge - adAt) != frame.pixel(edge));
    QCOMPARE(shot.pixel(edge), frame.pixel(edge));
    // Through the opening the advertisement shows unchanged.
    for (const QPoint inside : {QPoint(30, 66), QPoint(400, 200), QPoint(770, 350)}) {
        // Confirms that the point lies in the frame's opening; a covered point would say nothing
        // about the advertisement.
        QCOMPARE(qAlpha(frame.pixel(inside)), 0);
        QCOMPARE(shot.pixel(inside), ad.pixel(inside - adAt));
    }

    // A quarter of the 548 px bar at (24 + 10, 412 + 10) shows foreground.
    const QImage front = argb(QImage(getAsset(QStringLiteral("skin/progress_front.png"))));
    const QImage back = argb(QImage(getAsset(QStringLiteral("skin/progress_back.png"))));
    const QPoint bar(34, 422);
    // The middle of the 24 px high bar. The columns probed, 100 to 200, end before the percentage,
    // which sits around column 274.
    const int row = 12;
    QCOMPARE(shot.pixel(bar + QPoint(100, row)), front.pixel(100, row));
    // 548 * 2500 / 10000 = 137 columns, numbered 0 to 136, so 136 is the last of the foreground
    // and 137 the first of the background.
    QCOMPARE(shot.pixel(bar + QPoint(136, row)), front.pixel(136, row));
    QCOMPARE(shot.pixel(bar + QPoint(137, row)), back.pixel(137, row));
    QCOMPARE(shot.pixel(bar + QPoint(200, row)), back.pixel(200, row));

    // The percentage is drawn on top, light grey, in the middle of the bar.
    int light = 0;
    // Columns 230 to 319 of the bar, on both sides of its middle at 274.
    for (int y = bar.y(); y < bar.y() + 24; ++y)
        for (int x = bar.x() + 230; x < bar.x() + 320; ++x) {
            const QRgb p = shot.pixel(x, y);
            light += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
        }
    QVERIFY2(light > 30, qPrintable(QString::number(light)));
}

void TestWindowSkin::playTextFromTheTranslation_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("word"); // empty: none drawn
    // The exact size in pixels, 0 where no word is drawn, or -1 where the size is left open and
    // the word only has to fit the button.
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<QColor>("colour");
    // The single warning expected in the log, or empty for none at all.
    QTest::addColumn<QString>("warning");

    const QByteArray green = "main_window_play_text=true\nmain_window_play_text_size=24\n"
                             "main_window_play_text_color=#00ff00\n";
    QTest::newRow("english") << "en_GB" << green << "Play" << 24 << QColor(0, 255, 0) << QString();
    QTest::newRow("german") << "de_DE" << green << "Spielen" << 24 << QColor(0, 255, 0)
                            << QString();
    // A skin whose image carries its own word asks for none.
    QTest::newRow("not asked") << "de_DE" << QByteArray() << QString() << 0 << QColor()
                               << QString();
    // Values it cannot use: the defaults, and a line in the log.
    QTest::newRow("bad colour")
        << "en_GB" << QByteArray("main_window_play_text=true\nmain_window_play_text_color=grune\n")
        << "Play" << 22 << QColor(255, 255, 255)
        << "applyWindowSkin() ignoring main_window_play_text_color \"grune\" using #ffffff";
    // Too large for the button: smaller until it fits.
    QTest::newRow("shrinks to fit")
        << "de_DE"
        << QByteArray("main_window_play_text=true\nmain_window_play_text_size=80\n"
                      "main_window_play_text_color=#00ff00\n")
        << "Spielen" << -1 << QColor(0, 255, 0) << QString();
}

void TestWindowSkin::playTextFromTheTranslation()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, keys);
    QFETCH(QString, word);
    QFETCH(int, pixelSize);
    QFETCH(QColor, colour);
    QFETCH(QString, warning);

    // The launcher's own catalogues, as at start-up.
    installTranslations(QString(), QLocale(locale));
    // Starts after the catalogues are installed, so it holds only what is logged from here on.
    testsupport::LogCapture log;
    // On black, so that only the word can have the word's colour.
    makeWindow("[gui]\nmain_window_w=300\nmain_window_h=200\nmain_window_frame=img/black.png\n"
               "main_window_play_x=40\nmain_window_play_y=50\n"
               "main_window_play_w=164\nmain_window_play_h=84\n"
               "main_window_play_on=img/play.png\n" +
               keys);
    // Back to English before the first check, since a failing check returns at once and would
    // leave this row's language to later tests. The word is compared after the switch, so it must
    // have been set while the window was built.
    installTranslations(QString(), QLocale(QStringLiteral("en_GB")));
    auto *play = child<QPushButton>("playButton");
    auto *label = play->findChild<QLabel *>(QStringLiteral("playText"));
    QCOMPARE(log.lines(QStringLiteral("warning")),
             warning.isEmpty() ? QStringList() : QStringList{warning});
    // The label must not exist at all, not merely be empty; the remaining checks need one.
    if (word.isEmpty()) {
        QVERIFY(!label);
        return;
    }
    QVERIFY(label);
    QCOMPARE(label->text(), word);
    QCOMPARE(play->accessibleName(), word);
    // In the button's own coordinates: the label covers all of its 164 x 84.
    QCOMPARE(label->geometry(), QRect(0, 0, 164, 84));
    const QFontMetrics metrics(label->font());
    // Without an exact size the word may take at most 164 - 16 = 148 px.
    if (pixelSize > 0)
        QCOMPARE(label->font().pixelSize(), pixelSize);
    else
        QVERIFY(metrics.horizontalAdvance(word) <= 164 - 16);

    // Drawn: pixels of the skin's colour in the button, as wide as the word.
    play->setEnabled(true);
    const QImage shot = skintest::grabImage(window.get());
    // Starting values outside the button on the opposite sides, so the first match sets both. With
    // no match they stay, and the count fails before the width is worked out.
    int left = 300, right = -1, count = 0;
    for (int y = 50; y < 50 + 84; ++y)
        for (int x = 40; x < 40 + 164; ++x) {
            // Only an exact match counts. Smoothed edge pixels are blended with what lies below,
            // so the measured width can be slightly less than the word's; the 4 px allowed further
            // down take that up.
            if (shot.pixel(x, y) == colour.rgb()) {
                ++count;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    QVERIFY2(count > 20, qPrintable(QString::number(count)));
    const int drawn = right - left + 1;
    // The box around the drawn glyphs, not the advance, which also includes the space beside them.
    const int expected = metrics.boundingRect(word).width();
    QVERIFY2(std::abs(drawn - expected) <= 4,
             qPrintable(QStringLiteral("%1 px drawn, %2 px expected").arg(drawn).arg(expected)));
}

void TestWindowSkin::statusLineShowsLongTexts_data()
{
    QTest::addColumn<QString>("text");
    // Whether the text is drawn below the skin's size, and in the next column whether it then fits
    // the box completely.
    QTest::addColumn<bool>("smaller");
    QTest::addColumn<bool>("whole");

    const QString amounts =
        QStringLiteral("Syncing game: downloading\n1GiB of 3GiB speed: 2MiB/s, 8 min left\n");
    QTest::newRow("short") << QStringLiteral("Ready, Press Play button to begin!") << false << true;
    QTest::newRow("a stall under the amounts")
        << amounts + QStringLiteral("no download source has the missing data yet, still "
                                    "trying; keep the launcher open")
        << true << true;
    // 60 repeats of 9 characters are too much for the box even at the smallest size, so this row
    // is both shrunk and cut.
    QTest::newRow("more than the box holds")
        << amounts + QStringLiteral("the game's servers cannot be reached ") +
               QStringLiteral("and more ").repeated(60)
        << true << false;
}

// A text the sample skin's box cannot hold at its size is drawn smaller,
// never cut while a readable size holds it, and the next short text is drawn
// at the skin's size again.
void TestWindowSkin::statusLineShowsLongTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, smaller);
    QFETCH(bool, whole);

    makeWindow("sample");
    auto *label = window->findChild<QLabel *>(QStringLiteral("reportLabel"));
    QVERIFY(label);
    const QString skinStyle = label->styleSheet();
    // A style sheet's font reaches the widget when it is polished. Without this call, font() could
    // still give the size from before the sheet, here and after each showStatusText().
    label->ensurePolished();
    // QFontInfo gives the size in pixels even if the font was set in points, where
    // QFont::pixelSize() is -1.
    const int skinSize = QFontInfo(label->font()).pixelSize();

    showStatusText(label, text);
    label->ensurePolished();
    QCOMPARE(label->text(), text);
    QVERIFY(label->wordWrap());
    const int shown = QFontInfo(label->font()).pixelSize();
    QCOMPARE(shown < skinSize, smaller);
    // The lower limit: beyond this the text is cut and not made smaller.
    QVERIFY(shown >= 9);
    const QRect box = label->contentsRect();
    // Laid out at the box's width with a height of 1 << 20, in effect unlimited, so the result's
    // height is what the wrapped text needs.
    const QRect needed =
        QFontMetrics(label->font())
            .boundingRect(QRect(0, 0, box.width(), 1 << 20), Qt::TextWordWrap, text);
    QCOMPARE(needed.height() <= box.height(), whole);
    // Only a text that is cut is repeated in the tool tip, where it can be read in full.
    QCOMPARE(label->toolTip(), whole ? QString() : text);

    showStatusText(label, QStringLiteral("Ready, Press Play button to begin!"));
    label->ensurePolished();
    QCOMPARE(QFontInfo(label->font()).pixelSize(), skinSize);
    // The style sheet must be exactly the skin's again, with nothing left over from the smaller
    // size.
    QCOMPARE(label->styleSheet(), skinStyle);
    QCOMPARE(label->toolTip(), QString());
}

// Writes its own description of the desktop and hands it to Qt's offscreen platform before
// starting the tests.
int main(int argc, char *argv[])
{
    // An odd desktop width, so centring shows how the halves are truncated.
    QTemporaryDir screens;
    QFile config(screens.filePath(QStringLiteral("screens.json")));
    config.open(QIODevice::WriteOnly);
    // A device pixel ratio of 1 keeps one pixel of a grab equal to one unit of widget geometry,
    // which the pixel tests count on.
    config.write(R"({"windowFrameMargins": false, "screens": [{"name": "odd", "x": 0, "y": 0,
                 "width": 1441, "height": 901, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Flushes the text to disk; the platform plugin reads the file by its name.
    config.close();
    // Must be set before QApplication is constructed, which loads the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));

    QApplication app(argc, argv);
    TestWindowSkin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowskin.moc"
