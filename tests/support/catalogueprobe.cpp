/*
 * Sits in Qt's chain of translators and puts lookups to a catalogue of its own. The answer to Qt
 * is a null string, so Qt moves on to the next translator or the source text. Misses gather in a
 * set under a mutex, since lookups can come from several threads.
 */
#include "support/catalogueprobe.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>

namespace testsupport {

CatalogueProbe::CatalogueProbe(const QString &file)
{
    loaded = catalogue.load(file);
    if (loaded)
        QCoreApplication::installTranslator(this);
}

CatalogueProbe::~CatalogueProbe()
{
    QCoreApplication::removeTranslator(this);
}

QString CatalogueProbe::translate(const char *context, const char *sourceText,
                                  const char *disambiguation, int n) const
{
    if (!context || !sourceText || !*sourceText)
        return QString();
    // Qt's classes (QDialogButtonBox, QShortcut, ...) ask for texts of their
    // own; the launcher's classes never start so.
    if (context[0] == 'Q' && context[1] >= 'A' && context[1] <= 'Z')
        return QString();
    // A context such as QShortcut has been turned away above, while Queue, with a small second
    // letter, gets here.
    if (catalogue.translate(context, sourceText, disambiguation, n).isEmpty()) {
        QMutexLocker locked(&lock);
        misses.insert(QString::fromUtf8(context) + QStringLiteral(": ") +
                      QString::fromUtf8(sourceText));
    }
    return QString();
}

QStringList CatalogueProbe::missed() const
{
    QMutexLocker locked(&lock);
    QStringList list(misses.begin(), misses.end());
    std::sort(list.begin(), list.end());
    return list;
}

void CatalogueProbe::clearMissed()
{
    QMutexLocker locked(&lock);
    misses.clear();
}

} // namespace testsupport
