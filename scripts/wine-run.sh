#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: wine-run.sh PROGRAM.exe [ARGS...]
# Defaults, each kept when already set: WINEDEBUG=-all, a 32-bit WINEPREFIX inside the build
# tree that holds the program (the nearest folder above it with a CMakeCache.txt), no Mono or
# Gecko installer, and a virtual X display (xvfb-run) when DISPLAY is empty, so that programs
# that create windows run headless. The program finds the module's DLLs beside it.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi
program=$(realpath "$1")
shift

find_build_dir() {
    local dir=$1
    while [[ $dir != / ]]; do
        [[ -f $dir/CMakeCache.txt ]] && { echo "$dir"; return; }
        dir=$(dirname "$dir")
    done
    dirname "$program"
}

export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=${WINEARCH:-win32}
export WINEPREFIX=${WINEPREFIX:-$(find_build_dir "$(dirname "$program")")/wine-prefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

with_display() {
    if [[ -n ${DISPLAY:-} ]]; then
        "$@"
    else
        xvfb-run -a -s "-screen 0 800x600x24" "$@"
    fi
}

# The first run creates the prefix; concurrent test runs wait for it instead of racing. A
# program that crashes ends at once with its exception code instead of waiting in winedbg.
ready=$WINEPREFIX/.usbmm-prepared
if [[ ! -e $ready ]]; then
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        if [[ ! -e $ready ]]; then
            with_display sh -c 'wineboot --init &&
                wine reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" \
                    /v Debugger /t REG_SZ /d false /f >/dev/null &&
                wineserver --wait'
            touch "$ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

with_display wine "$program" "$@"
