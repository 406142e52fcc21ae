/*
 * Turns setting text into ids and values, and writes them into a settings_pack. Unknown names are
 * not rejected while parsing: they keep a negative id, which setNamedSetting skips and a caller
 * can report through item.
 */
#include "namedsettings.h"

namespace lt = libtorrent;

QList<NamedSetting> parseNamedSettings(const QString &spec, const QString &role)
{
    QList<NamedSetting> settings;
    for (QString item : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        NamedSetting setting;
        setting.item = item;
        if (!role.isNull()) {
            const QString name = item.section(QLatin1Char('='), 0, 0);
            if (name.contains(QLatin1Char('.'))) {
                if (name.section(QLatin1Char('.'), 0, 0) != role)
                    continue;
                // Cuts at the first dot only, so dots in the value survive: with role "seed",
                // "seed.user_agent=a/1.2" becomes "user_agent=a/1.2".
                item = item.section(QLatin1Char('.'), 1);
            }
        }
        setting.id = lt::setting_by_name(item.section(QLatin1Char('='), 0, 0).toStdString());
        // Everything after the first '=', so a value may contain more of them; with no '=' it is
        // empty.
        setting.value = item.section(QLatin1Char('='), 1);
        settings.append(setting);
    }
    return settings;
}

void setNamedSetting(lt::settings_pack &pack, const NamedSetting &setting)
{
    if (setting.id < 0)
        return;
    // The id itself carries the setting's type in its mask bits.
    const int type = setting.id & lt::settings_pack::type_mask;
    if (type == lt::settings_pack::bool_type_base)
        pack.set_bool(setting.id, setting.value == QLatin1String("1") ||
                                      setting.value == QLatin1String("true"));
    else if (type == lt::settings_pack::int_type_base)
        pack.set_int(setting.id, setting.value.toInt());
    else
        pack.set_str(setting.id, setting.value.toStdString());
}

bool isStringSetting(const NamedSetting &setting)
{
    return setting.id >= 0 &&
           (setting.id & lt::settings_pack::type_mask) == lt::settings_pack::string_type_base;
}
