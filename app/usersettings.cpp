/*
 * Reads the user settings into one plain struct and holds the two helpers that UserSetting uses
 * for stored values it may refuse.
 */
#include "app/usersettings.h"

#include "app/logging.h"
#include <QDebug>
#include <QDir>

void warnRejected(const QString &key, const QVariant &stored)
{
    qCWarning(lcApp) << "UserSettings: ignoring" << key << stored
                     << "and using the default instead";
}

bool isAbsolutePathText(const QVariant &stored)
{
    // Only a stored QString passes; toString() would also make text out of other types.
    if (stored.typeId() != QMetaType::QString)
        return false;
    const QString path = stored.toString();
    return !path.isEmpty() && QDir::isAbsolutePath(path);
}

UserSettingsValues readUserSettings(const QSettings &store)
{
    UserSettingsValues values;
    // Each line reads through the setting's own declaration, which supplies the default when the
    // key is absent.
    values.seedEnabled = UserSettings::seedEnabled.value(store);
    values.utpEnabled = UserSettings::utpEnabled.value(store);
    values.uploadLimitEnabled = UserSettings::uploadLimitEnabled.value(store);
    values.uploadLimitValue = UserSettings::uploadLimitValue.value(store);
    values.downloadLimitEnabled = UserSettings::downloadLimitEnabled.value(store);
    values.downloadLimitValue = UserSettings::downloadLimitValue.value(store);
    values.connectionsLimitValue = UserSettings::connectionsLimitValue.value(store);
    return values;
}
