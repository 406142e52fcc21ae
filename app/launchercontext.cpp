/*
 * Keeps the paths, the game configuration and the user's settings store together and makes them
 * reachable through one installed context. The free functions look that context up on each call,
 * so they follow whatever was installed last.
 */
#include "app/launchercontext.h"

#include "app/usersettings.h"

#include <QSettings>

// The store takes the organisation and application names set on QCoreApplication at this moment,
// so those must be set before.
LauncherContext::LauncherContext(LauncherPaths pathsInUse, GameConfig gameInUse)
    : paths(std::move(pathsInUse))
    , game(std::move(gameInUse))
    , user(std::make_unique<QSettings>())
{
}

LauncherContext::~LauncherContext() = default;

QString LauncherContext::gameDataDirectory() const
{
    return UserSettings::dataPath.value(*user, paths.defaultGameDataDirectory());
}

namespace {
// Not owned: a context must outlive its installation.
const LauncherContext *installed = nullptr;
} // namespace

const LauncherContext &launcherContext()
{
    if (installed)
        return *installed;
    // Nothing installed: empty paths and configuration, the default store.
    static const LauncherContext empty{LauncherPaths(), GameConfig()};
    return empty;
}

void installLauncherContext(const LauncherContext *context)
{
    installed = context;
}

const LauncherPaths &paths()
{
    return launcherContext().paths;
}

QString getGameName()
{
    return launcherContext().game.name;
}

QString getPlatformId()
{
    return paths().platform_id;
}

QString getGameTorrentFile()
{
    return paths().gameTorrentFile();
}

QString getDefaultGameDataDirectory()
{
    return paths().defaultGameDataDirectory();
}

QString getAsset(const QString &name)
{
    return paths().asset(name);
}
