#include "sync/webseedguard.h"

#include <QDebug>

#include <libtorrent/aux_/session_impl.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_connection_interface.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

namespace lt = libtorrent;

WebSeedRequests::WebSeedRequests(int pieceBytes, int blockBytes)
    : pieceLength(pieceBytes)
    , blockSize(blockBytes)
{
}

void WebSeedRequests::sent(const lt::peer_request &request)
{
    // A request may run on into the next piece: the connection merges
    // adjacent blocks across the boundary.
    for (int done = 0; done < request.length;) {
        const int offset = request.start + done;
        lt::peer_request block;
        block.piece = lt::piece_index_t(static_cast<int>(request.piece) + offset / pieceLength);
        block.start = offset % pieceLength;
        block.length = std::min(blockSize, request.length - done);
        expected.push_back(block);
        done += block.length;
    }
}

bool WebSeedRequests::delivered(const lt::peer_request &block)
{
    // Nothing known to compare with (the guard came after the requests):
    // let libtorrent judge.
    if (expected.empty())
        return true;
    const lt::peer_request next = expected.front();
    expected.pop_front();
    return block == next;
}

namespace {

// What the guard knows of one web seed connection.
struct Connection
{
    Connection(const lt::peer_connection_handle &connection, int pieceLength)
        : handle(connection)
        , requests(pieceLength, std::min(pieceLength, lt::default_block_size))
    {
    }

    bool healthy() const { return !lost && handle.native_handle() && !handle.is_disconnecting(); }

    lt::peer_connection_handle handle;
    WebSeedRequests requests;
    bool lost = false;
};

// The web seed connections of one torrent (libtorrent opens several to one
// web seed), all used on the network thread only.
using Connections = std::vector<std::weak_ptr<Connection>>;

class GuardedConnection : public lt::peer_plugin
{
public:
    GuardedConnection(std::shared_ptr<Connection> connection,
                      std::shared_ptr<Connections> connections, lt::io_context &context)
        : state(std::move(connection))
        , others(std::move(connections))
        , network(context)
    {
    }

    bool write_request(const lt::peer_request &request) override
    {
        // A connection that lost a block takes no new requests while another
        // one can: it closes as soon as those sent are in, and what it was
        // given in the meantime goes back to the picker with the lost block,
        // for the busy connection to fetch at once. The last one able to take
        // requests goes on, so that the download does not wait for a new
        // connection, and closes once nothing is left to ask for.
        if (state->lost && anotherHealthy())
            return true;
        state->requests.sent(request);
        return false;
    }

    bool on_piece(const lt::peer_request &block, lt::span<const char>) override
    {
        const bool expected = state->requests.delivered(block);
        if (!expected && !state->lost) {
            state->lost = true;
            qDebug() << "TorrentClient: a web seed connection lost a block; it closes once the "
                        "blocks it asked for are in";
        }
        if (state->lost)
            closeWhenIdle();
        // Handled when unexpected: the request libtorrent passes on is not one
        // it made.
        return !expected;
    }

    void tick() override
    {
        if (state->lost)
            closeWhenIdle();
    }

private:
    bool anotherHealthy() const
    {
        for (const std::weak_ptr<Connection> &weak : *others) {
            const std::shared_ptr<Connection> other = weak.lock();
            if (other && other != state && other->healthy())
                return true;
        }
        return false;
    }

    // Closed only with nothing outstanding, and only after libtorrent is done
    // with the block in hand: libtorrent 2.0.8 keeps a partly received block
    // for the next connection to resume from, and that resumed block fails its
    // hash check; after a few such failures it bans the web seed. The block
    // lost stays assigned to this connection until it closes; closing returns
    // it to the picker, and another web seed connection, or the next one (the
    // torrent connects web seeds once a second), asks for it.
    void closeWhenIdle()
    {
        boost::asio::post(network, [weak = std::weak_ptr<Connection>(state)] {
            const std::shared_ptr<Connection> current = weak.lock();
            if (!current || !current->requests.empty())
                return;
            lt::peer_connection_handle &connection = current->handle;
            if (connection.native_handle() && !connection.is_disconnecting())
                // Normal severity: a failure would keep the web seed away for
                // urlseed_wait_retry.
                connection.disconnect(lt::errors::invalid_piece, lt::operation_t::bittorrent,
                                      lt::peer_connection_interface::normal);
        });
    }

    std::shared_ptr<Connection> state;
    std::shared_ptr<Connections> others;
    lt::io_context &network;
};

class Guard : public lt::torrent_plugin
{
public:
    Guard(lt::io_context &context, int pieceBytes)
        : network(context)
        , pieceLength(pieceBytes)
    {
    }

    std::shared_ptr<lt::peer_plugin>
    new_connection(const lt::peer_connection_handle &handle) override
    {
        if (handle.type() != lt::connection_type::url_seed)
            return {};
        connections->erase(
            std::remove_if(connections->begin(), connections->end(),
                           [](const std::weak_ptr<Connection> &weak) { return weak.expired(); }),
            connections->end());
        auto connection = std::make_shared<Connection>(handle, pieceLength);
        connections->push_back(connection);
        return std::make_shared<GuardedConnection>(std::move(connection), connections, network);
    }

private:
    lt::io_context &network;
    int pieceLength;
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
};

} // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle &, lt::client_data_t)>
webSeedGuard(lt::session &session, const lt::torrent_info &info)
{
    // The session's network thread runs the plugins; the io_context outlives
    // its torrents.
    lt::io_context &network = session.native_handle()->get_context();
    const int pieceLength = info.piece_length();
    return [&network, pieceLength](const lt::torrent_handle &, lt::client_data_t) {
        return std::make_shared<Guard>(network, pieceLength);
    };
}
