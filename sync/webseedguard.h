// Keeps a web seed connection from sitting on a block it will never deliver.
//
// libtorrent 2.0.8, which players' systems ship, hands the block that ends a
// file followed by padding to its piece handling through a reference into its
// request queue that it has just popped. When that was the last entry of the
// queue's storage node, the block may arrive with a request read from freed
// memory: it is thrown away, the real request stays outstanding, and nothing asks
// for it again on that connection. Hybrid torrents pad every file, so a
// download from a web seed loses a block or two; unless another web seed
// connection happens to ask for it again, the download waits for the web seed
// time-out (20 s) before a new connection fetches it.
//
// The guard keeps its own copy of what the connection asked for, in the order
// the connection splits it, and compares every block delivered with it. A
// block that is not the one expected is dropped before libtorrent acts on it,
// and the connection is closed once the other blocks it asked for are in:
// closing returns the lost block to the picker, and another web seed
// connection or a new one asks for it.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_request.hpp>

#include <deque>
#include <functional>
#include <memory>

namespace libtorrent {
class session;
class torrent_info;
} // namespace libtorrent

// The requests of one web seed connection, as libtorrent's web seed connection
// queues them: a request spanning several blocks is one entry per block, the
// last one as long as what remains.
class WebSeedRequests
{
public:
    WebSeedRequests(int pieceBytes, int blockBytes);

    void sent(const libtorrent::peer_request &request);
    // Whether the block delivered is the one the connection asked for next;
    // that one is put in *next when there was one.
    bool delivered(const libtorrent::peer_request &block, libtorrent::peer_request *next = nullptr);
    bool empty() const { return expected.empty(); }

private:
    int pieceLength;
    int blockSize;
    std::deque<libtorrent::peer_request> expected;
};

// The guard for one torrent: add it to add_torrent_params::extensions.
std::function<std::shared_ptr<libtorrent::torrent_plugin>(const libtorrent::torrent_handle &,
                                                          libtorrent::client_data_t)>
webSeedGuard(libtorrent::session &session, const libtorrent::torrent_info &info);
