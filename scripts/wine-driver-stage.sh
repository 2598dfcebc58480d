#!/usr/bin/env bash
# The driver stage of the Windows build: the phone bus driver installed in a 32-bit Wine prefix
# of its own, served by one wineserver for the whole stage (driver state lives in that server's
# winedevice and dies with it).
#   wine-driver-stage.sh BUILD setup         fresh prefix (a clean copy of a cached one made by
#                                            wineboot), persistent wineserver, driver installed
#   wine-driver-stage.sh BUILD run PROGRAM [ARGS...]   a program of the build under that server,
#                                            at most WINE_DRIVER_LIMIT seconds (default 200):
#                                            past it the backtraces of the driver host's and the
#                                            program's threads are printed and the stage ends
#   wine-driver-stage.sh BUILD bridge        usbmm.exe bridge to a phone that serves a folder
#                                            over OBEX, with Debian's obexftp on the Linux side
#                                            of the port: list, get, put, get back (77: no
#                                            obexftp)
#   wine-driver-stage.sh BUILD end           ends the wineserver that setup started
#   wine-driver-stage.sh BUILD all           setup, every program of the stage, end
# BUILD is the Windows build folder (build/windows). All steps need the same X display; `all`
# starts one (xvfb-run) when DISPLAY is empty. WINE_DRIVER_DEBUG sets WINEDEBUG for the driver
# host (winedevice), whose output goes to BUILD/wine-driver.log.
set -uo pipefail

