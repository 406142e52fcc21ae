// Ends the launcher on SIGTERM, SIGINT and SIGHUP the way its close button
// does: the event loop returns 0 and everything is taken down in order (the
// user settings synced, the trackers told, a running game ended).
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitOnSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuitOnSignals)

public:
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;

private:
    void onSignal();

    QSocketNotifier *notifier = nullptr;
};
