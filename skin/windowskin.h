// A game's own look for the launcher window, from the "gui" group of its
// configuration.
#pragma once

class AdWidget;
class GameConfigGui;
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

struct LauncherPaths;

// Sizes, places and dresses the window from the game configuration's "gui"
// keys, with images from the game configuration directory; the window's
// position comes from the player's store when it holds one, and is centred on
// the primary screen otherwise.
void applyWindowSkin(const GameConfigGui &gui, const LauncherPaths &paths, const QSettings &user,
                     const WindowSkinTargets &targets);
