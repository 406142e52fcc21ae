// Where the launcher finds its game configuration and keeps its per-user data.
//
// Two roots: the game configuration directory beside the executable's own
// directory, and the per-user launcher data directory. platformInitialize()
// fills the process-wide strings once; everything else only reads them.
#pragma once

#include "app/platformid.h"

#include <QString>

class QSettings;

// Process-wide strings, created empty on first use.
QString &game_config_dir();
QString &game_config_file();
QString &platform_id();
QString &launcher_data_path();
QSettings *&game_settings();

QSettings *getGameSettings();
QString getGameName();
QString getPlatformId();
QString getGameTorrentFile();
QString getDefaultGameDataDirectory();
QString getAsset(const QString &name);

// The key names of the user settings store, shared by every reader and writer
// so that one default cannot drift from another.
namespace UserKeys {
inline constexpr char version[] = "version";
inline constexpr char dataPath[] = "bt/datapath";
inline constexpr char seedEnabled[] = "bt/seed_enabled";
inline constexpr char utpEnabled[] = "bt/utp_enabled";
inline constexpr char uploadLimitEnabled[] = "bt/upload_limit_enabled";
inline constexpr char uploadLimitValue[] = "bt/upload_limit_value";
inline constexpr char downloadLimitEnabled[] = "bt/download_limit_enabled";
inline constexpr char downloadLimitValue[] = "bt/download_limit_value";
inline constexpr char connectionsLimitValue[] = "bt/connections_limit_value";
inline constexpr char windowX[] = "MainWindowX";
inline constexpr char windowY[] = "MainWindowY";
} // namespace UserKeys

namespace UserDefaults {
inline constexpr bool seedEnabled = true;
inline constexpr bool utpEnabled = true;
inline constexpr bool uploadLimitEnabled = false;
inline constexpr int uploadLimitValue = 128;
inline constexpr bool downloadLimitEnabled = false;
inline constexpr int downloadLimitValue = 128;
inline constexpr int connectionsLimitValue = 32;
} // namespace UserDefaults
