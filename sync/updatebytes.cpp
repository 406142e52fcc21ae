/*
 * Counts the payload a torrent receives, split into web seeds and peers, and words the totals of
 * an update as one line. The function payloadCounter() returns makes a torrent plugin, which gives
 * each new connection a peer plugin that adds every delivered block to one of two shared atomic
 * counters. The counters are held by shared ownership from the caller's object down to the
 * connection.
 */
#include "sync/updatebytes.h"

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>

#include <utility>

namespace lt = libtorrent;

QString UpdateBytes::text() const
{
    return QStringLiteral("needed %1 bytes: %2 from patches (%3 patch bytes fetched), %4 reused, "
                          "%5 from the swarm, %6 from the web seed")
        .arg(needed())
        .arg(patched)
        .arg(patchFetched)
        .arg(reused)
        .arg(swarm)
        .arg(webSeed);
}

namespace {

class CountedConnection : public lt::peer_plugin
{
public:
    // The connection keeps the counts alive: libtorrent may close it after
    // the torrent's own plugin is gone.
    CountedConnection(std::shared_ptr<PayloadSources> counts, bool web)
        : sources(std::move(counts))
        , bytes(web ? sources->webSeed : sources->swarm)
    {
    }

    bool on_piece(const lt::peer_request &block, lt::span<const char>) override
    {
        // Relaxed order is enough, since nothing else is published through the count. A block
        // delivered twice is counted twice.
        bytes.fetch_add(block.length, std::memory_order_relaxed);
        // False leaves the block to libtorrent's normal handling; true would claim it as consumed
        // here.
        return false;
    }

private:
    std::shared_ptr<PayloadSources> sources;
    // Bound to a counter inside *sources, so it has to be declared after that member.
    std::atomic<std::int64_t> &bytes;
};

class Counter : public lt::torrent_plugin
{
public:
    explicit Counter(std::shared_ptr<PayloadSources> counts)
        : sources(std::move(counts))
    {
    }

    std::shared_ptr<lt::peer_plugin>
    new_connection(const lt::peer_connection_handle &connection) override
    {
        const bool web = connection.type() == lt::connection_type::url_seed ||
                         connection.type() == lt::connection_type::http_seed;
        return std::make_shared<CountedConnection>(sources, web);
    }

private:
    std::shared_ptr<PayloadSources> sources;
};

} // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle &, lt::client_data_t)>
payloadCounter(std::shared_ptr<PayloadSources> sources)
{
    return [sources](const lt::torrent_handle &, lt::client_data_t) {
        return std::make_shared<Counter>(sources);
    };
}
