// A game's own look for the launcher window, from the "gui" group of its
// configuration.
#pragma once

class AdWidget;
class ProgressWidget;
class QLabel;
class QPushButton;
class QSettings;
class QWidget;

// The widgets the skin dresses; all of them belong to the caller.
struct WindowSkinTargets
{
    QWidget *window = nullptr;
    AdWidget *advertisements = nullptr;
    QPushButton *closeButton = nullptr;
    QPushButton *settingsButton = nullptr;
    QPushButton *playButton = nullptr;
    ProgressWidget *progress = nullptr;
    QLabel *status = nullptr;
};

// Sizes, places and dresses the window from the game configuration; the
// window's position comes from the player's store when it holds one, and is
// centred on the primary screen otherwise.
void applyWindowSkin(const QSettings &game, const QSettings &user,
                     const WindowSkinTargets &targets);
