# The Debian packages that this project needs, written once; sourced by
# scripts/test and scripts/demo. One package a line: add a new one to the
# group that needs it.

# What building the module and messim needs (scripts/demo installs these).
BUILD_DEBS=(
    build-essential
    cmake
    ninja-build
    pkg-config
    python3-dev
    python3-venv
    python3-wxgtk4.0
    libasio-dev
    libsqlite3-dev
    libcli11-dev
    libsodium-dev
    libssl-dev
    libtomlplusplus-dev
    libboost-dev
)

# What the tests need besides (scripts/test installs both groups).
TEST_DEBS=(
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    clang
    libclang-rt-14-dev
    valgrind
    xvfb
    xauth
    freetds-bin
    fonts-wqy-zenhei
    sqlite3
    x11-utils
    xdotool
    libodbc2
    tdsodbc
    unixodbc
    unixodbc-dev
    freetds-dev
    # jTDS and a Java to run it from, for messim's end-to-end tests.
    libjtds-java
    default-jdk-headless
    # The module on Windows CPython (scripts/windows-test): Wine, the
    # zh_CN locale's sources for a Chinese station's code page, and the
    # Authenticode check of the Windows CPython's DLL.
    wine
    wine64
    locales
    osslsigncode
    chromium
    chromium-driver
)

# install_debian_packages package...: installs those of the packages that are
# not installed yet (with sudo unless root); fails when apt-get does. Another
# apt or dpkg (a first unattended upgrade on a fresh machine, say) holding the
# package lock is waited for, APT_LOCK_SECONDS at most.
APT_LOCK_SECONDS=${APT_LOCK_SECONDS:-900}
install_debian_packages() {
    local pkg missing=() sudo=""
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    printf '\n== installing Debian packages: %s\n' "${missing[*]}"
    echo "(when another apt or dpkg holds the package lock, apt-get waits for it, $((APT_LOCK_SECONDS / 60)) minutes at most)"
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    local lock=(-o DPkg::Lock::Timeout="$APT_LOCK_SECONDS")
    _apt_update "$sudo" &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq "${missing[@]}"
}

# apt-get update takes the package lists' lock, which DPkg::Lock::Timeout
# doesn't wait for: tried again every 10 s while another holder keeps it.
_apt_update() { # sudo
    local sudo=$1 waited=0 err
    err=$(mktemp)
    while ! $sudo apt-get -o DPkg::Lock::Timeout="$APT_LOCK_SECONDS" update -qq 2>"$err"; do
        if ! grep -q "Could not get lock" "$err" || ((waited >= APT_LOCK_SECONDS)); then
            cat "$err" >&2
            rm -f "$err"
            return 1
        fi
        ((waited)) || echo "waiting for the package lists' lock: $(grep -m1 "Could not get lock" "$err")"
        sleep 10
        waited=$((waited + 10))
    done
    cat "$err" >&2
    rm -f "$err"
}
