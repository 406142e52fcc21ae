// The platform identifier, fixed at compile time: the name of the game's
// platform folder and of the update channel's platform segment. Shared by the
// launcher and the publisher's tool, which must agree on it.
#pragma once

#include <QString>

inline QString nativePlatformId()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("mac");
#elif defined(Q_OS_WIN)
    return QStringLiteral("win");
#else
    return QStringLiteral("linux");
#endif
}
