#include "releasesettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace publish {

namespace {

enum class Kind {
    Value, // one value, as given
    Path,  // one file, stored absolute
    List,  // repeated; a new list replaces the remembered one whole
    Flag,  // set once, set from then on (until release.ini says false)
};

struct Remembered
{
    const char *option; // the long name on the command line
    const char *key;    // in release.ini's [release] group
    Kind kind;
};

// What a release takes from the channel. The URL prefix and the grace period
// are kept in channel.ini already, the platform and the game directory belong
// to each release, and a key change is meant for one release only.
constexpr Remembered kRemembered[] = {
    {"tracker", "tracker", Kind::List},         {"web-seed", "web_seed", Kind::List},
    {"whitelist", "whitelist", Kind::Path},     {"piece-size", "piece_size", Kind::Value},
    {"private", "private", Kind::Flag},         {"key", "key", Kind::Path},
    {"game-id", "game_id", Kind::Value},        {"expires", "expires", Kind::Value},
    {"game-config", "game_config", Kind::Path}, {"patch-releases", "patch_releases", Kind::Value},
};

QString settingsPath(const QString &channelDir)
{
    return QDir(channelDir).filePath(QLatin1String(kReleaseSettingsFile));
}

QString keyOf(const Remembered &entry)
{
    return QStringLiteral("release/") + QLatin1String(entry.key);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

QString rememberedArguments(const QString &channelDir, const QCommandLineParser &given,
                            QStringList *arguments)
{
    const QString path = settingsPath(channelDir);
    if (!QFileInfo::exists(path))
        return {};
    const QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("unable to read the remembered release settings %1: fix or remove "
                              "the file")
            .arg(quoted(path));
    for (const Remembered &entry : kRemembered) {
        const QString option = QLatin1String(entry.option);
        const QVariant value = ini.value(keyOf(entry));
        if (given.isSet(option) || !value.isValid())
            continue;
        const QString dashed = QStringLiteral("--") + option;
        switch (entry.kind) {
        case Kind::Flag:
            if (value.toBool())
                arguments->append(dashed);
            break;
        case Kind::List:
            for (const QString &item : value.toStringList())
                *arguments << dashed << item;
            break;
        case Kind::Value:
        case Kind::Path:
            // A value with a comma reads as a list; it was one value.
            *arguments << dashed << value.toStringList().join(QStringLiteral(", "));
            break;
        }
    }
    return {};
}

QString rememberArguments(const QString &channelDir, const QCommandLineParser &given)
{
    const QString path = settingsPath(channelDir);
    QSettings ini(path, QSettings::IniFormat);
    // The default already, and relied on: a file cut short by a crash or a
    // full disk would lose what the studio has set up.
    ini.setAtomicSyncRequired(true);
    for (const Remembered &entry : kRemembered) {
        const QString option = QLatin1String(entry.option);
        if (!given.isSet(option))
            continue;
        switch (entry.kind) {
        case Kind::Flag:
            ini.setValue(keyOf(entry), true);
            break;
        case Kind::List:
            ini.setValue(keyOf(entry), given.values(option));
            break;
        case Kind::Value:
            ini.setValue(keyOf(entry), given.value(option));
            break;
        case Kind::Path:
            ini.setValue(keyOf(entry), QFileInfo(given.value(option)).absoluteFilePath());
            break;
        }
    }
    ini.sync();
    if (ini.status() != QSettings::NoError)
        return QStringLiteral("unable to write the remembered release settings %1")
            .arg(quoted(path));
    return {};
}

} // namespace publish
