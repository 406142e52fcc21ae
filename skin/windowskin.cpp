// Applies a game's own look from the "gui" group of its configuration.
#include "skin/windowskin.h"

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

// Every key is read without a default: a skin that leaves one out gets 0 or
// an empty name, never a value the launcher made up.
int guiInt(const QSettings &settings, const char *key)
{
    return settings.value(QLatin1String("gui/") + QLatin1String(key)).toInt();
}

QString guiString(const QSettings &settings, const char *key)
{
    return settings.value(QLatin1String("gui/") + QLatin1String(key)).toString();
}

void skinButton(const QSettings &settings, QPushButton *button, const QString &prefix)
{
    const QByteArray x = (prefix + QStringLiteral("_x")).toLatin1();
    const QByteArray y = (prefix + QStringLiteral("_y")).toLatin1();
    const QByteArray w = (prefix + QStringLiteral("_w")).toLatin1();
    const QByteArray h = (prefix + QStringLiteral("_h")).toLatin1();
    const QByteArray on = (prefix + QStringLiteral("_on")).toLatin1();
    button->setGeometry(guiInt(settings, x.constData()), guiInt(settings, y.constData()),
                        guiInt(settings, w.constData()), guiInt(settings, h.constData()));
    // One image for every state; the style derives the disabled look from it.
    button->setIcon(QIcon(getAsset(guiString(settings, on.constData()))));
    button->setIconSize(QSize(guiInt(settings, w.constData()), guiInt(settings, h.constData())));
}

} // namespace

void applyWindowSkin(const QSettings &gui, const QSettings &user, const WindowSkinTargets &targets)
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
    ads->setFrame(guiString(gui, "main_window_frame"));
    ads->setAdvertisment(gui.value(QStringLiteral("gui/main_window_ads")).toStringList());
    ads->setAdvertismentOffset(guiInt(gui, "main_window_ads_fx"),
                               guiInt(gui, "main_window_ads_fy"));

    skinButton(gui, targets.closeButton, QStringLiteral("main_window_close"));
    skinButton(gui, targets.settingsButton, QStringLiteral("main_window_settings"));
    skinButton(gui, targets.playButton, QStringLiteral("main_window_play"));

    ProgressWidget *progress = targets.progress;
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
