// The player's language: the launcher's own catalogue, Qt's, and a studio's.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

// Installs, for `locale`, the catalogues found, lowest priority first: Qt's
// own (qtbase_<lang>.qm from the game configuration's "translations", the
// install tree's "translations" or Qt's), the launcher's built-in one, and the
// studio's <gameConfigDir>translations/<locale>.qm, which wins over both.
// Returns the files loaded. Catalogues installed by an earlier call go first.
QStringList installTranslations(const QString &gameConfigDir, const QLocale &locale);
