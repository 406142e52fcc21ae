// Keeps a running "serve" in step with its channel directory: a release
// published while it runs is seeded at once, a replaced one until its grace
// period ends, and changed channel settings reach the HTTP answers.
#pragma once

#include "channel.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace publish {

class ChannelServer;
class Seeder;

struct FollowerOptions
{
    QString channelDir;
    ChannelConfig config;  // as read at start
    QString fallbackData;  // holds the platform folders of releases without a recorded one
    bool seed = false;     // seed the live releases at all
    int intervalMs = 1000; // how often the channel is looked at
};

class ReleaseFollower : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReleaseFollower)

public:
    ReleaseFollower(const FollowerOptions &options, ChannelServer *server, Seeder *seeder,
                    QObject *parent = nullptr);

    // Adds the live releases to the seeder and starts watching. Returns the
    // reason when seeding was asked for and no release could be seeded.
    QString start();
    // "<platform> <md5>" of every release being seeded.
    QStringList seeding() const;

private:
    void scan();
    QString dataFor(const LiveRelease &release) const;

    FollowerOptions options;
    ChannelServer *server;
    Seeder *seeder;
    QTimer timer;
    QSet<QString> skipped; // told once that there is no data for them
};

// The key under which the seeder knows a release.
QString releaseKey(const LiveRelease &release);

} // namespace publish
