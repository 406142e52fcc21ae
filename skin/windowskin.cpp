// Applies a game's own look from the "gui" group of its configuration.
#include "skin/windowskin.h"

#include "app/gameconfig.h"
#include "app/logging.h"
#include "app/paths.h"
#include "app/usersettings.h"
#include "skin/adwidget.h"
#include "skin/progresswidget.h"
#include "skin/statusline.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

namespace {

int guiInt(const GameConfigGui &gui, const char *key)
{
    return gui.integer(QLatin1String(key));
}

QString guiString(const GameConfigGui &gui, const char *key)
{
    return gui.text(QLatin1String(key));
}

void skinButton(const GameConfigGui &gui, const LauncherPaths &paths, QPushButton *button,
                const QString &prefix)
{
    const int w = gui.integer(prefix + QStringLiteral("_w"));
    const int h = gui.integer(prefix + QStringLiteral("_h"));
    button->setGeometry(gui.integer(prefix + QStringLiteral("_x")),
                        gui.integer(prefix + QStringLiteral("_y")), w, h);
    // One image for every state; the style derives the disabled look from it.
    button->setIcon(QIcon(paths.asset(gui.text(prefix + QStringLiteral("_on")))));
    button->setIconSize(QSize(w, h));
}

// The keys of the Play button's word. Unlike the others they have defaults, so
// a skin that only asks for the word gets a legible one.
struct DefaultedKey
{
    const char *key;
    const char *fallback;
};
constexpr DefaultedKey kPlayText{"main_window_play_text", "false"};
constexpr DefaultedKey kPlayTextFont{"main_window_play_text_font", ""};
constexpr DefaultedKey kPlayTextSize{"main_window_play_text_size", "22"};
constexpr DefaultedKey kPlayTextWeight{"main_window_play_text_weight", "700"};
constexpr DefaultedKey kPlayTextColor{"main_window_play_text_color", "#ffffff"};
// Room left at each side of the word, so it never touches the image's edge.
constexpr int kPlayTextMargin = 8;

QString guiValue(const GameConfigGui &gui, const DefaultedKey &key)
{
    const QString name = QLatin1String(key.key);
    return gui.contains(name) ? gui.text(name).trimmed() : QLatin1String(key.fallback);
}

// A value the launcher cannot use is logged and replaced by the default.
void warnDefault(const DefaultedKey &key, const QString &value)
{
    qCWarning(lcSkin) << "applyWindowSkin() ignoring" << key.key << value << "using"
                      << key.fallback;
}

int guiNumber(const GameConfigGui &gui, const DefaultedKey &key, int low, int high)
{
    const QString value = guiValue(gui, key);
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok && number >= low && number <= high)
        return number;
    warnDefault(key, value);
    return QByteArray(key.fallback).toInt();
}

// The word "Play" in the player's language over the Play button's image, in
// the skin's font and colour: the image itself carries no language.
void skinPlayText(const GameConfigGui &gui, QPushButton *button)
{
    auto *label = button->findChild<QLabel *>(QStringLiteral("playText"));
    const QString wanted = guiValue(gui, kPlayText).toLower();
    if (wanted != QLatin1String("true")) {
        if (wanted != QLatin1String("false"))
            warnDefault(kPlayText, wanted);
        delete label;
        return;
    }
    if (!label) {
        label = new QLabel(button);
        label->setObjectName(QStringLiteral("playText"));
        // Clicks and the focus stay the button's.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->setFocusPolicy(Qt::NoFocus);
        label->setAlignment(Qt::AlignCenter);
    }
    const QString text = QCoreApplication::translate("MainWindow", "Play");
    button->setAccessibleName(text);
    label->setText(text);
    label->setGeometry(QRect(QPoint(0, 0), button->size()));

    QFont font = label->font();
    const QString family = guiValue(gui, kPlayTextFont);
    if (!family.isEmpty())
        font.setFamilies({family});
    font.setWeight(QFont::Weight(guiNumber(gui, kPlayTextWeight, 1, 1000)));
    int size = guiNumber(gui, kPlayTextSize, 1, 400);
    // A long translation gets a smaller size rather than being cut off.
    const int room = button->width() - 2 * kPlayTextMargin;
    font.setPixelSize(size);
    while (size > 6 && QFontMetrics(font).horizontalAdvance(text) > room)
        font.setPixelSize(--size);
    label->setFont(font);

    QColor colour = QColor::fromString(guiValue(gui, kPlayTextColor));
    if (!colour.isValid()) {
        warnDefault(kPlayTextColor, guiValue(gui, kPlayTextColor));
        colour = QColor::fromString(QLatin1String(kPlayTextColor.fallback));
    }
    // A style sheet, since the window's own sheet overrides any palette.
    // While Play is disabled its image is greyed; the word follows.
    const int grey = qGray(colour.rgb());
    label->setStyleSheet(
        QStringLiteral("QLabel { color: rgba(%1, %2, %3, %4); background: transparent; }"
                       "QLabel:disabled { color: rgba(%5, %5, %5, %6); }")
            .arg(colour.red())
            .arg(colour.green())
            .arg(colour.blue())
            .arg(colour.alpha())
            .arg(grey)
            .arg(colour.alpha() * 2 / 3));
    label->show();
}

} // namespace

