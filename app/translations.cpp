/*
 * Loads and installs the translation catalogues for one locale, each from the first directory that
 * has it, and keeps their translators in a static list. A call first removes what the call before
 * it installed, so the language can be changed while the program runs. The order of the loads sets
 * the priority, since Qt asks the translator installed last first.
 */
#include "app/translations.h"

#include "app/logging.h"
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>
#include <vector>

namespace {

std::vector<std::unique_ptr<QTranslator>> &installed()
{
    // Installing does not hand a translator over to the application, so this list has to keep it
    // alive while it is in use.
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

// True when one of the candidates loaded; QTranslator tries "de_DE", then
// "de" for each of the locale's languages itself.
bool loadFirst(QStringList &loaded, const QLocale &locale, const QString &name,
               const QString &prefix, const QStringList &dirs)
{
    for (const QString &dir : dirs) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(locale, name, prefix, dir))
            continue;
        QCoreApplication::installTranslator(translator.get());
        loaded << translator->filePath();
        installed().push_back(std::move(translator));
        return true;
    }
    return false;
}

} // namespace

QStringList installTranslations(const QString &gameConfigDir, const QLocale &locale)
{
    for (const auto &translator : installed())
        QCoreApplication::removeTranslator(translator.get());
    installed().clear();

    // No separator is added, so gameConfigDir has to end with one.
    const QString studio = gameConfigDir + QStringLiteral("translations");
    QStringList loaded;
    loadFirst(loaded, locale, QStringLiteral("qtbase"), QStringLiteral("_"),
              {studio, QCoreApplication::applicationDirPath() + QStringLiteral("/../translations"),
               QLibraryInfo::path(QLibraryInfo::TranslationsPath)});
    loadFirst(loaded, locale, QStringLiteral("velto"), QStringLiteral("_"),
              {QStringLiteral(":/i18n")});
    // The studio's catalogue is named by the locale alone: "de.qm", "pt_BR.qm".
    loadFirst(loaded, locale, QString(), QString(), {studio});

    if (!loaded.isEmpty())
        qCDebug(lcApp) << "Translations loaded for" << locale.name() << loaded;
    return loaded;
}
