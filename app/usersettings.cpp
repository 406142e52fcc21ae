#include "app/usersettings.h"

UserSettingsValues readUserSettings(const QSettings &store)
{
    UserSettingsValues values;
    values.seedEnabled = UserSettings::seedEnabled.value(store);
    values.utpEnabled = UserSettings::utpEnabled.value(store);
    values.uploadLimitEnabled = UserSettings::uploadLimitEnabled.value(store);
    values.uploadLimitValue = UserSettings::uploadLimitValue.value(store);
    values.downloadLimitEnabled = UserSettings::downloadLimitEnabled.value(store);
    values.downloadLimitValue = UserSettings::downloadLimitValue.value(store);
    values.connectionsLimitValue = UserSettings::connectionsLimitValue.value(store);
    return values;
}
