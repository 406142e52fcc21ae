// Applies a game's own look from the "gui" group of its configuration.
#include "skin/windowskin.h"

#include "app/gameconfig.h"
#include "app/paths.h"
#include "app/usersettings.h"
#include "skin/adwidget.h"
#include "skin/progresswidget.h"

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
    label->setStyleSheet(guiString(gui, "main_window_progress_text_style"));
}
