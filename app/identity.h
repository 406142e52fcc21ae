// Who the launcher says it is: the studio's names, chosen when the launcher is
// built (see docs/publishing.md), so a studio's build carries its own.
#pragma once

#include <QString>

namespace identity {

// Scopes the per-user settings, data, state and log directories.
QString organisation();
QString organisationDomain();
// Names the single-instance lock and the socket a second start rings on.
QString instanceKey();
QString supportEmail();
QString supportForum();
// The desktop entry's file name without ".desktop", also the icon's name.
QString desktopFileId();
// The desktop entry's tooltip.
QString desktopComment();
// Shown when the game configuration gives no name.
QString windowTitle();
QString launcherVersion();

} // namespace identity
