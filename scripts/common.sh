# What the scripts share: install what is missing, configure, build, run the
# suite, start a private bus. Sourced, not run. Quiet unless something fails.

PEXOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PEXOR_JOBS=${PEXOR_JOBS:-$(nproc)}

# Every script builds in $PEXOR_BUILD_ROOT/build-<kind> (the normal build in
# build/): build-asan, build-fuzz, build-arm64, build-armhf, build-bench,
# build-storm, build-tsan. The root is the source tree unless set; exported
# so that the scripts one script runs build beside it.
PEXOR_BUILD_ROOT=${PEXOR_BUILD_ROOT:-$PEXOR_ROOT}
case $PEXOR_BUILD_ROOT in
    /*) ;;
    *) PEXOR_BUILD_ROOT=$PWD/$PEXOR_BUILD_ROOT ;;
esac
export PEXOR_BUILD_ROOT

# What building and running the programs need on Debian 12 (the demo
# installs only these). One package a line, so that a branch adds its own.
PEXOR_BUILD_PACKAGES=(
    cmake
    g++
    make
    pkg-config
    libsystemd-dev
    libprotobuf-c-dev
    protobuf-c-compiler
    python3
    nlohmann-json3-dev
    libncurses-dev
    dbus-daemon
)

# What the test command needs besides: the suite's tools, the sanitizer and
# fuzz builds, the benchmarks, the packages' build (debian/control's
# Build-Depends; scripts/package installs any it lacks) and lintian.
PEXOR_PACKAGES=(
    "${PEXOR_BUILD_PACKAGES[@]}"
    build-essential
    protobuf-compiler
    systemd
    libgtest-dev
    libbenchmark-dev
    libpng-dev
    valgrind
    gdb
    clang
    libclang-rt-14-dev
    man-db
    abigail-tools
    tmux
    libxml2-utils
    librsvg2-bin
    dpkg-dev
    debhelper
    lintian
    python3-dev
    pybind11-dev
    python3-pybind11
    python3-pytest
    python3-pip
    python3-venv
    python3-numpy
    python3-protobuf
    dh-python
    libmosquitto-dev
    libssl-dev
    libmicrohttpd-dev
    libgnutls28-dev
    mosquitto
    mosquitto-clients
    openssl
    chromium
    chromium-driver
    python3-selenium
    prometheus
)

# pexor_missing_packages [PACKAGE...]: those of the packages (default:
# PEXOR_PACKAGES) that are not installed. A plain name counts only for the
# build machine's own architecture (or "all"): cross libraries of the same
# name may be installed beside it. NAME:ARCH counts for ARCH.
pexor_missing_packages() {
    local native package arch status
    native=$(dpkg --print-architecture 2>/dev/null)
    [ $# -gt 0 ] || set -- "${PEXOR_PACKAGES[@]}"
    for package in "$@"; do
        arch=$native
        [ "${package%%:*}" = "$package" ] || arch=${package#*:}
        status=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$package" 2>/dev/null || true)
        case $'\n'"$status"$'\n' in
            *$'\n'"$arch installed"$'\n'* | *$'\n'"all installed"$'\n'*) ;;
            *) printf '%s\n' "$package" ;;
        esac
    done
}

# pexor_ensure_packages [PACKAGE...]: of the packages (default:
# PEXOR_PACKAGES), install those missing. As root: one apt-get update, one
# install. As anyone else: print the command to run and fail.
pexor_ensure_packages() {
    local missing log
    mapfile -t missing < <(pexor_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Run as root, then run this again:" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
    log=$(mktemp)
    echo "Installing ${missing[*]}"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
           DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
           >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "Installing packages failed." >&2
        return 1
    fi
    rm -f "$log"
}

# pexor_build DIR [cmake options...]: configure and build in
# $PEXOR_BUILD_ROOT/DIR, showing the output only when a step fails.
pexor_build() {
    local dir="$PEXOR_BUILD_ROOT/$1"
    shift
    mkdir -p "$dir"
    if ! cmake -S "$PEXOR_ROOT" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        echo "Configuring $dir failed." >&2
        return 1
    fi
    if ! cmake --build "$dir" -j"$PEXOR_JOBS" >"$dir/build.log" 2>&1; then
        grep -v -E '^\[ *[0-9]+%\] ' "$dir/build.log" >&2
        echo "Building $dir failed." >&2
        return 1
    fi
}

# pexor_ctest DIR [ctest options...]: run the suite in $PEXOR_BUILD_ROOT/DIR
# (all of it, unless the options select); print failures and the summary only.
pexor_ctest() {
    local dir="$PEXOR_BUILD_ROOT/$1" status=0
    shift
    ctest --test-dir "$dir" --output-on-failure --no-label-summary --no-tests=error -j"$PEXOR_JOBS" --timeout 300 \
        "$@" >"$dir/ctest.log" 2>&1 || status=$?
    grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Test project |^Internal ctest changing into directory: |^$' \
        "$dir/ctest.log" || true
    return "$status"
}

# pexor_start_bus DIR: start a private bus configured from tests/data/bus.conf.in
# in DIR; sets PEXOR_BUS_PID and PEXOR_BUS_ADDRESS. The address is read from
# --print-address, so there is no guessing when the bus is up.
pexor_start_bus() {
    local dir=$1
    sed "s|@SOCKET@|$dir/bus|g" "$PEXOR_ROOT/tests/data/bus.conf.in" >"$dir/bus.conf"
    mkfifo "$dir/address"
    # A process group of its own: the terminal's Ctrl-C is not for the bus.
    set -m
    dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 \
        3>"$dir/address" </dev/null >"$dir/daemon.log" 2>&1 &
    PEXOR_BUS_PID=$!
    set +m
    PEXOR_BUS_ADDRESS=
    read -r -t 10 PEXOR_BUS_ADDRESS <"$dir/address" || true
    if [ -z "$PEXOR_BUS_ADDRESS" ]; then
        cat "$dir/daemon.log" >&2
        echo "The private bus did not start." >&2
        return 1
    fi
}
