#include "sync/webseedguard.h"

#include "app/logging.h"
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

bool WebSeedRequests::delivered(const lt::peer_request &block, lt::peer_request *next)
{
    // Nothing known to compare with (the guard came after the requests):
    // let libtorrent judge.
    if (expected.empty())
        return true;
    const lt::peer_request front = expected.front();
    expected.pop_front();
    if (next)
        *next = front;
    return block == front;
}

namespace {

class GuardedConnection : public lt::peer_plugin
{
public:
    GuardedConnection(const lt::peer_connection_handle &handle, lt::io_context &context,
                      int pieceLength)
        : network(context)
        , state(std::make_shared<State>(handle, pieceLength))
    {
    }

    bool write_request(const lt::peer_request &request) override
    {
        state->requests.sent(request);
        return false;
    }

    bool on_piece(const lt::peer_request &block, lt::span<const char>) override
    {
        lt::peer_request next;
        const bool expected = state->requests.delivered(block, &next);
        if (!expected && !state->lost) {
            state->lost = true;
            qCDebug(lcSync).nospace()
                << "TorrentClient: a web seed connection lost block "
                << static_cast<int>(next.piece) << "/" << next.start << "+" << next.length
                << " (libtorrent passed on " << static_cast<int>(block.piece) << "/" << block.start
                << "+" << block.length << "); it closes once the blocks it asked for are in";
        }
        // Right after its last outstanding block the copy is empty; the check
        // runs once libtorrent has sent what it asks for next, if anything.
        if (state->lost && state->requests.empty())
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
    struct State
    {
        State(const lt::peer_connection_handle &handle, int pieceLength)
            : connection(handle)
            , requests(pieceLength, std::min(pieceLength, lt::default_block_size))
        {
        }
        lt::peer_connection_handle connection;
        WebSeedRequests requests;
        bool lost = false;
    };

    // Closed only with nothing outstanding, and only after libtorrent is done
    // with the block in hand: libtorrent 2.0.8 keeps a partly received block
    // for the next connection to resume from, and that resumed block fails its
    // hash check; after a few such failures it bans the web seed. Until then
    // the connection goes on with its other requests: another web seed
    // connection (libtorrent opens several to one web seed) whose queue runs
    // dry asks for the lost block on its own, since its holder is not
    // delivering it; but it may not, when every connection holds one. Closing
    // returns the lost block to the picker, for a connection still busy, or
    // the next one (the torrent connects web seeds once a second), to fetch.
    void closeWhenIdle()
    {
        boost::asio::post(network, [weak = std::weak_ptr<State>(state)] {
            const std::shared_ptr<State> current = weak.lock();
            if (!current || !current->requests.empty())
                return;
            lt::peer_connection_handle &connection = current->connection;
            if (connection.native_handle() && !connection.is_disconnecting())
                // Normal severity: a failure would keep the web seed away for
                // urlseed_wait_retry.
                connection.disconnect(lt::errors::invalid_piece, lt::operation_t::bittorrent,
                                      lt::peer_connection_interface::normal);
        });
    }

    lt::io_context &network;
    std::shared_ptr<State> state;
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
    new_connection(const lt::peer_connection_handle &connection) override
    {
        if (connection.type() != lt::connection_type::url_seed)
            return {};
        return std::make_shared<GuardedConnection>(connection, network, pieceLength);
    }

private:
    lt::io_context &network;
    int pieceLength;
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
