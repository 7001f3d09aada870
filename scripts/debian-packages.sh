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
    chromium
    chromium-driver
)

# install_debian_packages package...: installs those of the packages that are
# not installed yet (with sudo unless root); fails when apt-get does.
install_debian_packages() {
    local pkg missing=() sudo=""
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    printf '\n== installing Debian packages: %s\n' "${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
