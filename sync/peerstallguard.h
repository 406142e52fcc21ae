// Closes a peer connection that stopped delivering while the launcher waits
// on it, and lets the torrent connect the peer again.
//
// A seeder that drops a uTP connection sends no reset for it in libtorrent
// 2.0.8, and the launcher's end holds the dead connection with its requests
// outstanding: on a lossy link a download sat for over a minute without a
// byte, far longer than a slow peer ever pauses. libtorrent's own time-outs
// (piece_timeout, request_timeout, peer_timeout) are tens of seconds and no
// setting shortens them for the connection alone. The guard watches each
// peer connection once a second: requests outstanding, nothing throttling
// the connection on the launcher's side (its rate limit, its disk), not
// choked, and no payload for the limit. A TCP connection is then closed.
//
// A uTP connection is closed only when nothing at all has come in for the
// limit either, not a keep-alive, a HAVE or part of a block. In a swarm of
// players behind NAT a live uTP connection often pauses that long (full
// receive buffers, uTP's time-outs), and closing it cost the pair its only
// way through: their NATs let in only the uTP flows that both ends opened.
// And the FIN of that close freezes a live libtorrent 2.0.8 peer that still
// has data queued for us: its network thread sends to us for good. A peer
// silent for the limit has dropped the connection, or its path is gone, and
// the FIN finds no socket that could spin. A slow one is left to libtorrent,
// which hands its late blocks to the other peers (piece_timeout, the end
// game).
//
// The closed connection's requests return to the picker for the other
// peers, and the peer list connects the peer again: after min_reconnect_time
// when it was TCP; at once when it was uTP, and over TCP, since the peer's
// uTP is what failed, unless its listen port is unknown or TCP did not
// reach it before. A TCP attempt that the guard caused and that does not
// connect gives the peer its uTP back.
#pragma once

#include <libtorrent/extensions.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace libtorrent {
class session;
} // namespace libtorrent

// The guard for one torrent: add it to add_torrent_params::extensions.
std::function<std::shared_ptr<libtorrent::torrent_plugin>(const libtorrent::torrent_handle &,
                                                          libtorrent::client_data_t)>
peerStallGuard(libtorrent::session &session,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
