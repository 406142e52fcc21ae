// libtorrent settings given as text, "name=value;...", so that the benchmarks
// can try settings without a rebuild.
#pragma once

#include <QList>
#include <QString>

#include <libtorrent/settings_pack.hpp>

struct NamedSetting
{
    QString item; // as written, for messages
    int id = -1;  // libtorrent's; negative when it knows no such name
    QString value;
};

// The items of spec. With a role, an item written "<r>.name=value" is kept only
// when r is role, and loses its prefix; without one, every item is kept and a
// name is taken as written.
QList<NamedSetting> parseNamedSettings(const QString &spec, const QString &role = QString());

// Sets a setting whose name libtorrent knows: a boolean is "1" or "true", an
// integer is in decimal, a string is taken as it is.
void setNamedSetting(libtorrent::settings_pack &pack, const NamedSetting &setting);

// Whether libtorrent knows the setting as a string one.
bool isStringSetting(const NamedSetting &setting);
