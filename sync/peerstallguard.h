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
// choked, and no payload for the limit, and the connection is closed. Its
// requests return to the picker for the other peers, and the peer list
// connects the peer again: at once and over TCP when the connection that
// stalled was uTP, since the peer's uTP is what failed, and after
// min_reconnect_time when it was TCP.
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