void applyWindowSkin(const GameConfigGui &gui, const LauncherPaths &paths, const QSettings &user,
                     const WindowSkinTargets &targets)
{
    QWidget *window = targets.window;
    window->resize(guiInt(gui, "main_window_w"), guiInt(gui, "main_window_h"));

    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect desktop = screen ? screen->geometry() : QRect();
    const int defaultX = desktop.width() / 2 - window->width() / 2;
    const int defaultY = desktop.height() / 2 - window->height() / 2;
    // A stored position is trusted as it is, even off every screen: the
    // player put the window there.
    const int x = UserSettings::windowX.value(user, defaultX);
    const int y = UserSettings::windowY.value(user, defaultY);

    const int w = guiInt(gui, "main_window_w");
    const int h = guiInt(gui, "main_window_h");
    window->setGeometry(x, y, w, h);
    window->setMinimumSize(w, h);
    window->setMaximumSize(w, h);

    AdWidget *ads = targets.advertisements;
    ads->setAssetDirectory(paths.game_config_dir);
    ads->setFrame(guiString(gui, "main_window_frame"));
    ads->setAdvertisment(gui.list(QStringLiteral("main_window_ads")));
    ads->setAdvertismentOffset(guiInt(gui, "main_window_ads_fx"),
                               guiInt(gui, "main_window_ads_fy"));

    skinButton(gui, paths, targets.closeButton, QStringLiteral("main_window_close"));
    skinButton(gui, paths, targets.settingsButton, QStringLiteral("main_window_settings"));
    skinButton(gui, paths, targets.playButton, QStringLiteral("main_window_play"));
    skinPlayText(gui, targets.playButton);

    ProgressWidget *progress = targets.progress;
    progress->setAssetDirectory(paths.game_config_dir);
    progress->move(guiInt(gui, "main_window_progress_x"), guiInt(gui, "main_window_progress_y"));
    progress->resize(guiInt(gui, "main_window_progress_w"), guiInt(gui, "main_window_progress_h"));
    progress->setBarSize(
        guiInt(gui, "main_window_progress_dx"), guiInt(gui, "main_window_progress_dy"),
        guiInt(gui, "main_window_progress_dw"), guiInt(gui, "main_window_progress_dh"));
    progress->setBackground(guiString(gui, "main_window_progress_back"));
    progress->setForeground(guiString(gui, "main_window_progress_front"));
    progress->setFrame(guiString(gui, "main_window_progress_frame"));

    QLabel *label = targets.status;
    label->move(guiInt(gui, "main_window_progress_text_x"),
                guiInt(gui, "main_window_progress_text_y"));
    label->resize(guiInt(gui, "main_window_progress_text_w"),
                  guiInt(gui, "main_window_progress_text_h"));
    setStatusLineStyle(label, guiString(gui, "main_window_progress_text_style"));
}
