// Start -> Ready of the installed launcher with complete game data, the
// update server answering FRESH: the full check beside the verified-state
// record, with and without a changed file, warm and with the page cache
// evicted.
#pragma once

#include "support/swarm.h"

#include <QList>
#include <QString>
#include <QTextStream>

// A game of totalBytes: the given files, a few hundred small ones in nested
// folders (about 5% of the bytes) and one large archive with the rest.
QList<testsupport::PayloadFile> gameLikePayload(qint64 totalBytes,
                                                const QList<testsupport::PayloadFile> &extra = {});

// Drops a tree's pages from the page cache, as after a reboot.
void evictTree(const QString &root);

struct ReadyOptions
{
    QString installed; // the install tree: bin/velto-launcher, lib/, plugins/
    QString work;      // one directory per size is made below it
    QList<qint64> sizesMiB;
    int rounds = 3;
};

// Runs the measurement and returns its Markdown section; progress goes to out.
QString measureReady(const ReadyOptions &options, QTextStream &out);
