// The per-user settings of the launcher, each declared once with its key, its
// type and its default, and read and written only through that declaration so
// that no reader can pass a default of its own.
#pragma once

#include "app/launchercontext.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <type_traits>
#include <utility>

void warnRejected(const QString &key, const QVariant &stored);
// An absolute path given as text; an empty one would name the working directory.
bool isAbsolutePathText(const QVariant &stored);

template<typename T>
class UserSetting
{
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, QString>,
                  "the user settings store keeps text, integers and booleans");

public:
    // A setting with a fixed default.
    constexpr UserSetting(const char *key, T fallback)
        : name(key)
        , fixedDefault(std::move(fallback))
    {
    }

    // A setting whose default depends on the paths in use when it is read. A
    // stored value that fails `acceptable` reads as absent, with a warning.
    constexpr UserSetting(const char *key, T (*computedDefault)(),
                          bool (*acceptable)(const QVariant &) = nullptr)
        : name(key)
        , computeDefault(computedDefault)
        , accept(acceptable)
    {
    }

    // A setting whose default only its reader knows (the window position) or
    // that is only ever tested for presence (the layout version).
    constexpr explicit UserSetting(const char *key)
        : name(key)
    {
    }

    QString key() const { return QLatin1String(name); }
    T defaultValue() const { return computeDefault ? computeDefault() : fixedDefault; }

    // The stored value, converted as the store converts it: a text "false"
    // reads false, a text that is no number reads 0.
    T value(const QSettings &store) const { return value(store, defaultValue()); }
    T value(const QSettings &store, const T &fallback) const
    {
        QVariant stored = store.value(key(), fallback);
        if (accept && store.contains(key()) && !accept(stored)) {
            warnRejected(key(), stored);
            stored = fallback;
        }
        if constexpr (std::is_same_v<T, bool>)
            return stored.toBool();
        else if constexpr (std::is_same_v<T, int>)
            return stored.toInt();
        else
            return stored.toString();
    }

    void setValue(QSettings &store, const T &value) const { store.setValue(key(), value); }
    bool isStored(const QSettings &store) const { return store.contains(key()); }
    void remove(QSettings &store) const { store.remove(key()); }

private:
    const char *name;
    T fixedDefault{};
    T (*computeDefault)() = nullptr;
    bool (*accept)(const QVariant &) = nullptr;
};

// Every key of the user settings store.
namespace UserSettings {
// Layout version of the launcher data; its absence asks for the migration.
inline const UserSetting<int> version{"version"};
inline constexpr int currentVersion = 2;

// Empty, relative or not text, the working directory would become the game's
// directory and the source of a move.
inline const UserSetting<QString> dataPath{"bt/datapath", &getDefaultGameDataDirectory,
                                           &isAbsolutePathText};
inline const UserSetting<bool> seedEnabled{"bt/seed_enabled", true};
inline const UserSetting<bool> utpEnabled{"bt/utp_enabled", true};
inline const UserSetting<bool> uploadLimitEnabled{"bt/upload_limit_enabled", false};
inline const UserSetting<int> uploadLimitValue{"bt/upload_limit_value", 128};
inline const UserSetting<bool> downloadLimitEnabled{"bt/download_limit_enabled", false};
inline const UserSetting<int> downloadLimitValue{"bt/download_limit_value", 128};
inline const UserSetting<int> connectionsLimitValue{"bt/connections_limit_value", 32};
// The window's top-left corner; absent, the skin centres the window.
inline const UserSetting<int> windowX{"MainWindowX"};
inline const UserSetting<int> windowY{"MainWindowY"};
// Whether the launcher keeps its desktop entry where it is; false once the
// player removed it with --remove-desktop-entry.
inline const UserSetting<bool> desktopEntry{"desktop_entry", true};
} // namespace UserSettings

// The settings the BitTorrent session and the settings dialog work from, read
// from the store at one moment.
struct UserSettingsValues
{
    bool seedEnabled = UserSettings::seedEnabled.defaultValue();
    bool utpEnabled = UserSettings::utpEnabled.defaultValue();
    bool uploadLimitEnabled = UserSettings::uploadLimitEnabled.defaultValue();
    int uploadLimitValue = UserSettings::uploadLimitValue.defaultValue();
    bool downloadLimitEnabled = UserSettings::downloadLimitEnabled.defaultValue();
    int downloadLimitValue = UserSettings::downloadLimitValue.defaultValue();
    int connectionsLimitValue = UserSettings::connectionsLimitValue.defaultValue();
};

UserSettingsValues readUserSettings(const QSettings &store);
