#!/usr/bin/env bash
# Other usbmm commands attach to a running `usbmm sim`, as a phone-tool developer runs them:
# list (and through USBMM_CONNECT), monitor through a re-plug, and a bridge that names the
# phone, so that a stock OBEX client (Debian's obexftp) reaches it before and after it is
# plugged again. Usage: attach_through_sim.sh USBMM. Exit 77 (skipped) without obexftp.
set -uo pipefail
usbmm=$1
command -v obexftp >/dev/null || { echo "skipped: obexftp is not installed"; exit 77; }

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; kill $sim $bridge $monitor 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
sim= bridge= monitor=
failures=0
check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# wait_for FILE TEXT [COUNT]: until FILE holds TEXT COUNT times (10 s at most).
wait_for() {
    local i
    for ((i = 0; i < 200; i++)); do
        (($(grep -cF -- "$2" "$1") >= ${3:-1})) && return 0
        sleep 0.05
    done
    echo "no \"$2\" in $1:"
    cat "$1"
    return 1
}

mkfifo commands
exec 3<>commands
"$usbmm" sim --json <commands >sim.out 2>sim.err &
sim=$!
wait_for sim.out '"event":"AttachListening"' || exit 1
endpoint=$(sed -n 's/.*"endpoint":"\([^"]*\)".*"event":"AttachListening".*/\1/p' sim.out | head -1)
[[ -n $endpoint ]] || { echo "no endpoint in: $(cat sim.out)"; exit 1; }
echo "attach at $endpoint"

"$usbmm" list --connect "$endpoint" >list.txt 2>&1
check "list attaches and shows the sim's phone" grep -q '^0x3001 *Demo Phone' list.txt
USBMM_CONNECT=$endpoint "$usbmm" list --json >list.json 2>&1
check "USBMM_CONNECT names the endpoint" grep -q '"name":"Demo Phone"' list.json

"$usbmm" monitor 0 --json --connect "$endpoint" >monitor.out 2>monitor.err &
monitor=$!
"$usbmm" bridge "Demo Phone" 1 --connect "$endpoint" >bridge.out 2>bridge.err &
bridge=$!
wait_for bridge.out 'bridge listening on' || exit 1
port=$(sed -n 's/^bridge listening on 127.0.0.1:\([0-9]*\) .*/\1/p' bridge.out | head -1)

obexftp -n "127.0.0.1:$port" -l / >listing.txt 2>&1
check "obexftp lists the phone's folder through the attached bridge" \
    grep -q '<file name="readme.txt"' listing.txt

echo "unplug phone" >&3
check "the monitor sees the removal" wait_for monitor.out '"event":"DeviceRemoved"'
echo "plug phone" >&3
check "the monitor sees the phone again" wait_for monitor.out '"event":"DeviceArrived"'
check "the phone is back with a new id" wait_for sim.out 'device arrived: id 0x3003'
obexftp -n "127.0.0.1:$port" -l / >listing.txt 2>&1
check "the bridge follows the phone by its name" grep -q '<file name="readme.txt"' listing.txt
check "the bridge reached the new id" grep -q 'carried to device 0x3003' bridge.out

"$usbmm" list --connect 127.0.0.1:1 >none.txt 2>&1
status=$?
check "an endpoint that nothing answers is exit 1 with a hint (status $status)" \
    test "$status" -eq 1 -a -n "$(grep 'usbmm sim' none.txt)"

kill -INT $bridge $monitor
wait $bridge $monitor
bridge= monitor=
echo quit >&3
check "usbmm sim ends on quit" wait "$sim"
sim=
((failures == 0)) || { echo "--- sim output"; cat sim.out sim.err bridge.out bridge.err; }
exit $((failures > 0))
