# Shared by test.sh and demo.sh (sourced): package installation and the four builds.
# Builds live under build/ in the repository: linux, asan, tsan and windows.

usbmm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# One job per core, at most 8: more only adds load to the timing-sensitive Wine runs.
usbmm_cores=$(nproc 2>/dev/null || echo 2)
usbmm_jobs=${JOBS:-$((usbmm_cores < 8 ? usbmm_cores : 8))}

# Debian packages that each part of the work needs.
usbmm_linux_packages=(cmake g++ ninja-build libgtest-dev googletest libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libcli11-dev libopenobex2-dev help2man dpkg-dev)
# Clients nobody here wrote, for the test of usbmm sim's bridge.
usbmm_client_packages=(obexftp netcat-openbsd)
usbmm_sanitizer_packages=(clang libclang-rt-14-dev)
usbmm_windows_packages=(g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 xvfb xauth nlohmann-json3-dev libcli11-dev
    wixl)

usbmm_missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed' ||
            echo "$package"
    done
}

# Installs the packages that are not installed yet; touches neither apt nor the network when
# all are there. Needs root, or sudo.
usbmm_install() {
    local missing
    mapfile -t missing < <(usbmm_missing_packages "$@")
    [[ ${#missing[@]} -eq 0 ]] && return 0

    local as_root=()
    if [[ $EUID -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "missing packages and no root or sudo to install them: ${missing[*]}" >&2
            return 1
        fi
        as_root=(sudo)
    fi
    echo "installing: ${missing[*]}"
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${as_root[@]}" dpkg --add-architecture i386 || return 1
    fi
    "${as_root[@]}" apt-get update -q || return 1
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# usbmm_configure NAME: configures build/NAME with that build's settings.
usbmm_configure() {
    local name=$1 settings=()
    case $name in
    linux) settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    # clang, so that the fuzz targets are built too and run under both sanitizers.
    asan) settings=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
        -DUSBMM_SANITIZER=address,undefined -DUSBMM_BENCH=OFF -DUSBMM_FUZZ=ON) ;;
    tsan) settings=(-DCMAKE_BUILD_TYPE=Debug -DUSBMM_SANITIZER=thread -DUSBMM_BENCH=OFF) ;;
    windows) settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_TOOLCHAIN_FILE=$usbmm_root/cmake/mingw-i686.cmake") ;;
    *)
        echo "unknown build $name" >&2
        return 2
        ;;
    esac
    # Warnings are errors in every build made here.
    cmake -G Ninja -S "$usbmm_root" -B "$usbmm_root/build/$name" -DUSBMM_WERROR=ON "${settings[@]}"
}

usbmm_build() {
    cmake --build "$usbmm_root/build/$1" -j "$usbmm_jobs" "${@:2}"
}
