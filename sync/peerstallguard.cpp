#include "sync/peerstallguard.h"

#include "app/logfile.h"
#include "app/logging.h"
#include <QDebug>
#include <QString>

#include <libtorrent/aux_/session_impl.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_connection_interface.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_peer.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>
#include <sstream>

namespace lt = libtorrent;

namespace {

// The guard's lines, written on libtorrent's network thread: a peer that
// stalls again and again (a dead uTP path, retried) folds into one line.
class StallLog
{
public:
    ~StallLog()
    {
        for (const QString &out : lines.flush())
            qCDebug(lcSync).noquote() << out;
    }

    void write(const QString &key, const QString &line)
    {
        for (const QString &out : lines.add(key, line))
            qCDebug(lcSync).noquote() << out;
    }

private:
    logfile::RepeatFolder lines;
};

// What the guard learned of a torrent's peers, on the network thread: which
// ones it moved from uTP to TCP, and which of those TCP did not reach.
struct PeerNotes
{
    std::set<lt::tcp::endpoint> triedOverTcp;
    // Behind a NAT that lets in only what the peer itself started, uTP's
    // simultaneous open is the one way through, and TCP never is.
    std::set<lt::tcp::endpoint> utpOnly;
};

struct Watch
{
    explicit Watch(const lt::peer_connection_handle &handle)
        : connection(handle)
    {
    }
    lt::peer_connection_handle connection;
    // Since when the connection has been waiting without a byte of payload.
    lt::time_point waitingSince;
    // Whether the guard said that it keeps this stall's connection open.
    bool keptOpen = false;
    std::int64_t payload = -1;
    bool closing = false;
    bool connected = false;
};

QString endpointText(const lt::tcp::endpoint &endpoint)
{
    std::ostringstream text;
    text << endpoint;
    return QString::fromStdString(text.str());
}

class WatchedConnection : public lt::peer_plugin
{
public:
    WatchedConnection(const lt::peer_connection_handle &handle, lt::io_context &context,
                      std::shared_ptr<StallLog> log, std::shared_ptr<PeerNotes> peerNotes,
                      lt::time_duration limit)
        : network(context)
        , stallLog(std::move(log))
        , notes(std::move(peerNotes))
        , stallLimit(limit)
        , watch(std::make_shared<Watch>(handle))
    {
    }

    void on_connected() override { watch->connected = true; }

    void on_disconnect(const lt::error_code &error) override
    {
        // Only what says that the peer's address does not take TCP: not an
        // attempt given up because the torrent finished or the peer came in.
        const bool unreachable = error == lt::errors::timed_out ||
                                 error == boost::asio::error::timed_out ||
                                 error == boost::asio::error::connection_refused ||
                                 error == boost::asio::error::host_unreachable ||
                                 error == boost::asio::error::network_unreachable;
        if (!watch->connected && unreachable)
            keepUtp(error);
    }

    void tick() override
    {
        if (watch->closing)
            return;
        lt::peer_info info;
        watch->connection.get_peer_info(info);
        const lt::time_point now = lt::clock_type::now();
        // Waiting on the peer alone: what the launcher holds back itself (its
        // rate limit, a disk that is behind) is no stall of the peer's, nor
        // is a peer that choked it or a connection still being set up.
        const bool waiting =
            info.download_queue_length > 0 &&
            !(info.read_state & (lt::peer_info::bw_limit | lt::peer_info::bw_disk)) &&
            !(info.flags & (lt::peer_info::remote_choked | lt::peer_info::handshake |
                            lt::peer_info::connecting));
        if (!waiting || info.total_download != watch->payload) {
            watch->payload = info.total_download;
            watch->waitingSince = now;
            watch->keptOpen = false;
            return;
        }
        const lt::time_duration stalled = now - watch->waitingSince;
        if (!(info.flags & lt::peer_info::utp_socket)) {
            if (stalled >= stallLimit) {
                watch->closing = true;
                close(info, stalled);
            }
            return;
        }
        // A uTP connection is closed only once nothing at all has come in for
        // the limit: a peer that sends anything (a HAVE, a partial block, a
        // keep-alive) is alive, and the FIN of a close makes a live libtorrent
        // 2.0.8 peer that still has data queued for us spin in its network
        // thread for good. Silent that long on a lossy link, the peer has
        // dropped the connection (the stall this guard is for) or the path is
        // gone: the FIN meets no socket that could spin. Waiting twice the
        // limit cost every dead connection 5 s more on a link with 1 % loss.
        const std::shared_ptr<lt::peer_connection> native = watch->connection.native_handle();
        if (!native)
            return;
        const lt::time_duration silent = now - native->last_received();
        if (std::min(stalled, silent) >= stallLimit) {
            watch->closing = true;
            close(info, stalled);
            return;
        }
        // Said once a stall, and only of a peer that was heard from lately.
        if (stalled >= stallLimit && silent < stallLimit && !watch->keptOpen) {
            watch->keptOpen = true;
            keepOpen(info, stalled, silent);
        }
    }

private:
    // A slow peer, not a dead one: libtorrent gives its late blocks to other
    // peers itself (piece_timeout, the end game). Its requests cannot be
    // taken back from here: libtorrent 2.0.8's shared library does not export
    // peer_connection::snub_peer() or cancel_all_requests().
    void keepOpen(const lt::peer_info &info, lt::time_duration stalled, lt::time_duration silent)
    {
        const QString peer = endpointText(info.ip);
        stallLog->write(QStringLiteral("slow uTP ") + peer,
                        QStringLiteral("PeerStallGuard::keepOpen(): kept the uTP connection to "
                                       "%1 open: %2 requests outstanding and no payload for %3 "
                                       "s, but its last message came %4 s ago")
                            .arg(peer)
                            .arg(info.download_queue_length)
                            .arg(lt::total_milliseconds(stalled) / 1000)
                            .arg(lt::total_milliseconds(silent) / 1000));
    }

