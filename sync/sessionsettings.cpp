#include "sync/sessionsettings.h"

#include <QtGlobal>

#include <algorithm>
#include <climits>

namespace lt = libtorrent;

namespace {

constexpr char userAgent[] = "VeltoLauncher/2";

// A switched-off limit, a stored 0 and a non-number all mean unlimited. The
// product is clamped so that an absurd stored value cannot wrap into a
// negative rate.
int rateLimit(bool enabled, int kib)
{
    if (!enabled)
        return 0;
    return static_cast<int>(std::clamp<qint64>(qint64(kib) * 1024, 0, INT_MAX));
}

} // namespace

lt::settings_pack sessionSettings(const UserSettingsValues &values)
{
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::always_send_user_agent, true);
    pack.set_str(lt::settings_pack::user_agent, userAgent);
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
    pack.set_int(lt::settings_pack::file_pool_size, 32);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, values.utpEnabled);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, values.utpEnabled);
    pack.set_int(lt::settings_pack::upload_rate_limit,
                 rateLimit(values.uploadLimitEnabled, values.uploadLimitValue));
    pack.set_int(lt::settings_pack::download_rate_limit,
                 rateLimit(values.downloadLimitEnabled, values.downloadLimitValue));
    pack.set_int(lt::settings_pack::connections_limit, values.connectionsLimitValue);
    return pack;
}
