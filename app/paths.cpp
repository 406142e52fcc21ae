#include "app/paths.h"

#include <QSettings>

// Function-local statics: the first caller creates the object, concurrent first
// callers agree on the same one.
QString &game_config_dir()
{
    static QString value;
    return value;
}

QString &game_config_file()
{
    static QString value;
    return value;
}

QString &platform_id()
{
    static QString value;
    return value;
}

QString &launcher_data_path()
{
    static QString value;
    return value;
}

QSettings *&game_settings()
{
    static QSettings *value = nullptr;
    return value;
}

QSettings *getGameSettings()
{
    return game_settings();
}

QString getGameName()
{
    QSettings *settings = game_settings();
    return settings ? settings->value(QStringLiteral("global/name")).toString() : QString();
}

QString getPlatformId()
{
    return platform_id();
}

QString getGameTorrentFile()
{
    return launcher_data_path() + QStringLiteral("/game.torrent");
}

QString getDefaultGameDataDirectory()
{
    return launcher_data_path() + QStringLiteral("/game_data");
}

QString getAsset(const QString &name)
{
    return game_config_dir() + name;
}