    // A TCP connection that the guard made in place of a stalled uTP one
    // and that never connected: the peer can be reached over uTP alone.
    void keepUtp(const lt::error_code &error)
    {
        // Not get_peer_info() here: it reads the torrent, which a closing
        // connection may no longer have.
        const std::shared_ptr<lt::peer_connection> native = watch->connection.native_handle();
        if (!native || !native->is_outgoing())
            return;
        // The guard moved the peer to TCP: its next connection is over TCP.
        const lt::tcp::endpoint at = native->remote();
        if (notes->triedOverTcp.erase(at) == 0)
            return;
        notes->utpOnly.insert(at);
        lt::torrent_peer *known = native->peer_info_struct();
        if (!known)
            return;
        // The peer list connects it again over uTP after min_reconnect_time.
        known->supports_utp = true;
        const QString peer = endpointText(at);
        stallLog->write(QStringLiteral("uTP only ") + peer,
                        QStringLiteral("PeerStallGuard::keepUtp(): TCP did not reach %1 (%2); "
                                       "retrying the peer over uTP")
                            .arg(peer, QString::fromStdString(error.message())));
    }

    // Closed from a handler of its own: the torrent is going through its
    // connections when it ticks them.
    void close(const lt::peer_info &info, lt::time_duration silent)
    {
        const bool overUtp = static_cast<bool>(info.flags & lt::peer_info::utp_socket);
        const std::shared_ptr<lt::peer_connection> closing = watch->connection.native_handle();
        const lt::torrent_peer *listed = closing ? closing->peer_info_struct() : nullptr;
        // TCP is worth a try for a peer whose listen port is known (one the
        // peer list can connect to) and whose TCP did not fail before.
        const bool toTcp = overUtp && listed && listed->connectable &&
                           notes->utpOnly.count(watch->connection.remote()) == 0;
        const QString peer = endpointText(info.ip);
        const QString transport = overUtp ? QStringLiteral("uTP") : QStringLiteral("TCP");
        const QString line =
            QStringLiteral("PeerStallGuard::close(): closed the %1 connection to %2: %3 "
                           "requests outstanding and no payload for %4 s; %5")
                .arg(transport, peer)
                .arg(info.download_queue_length)
                .arg(lt::total_milliseconds(silent) / 1000)
                .arg(toTcp ? QStringLiteral("retrying the peer over TCP")
                           : QStringLiteral("retrying the peer"));
        boost::asio::post(network, [weak = std::weak_ptr<Watch>(watch), log = stallLog,
                                    peerNotes = notes, overUtp, toTcp,
                                    key = transport + QLatin1Char(' ') + peer, line] {
            const std::shared_ptr<Watch> current = weak.lock();
            if (!current)
                return;
            lt::peer_connection_handle &connection = current->connection;
            const std::shared_ptr<lt::peer_connection> native = connection.native_handle();
            if (!native || connection.is_disconnecting())
                return;
            // The peer list connects over uTP first to a peer that supports it,
            // and always to one it once reached over uTP.
            lt::torrent_peer *known = native->peer_info_struct();
            if (known && toTcp) {
                known->supports_utp = false;
                known->confirmed_supports_utp = false;
                peerNotes->triedOverTcp.insert(connection.remote());
            }
            // The peer list keeps the entry of a peer it can connect to when
            // the connection closes; it drops the others with it.
            const bool kept = known && known->connectable;
            log->write(key, line);
            // A failure counts against the peer, so that one that stalls every
            // time is retried later and later and then given up.
            connection.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent,
                                  overUtp ? lt::peer_connection_interface::normal
                                          : lt::peer_connection_interface::failure);
            // The closed connection is done with (the peer list handles it
            // within disconnect). A uTP peer is retried at once, as libtorrent
            // does when a uTP connection attempt fails, not after
            // min_reconnect_time: the only seeder may be this one.
            if (kept && overUtp)
                known->last_connected = 0;
        });
    }

    lt::io_context &network;
    std::shared_ptr<StallLog> stallLog;
    std::shared_ptr<PeerNotes> notes;
    lt::time_duration stallLimit;
    std::shared_ptr<Watch> watch;
};

class Guard : public lt::torrent_plugin
{
public:
    Guard(lt::io_context &context, lt::time_duration limit)
        : network(context)
        , stallLimit(limit)
        , stallLog(std::make_shared<StallLog>())
        , notes(std::make_shared<PeerNotes>())
    {
    }

    std::shared_ptr<lt::peer_plugin>
    new_connection(const lt::peer_connection_handle &connection) override
    {
        // Web seeds have a guard and time-outs of their own.
        if (connection.type() != lt::connection_type::bittorrent)
            return {};
        return std::make_shared<WatchedConnection>(connection, network, stallLog, notes,
                                                   stallLimit);
    }

private:
    lt::io_context &network;
    lt::time_duration stallLimit;
    std::shared_ptr<StallLog> stallLog;
    std::shared_ptr<PeerNotes> notes;
};

} // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle &, lt::client_data_t)>
peerStallGuard(lt::session &session, std::chrono::milliseconds limit)
{
    // The session's network thread runs the plugins; the io_context outlives
    // its torrents.
    lt::io_context &network = session.native_handle()->get_context();
    const lt::time_duration stallLimit = std::chrono::duration_cast<lt::time_duration>(limit);
    return [&network, stallLimit](const lt::torrent_handle &, lt::client_data_t) {
        return std::make_shared<Guard>(network, stallLimit);
    };
}
