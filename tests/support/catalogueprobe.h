// Looks every text the launcher translates up in its German catalogue and
// notes each one the catalogue lacks: a text looked up under a context other
// than the one the catalogue files it under shows in English to a German
// player. It translates nothing itself, so a test's texts stay as written and
// its expectations hold; installed for the whole run, it sees every text the
// run shows.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTranslator>

namespace testsupport {

class CatalogueProbe : public QTranslator
{
    Q_OBJECT

public:
    explicit CatalogueProbe(const QString &catalogue = QStringLiteral(":/i18n/velto_de.qm"));
    ~CatalogueProbe() override;

    // False when the catalogue did not load; nothing is probed then.
    bool isLoaded() const { return loaded; }

    QString translate(const char *context, const char *sourceText,
                      const char *disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }

    // "context: text" of every lookup the catalogue did not answer, sorted;
    // Qt's own texts (its classes' contexts) are its catalogue's business.
    QStringList missed() const;
    void clearMissed();

private:
    QTranslator catalogue;
    bool loaded = false;
    mutable QMutex lock;
    mutable QSet<QString> misses;
};

} // namespace testsupport

// Fails the test function when a text it showed has no German translation.
#define VELTO_VERIFY_CATALOGUE(probe)                                                              \
    do {                                                                                           \
        const QStringList velto_missed = (probe).missed();                                         \
        (probe).clearMissed();                                                                     \
        QVERIFY2(velto_missed.isEmpty(), qPrintable(velto_missed.join(QLatin1Char('\n'))));        \
    } while (false)
