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

    void closed(const QString &key, const QString &line)
    {
        for (const QString &out : lines.add(key, line))
            qCDebug(lcSync).noquote() << out;
    }

private:
    logfile::RepeatFolder lines;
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
    std::int64_t payload = -1;
    bool closing = false;
};

class WatchedConnection : public lt::peer_plugin
{
public:
    WatchedConnection(const lt::peer_connection_handle &handle, lt::io_context &context,
                      std::shared_ptr<StallLog> log, lt::time_duration limit)
        : network(context)
        , stallLog(std::move(log))
        , stallLimit(limit)
        , watch(std::make_shared<Watch>(handle))
    {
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
            return;
        }
        if (now - watch->waitingSince < stallLimit)
            return;
        watch->closing = true;
        close(info, now - watch->waitingSince);
    }

private:
    // Closed from a handler of its own: the torrent is going through its
    // connections when it ticks them.
    void close(const lt::peer_info &info, lt::time_duration silent)
    {
        const bool overUtp = static_cast<bool>(info.flags & lt::peer_info::utp_socket);
        std::ostringstream endpoint;
        endpoint << info.ip;
        const QString peer = QString::fromStdString(endpoint.str());
        const QString transport = overUtp ? QStringLiteral("uTP") : QStringLiteral("TCP");
        const QString line =
            QStringLiteral("PeerStallGuard::close(): closed the %1 connection to %2: %3 "
                           "requests outstanding and no payload for %4 s; %5")
                .arg(transport, peer)
                .arg(info.download_queue_length)
                .arg(lt::total_milliseconds(silent) / 1000)
                .arg(overUtp ? QStringLiteral("retrying the peer over TCP")
                             : QStringLiteral("retrying the peer"));
        boost::asio::post(network, [weak = std::weak_ptr<Watch>(watch), log = stallLog, overUtp,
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
            if (known && overUtp) {
                known->supports_utp = false;
                known->confirmed_supports_utp = false;
            }
            // The peer list keeps the entry of a peer it can connect to when
            // the connection closes; it drops the others with it.
            const bool kept = known && known->connectable;
            log->closed(key, line);
            // A failure counts against the peer, so that one that stalls every
            // time is retried later and later and then given up.
            connection.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent,
                                  overUtp ? lt::peer_connection_interface::normal
                                          : lt::peer_connection_interface::failure);
            // The closed connection is done with (the peer list handles it
            // within disconnect). A switch of transport is retried at once, as
            // libtorrent does when a uTP connection attempt fails, not after
            // min_reconnect_time: the only seeder may be this one.
            if (kept && overUtp)
                known->last_connected = 0;
        });
    }

    lt::io_context &network;
    std::shared_ptr<StallLog> stallLog;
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
    {
    }

    std::shared_ptr<lt::peer_plugin>
    new_connection(const lt::peer_connection_handle &connection) override
    {
        // Web seeds have a guard and time-outs of their own.
        if (connection.type() != lt::connection_type::bittorrent)
            return {};
        return std::make_shared<WatchedConnection>(connection, network, stallLog, stallLimit);
    }

private:
    lt::io_context &network;
    lt::time_duration stallLimit;
    std::shared_ptr<StallLog> stallLog;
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