if [[ $# -lt 2 ]]; then
    sed -n '2,13p' "$0" >&2
    exit 2
fi
build=$(realpath "$1")
step=$2
shift 2
bin=$build/bin
cached=$build/wine-driver-cached
export WINEPREFIX=$build/wine-driver-prefix
export WINEARCH=win32
export WINEDLLOVERRIDES=mscoree,mshtml=
export WINEDEBUG=-all
log=$build/wine-driver.log

need_display() {
    if [[ -z ${DISPLAY:-} ]]; then
        echo "wine-driver-stage: no X display (run under xvfb-run, as scripts/test.sh does)" >&2
        exit 1
    fi
}

# The cached prefix: made once per build folder, with crashes ending the program at once.
make_cached() {
    [[ -e $cached/.usbmm-prepared ]] && return 0
    rm -rf "$cached"
    WINEPREFIX=$cached wineboot --init </dev/null >>"$log" 2>&1 &&
        WINEPREFIX=$cached wine reg add \
            "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" \
            /v Debugger /t REG_SZ /d false /f >>"$log" 2>&1 &&
        WINEPREFIX=$cached wineserver -w </dev/null >>"$log" 2>&1 &&
        touch "$cached/.usbmm-prepared"
}

setup() {
    need_display
    local start=$SECONDS
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    : >"$log"
    make_cached || { echo "wine-driver-stage: wineboot failed, see $log" >&2; return 1; }
    # Cleaned: whatever an earlier stage left in the prefix goes with it.
    rm -rf "$WINEPREFIX"
    cp -a "$cached" "$WINEPREFIX" || return 1
    # The server and the processes the first program starts (the driver host among them)
    # outlive this step: none of them may hold the caller's output open (CTest waits for it).
    wineserver -p </dev/null >>"$log" 2>&1 || return 1
    # The first process under the server fixes the driver host's WINEDEBUG and stderr.
    local installed=$build/wine-driver-install.txt
    if ! WINEDEBUG=${WINE_DRIVER_DEBUG:--all} wine "$bin/usbmmphone-install.exe" \
        "$bin/usbmmphone.inf" </dev/null >"$installed" 2>>"$log"; then
        cat "$installed"
        tail -n 30 "$log" >&2
        wineserver -k
        return 1
    fi
    cat "$installed"
    echo "stage set-up: $((SECONDS - start)) s (prefix, server, driver)"
}

# The threads of the driver host (winedevice) and of `program`, as winedbg sees them.
print_backtraces() {
    local program=$1
    echo "wine-driver-stage: backtraces of the driver host and $program" >&2
    timeout 60 winedbg --command "bt all" </dev/null 2>&1 |
        awk -v name="$program" '
            /^Backtracing for thread/ { keep = index($0, "winedevice") || index($0, name) }
            keep' >&2
}

# A program that has not ended by its limit is stuck: the stage shows where and ends, well
# inside the test runner's own limit, so that nothing after it waits for a dead driver host.
run() {
    need_display
    local limit=${WINE_DRIVER_LIMIT:-200} program
    program=$(basename "$1")
    wine "$@" &
    local child=$! waited=0
    while kill -0 "$child" 2>/dev/null; do
        if ((waited >= limit * 10)); then
            echo "wine-driver-stage: $program still running after $limit s" >&2
            print_backtraces "$program"
            wineserver -k 2>/dev/null
            wait "$child" 2>/dev/null
            return 124
        fi
        sleep 0.1
        ((++waited))
    done
    wait "$child"
}

# wait_for FILE TEXT: until FILE holds TEXT, at most 20 s.
wait_for() {
    local i
    for ((i = 0; i < 400; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "wine-driver-stage: no \"$2\" in $1:" >&2
    cat "$1" >&2
    return 1
}

bridge() {
    need_display
    command -v obexftp >/dev/null || { echo "skipped: obexftp is not installed"; return 77; }
    local work phone bridge port device failures=0
    work=$(mktemp -d)
    # obexftp ends with status 255 when all went well, so its output and files are checked.
    check() {
        local what=$1
        shift
        if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
    }
    wine "$bin/wine_driver_phone.exe" 50 --obex </dev/null >"$work/phone.out" 2>&1 &
    phone=$!
    if wait_for "$work/phone.out" plugged &&
        wine "$bin/usbmm.exe" list --json </dev/null >"$work/list.json" 2>&1; then
        device=$(sed -n 's/.*"device":"\(0x[0-9A-F]*\)","identifier":"[^"]*ALONE50".*/\1/p' \
            "$work/list.json")
    fi
    if [[ -z ${device:-} ]]; then
        echo "FAILED: the OBEX phone is not listed: $(cat "$work/list.json" 2>/dev/null)"
        kill "$phone" 2>/dev/null
        rm -rf "$work"
        return 1
    fi
    wine "$bin/usbmm.exe" bridge "$device" 1 -p 0 -t 60 </dev/null >"$work/bridge.out" 2>&1 &
    bridge=$!
    if wait_for "$work/bridge.out" "bridge listening on 127.0.0.1:"; then
        port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/bridge.out")
        local client=(timeout 30 obexftp -n "127.0.0.1:$port")
        (
            cd "$work" || exit 1
            "${client[@]}" -l / >listing.txt 2>&1
            check "the phone's folder is listed" grep -q '<file name="readme.txt" size="21"/>' \
                listing.txt
            mkdir got && (cd got && "${client[@]}" -g readme.txt >/dev/null 2>&1)
            check "a file is fetched whole" grep -qx 'hello from the phone' got/readme.txt
            head -c 20000 /dev/urandom >upload.bin
            "${client[@]}" -p upload.bin >/dev/null 2>&1
            (cd got && "${client[@]}" -g upload.bin >/dev/null 2>&1)
            check "a file put comes back the same" cmp -s upload.bin got/upload.bin
            exit $((failures > 0))
        ) || failures=1
    else
        failures=1
    fi
    kill "$bridge" "$phone" 2>/dev/null
    wait "$bridge" "$phone" 2>/dev/null
    ((failures == 0)) || { echo "--- bridge output"; cat "$work/bridge.out"; }
    rm -rf "$work"
    return $((failures > 0))
}

end() {
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    return 0
}

case $step in
setup) setup ;;
run) run "$@" ;;
bridge) bridge ;;
end) end ;;
all)
    if [[ -z ${DISPLAY:-} ]]; then
        exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$build" all
    fi
    setup || exit 1
    status=0
    for program in wine_driver_tests wine_driver_figures; do
        run "$bin/$program.exe" || status=1
    done
    bridge || [[ $? -eq 77 ]] || status=1
    end
    exit $status
    ;;
*)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
