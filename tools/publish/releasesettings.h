// The release settings a channel remembers: release.ini in the channel
// directory, an INI file like game.cfg that the studio may read and edit.
// The first release writes what its command line gave; every later one takes
// from it each option its own command line leaves out, and stores the ones it
// gives anew. Only a release that went out writes it.
#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace publish {

inline constexpr char kReleaseSettingsFile[] = "release.ini";

// The command-line arguments ("--name value", "--flag") that the channel's
// release.ini holds for the options `given` did not set; empty when there is
// no release.ini. Empty or the reason the file cannot be read.
QString rememberedArguments(const QString &channelDir, const QCommandLineParser &given,
                            QStringList *arguments);

// Stores in release.ini every remembered option that `given` set (paths made
// absolute, so that the next release may run from anywhere) and keeps the
// others as they are. Replaced whole or not at all.
QString rememberArguments(const QString &channelDir, const QCommandLineParser &given);

} // namespace publish
