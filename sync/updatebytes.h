// Where the bytes of an update came from: support's first question when an
// update took long or fetched much, and the figure the update benchmark
// compares with a patch of the changed files.
#pragma once

#include <QString>

#include <libtorrent/extensions.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// The new release's bytes that were not already in place: rebuilt from
// patches, moved from the old release's files, or received.
struct UpdateBytes
{
    std::int64_t patched = 0;      // the files the patches rebuilt
    std::int64_t patchFetched = 0; // patch bytes received, the ones that failed included
    std::int64_t reused = 0;       // moved or renamed from the data the player had
    std::int64_t swarm = 0;        // payload received from peers
    std::int64_t webSeed = 0;      // payload received from web seeds

    std::int64_t needed() const { return patched + reused + swarm + webSeed; }
    // One line for the log and the report: "needed N bytes: ...".
    QString text() const;
};

// The payload a torrent receives, by the kind of source; filled on libtorrent's
// network thread, read on any.
struct PayloadSources
{
    std::atomic<std::int64_t> swarm{0};
    std::atomic<std::int64_t> webSeed{0};
};

// Counts each block a connection of the torrent delivers: add it to
// add_torrent_params::extensions.
std::function<std::shared_ptr<libtorrent::torrent_plugin>(const libtorrent::torrent_handle &,
                                                          libtorrent::client_data_t)>
payloadCounter(std::shared_ptr<PayloadSources> sources);
