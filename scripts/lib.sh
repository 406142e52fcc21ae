# Shared by scripts/test and scripts/demo. Sourced, not run.

VELTO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Debian packages a build and a test run need.
VELTO_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6svg6
    qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
    libtorrent-rasterbar-dev libssl-dev libzstd-dev
    opentracker aria2 nginx-light openssl
    xvfb xauth xdotool x11-utils imagemagick netpbm
    iproute2 util-linux procps python3 faketime vde2 nftables
    patchelf xz-utils debootstrap binutils desktop-file-utils
)

velto_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are missing; says nothing when all are there.
velto_install_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}" >&2
    # Another install running on the machine holds dpkg's lock: wait for it
    # rather than fail the whole run.
    velto_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
    velto_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
    # Debian starts nginx when it is installed; the project starts its own.
    # Only the package's daemon is stopped, through its service, which knows
    # its process: any other nginx on the machine keeps running.
    if [[ " ${missing[*]} " == *" nginx-light "* ]] && command -v service >/dev/null; then
        velto_as_root service nginx stop >/dev/null 2>&1 || true
    fi
}

# Configures, builds and installs into <build>/stage.
velto_build() {
    local build=$1; shift
    cmake -S "$VELTO_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -- -j"$(nproc)"
    rm -rf "$build/stage"
    cmake --install "$build" --prefix "$build/stage" >/dev/null
}

# Runs a command in a private network namespace whose only interface is
# loopback: nothing the launcher's session sends (DHT, local discovery, UPnP,
# NAT-PMP) can leave the machine. The private mount namespace gives the run an
# X socket directory of its own (see netns-inner).
velto_netns() {
    if [ "$(id -u)" -eq 0 ]; then
        VELTO_PRIVATE_MOUNTS=1 unshare --net --mount -- "$VELTO_ROOT/scripts/netns-inner" "$@"
    else
        VELTO_PRIVATE_MOUNTS=1 unshare --user --map-root-user --net --mount -- "$VELTO_ROOT/scripts/netns-inner" "$@"
    fi
}
