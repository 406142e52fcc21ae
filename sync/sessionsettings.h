// The libtorrent settings that follow from the player's settings.
#pragma once

#include "app/usersettings.h"

#include <libtorrent/settings_pack.hpp>

// What the session takes from the player's settings (uTP, rate and connection
// limits) and the launcher's fixed identity and tracker timing, applied over
// the session's defaults whenever the settings change. Seeding is no session
// setting: the client pauses and resumes its torrents for it.
libtorrent::settings_pack sessionSettings(const UserSettingsValues &values);
