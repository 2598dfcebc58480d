#!/usr/bin/env bash
# A stock OBEX client (Debian's obexftp) and a raw TCP client reach the simulated phone through
# `usbmm sim`'s bridge: list, get, put, change folder, a client that half-closes, and an unplug
# in the middle of a transfer after which the phone comes back. Usage: obexftp_through_sim.sh
# USBMM. Exit 77 (skipped) when obexftp or nc is not installed; scripts/test.sh installs them.
set -uo pipefail
usbmm=$1
for tool in obexftp nc od; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; [[ -n ${sim:-} ]] && kill "$sim" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
check() {  # check WHAT COMMAND...: runs the command, reports and counts a failure
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# wait_for TEXT: until the sim's output holds TEXT (10 s at most).
wait_for() {
    local i
    for ((i = 0; i < 200; i++)); do
        grep -qF -- "$1" sim.out && return 0
        sleep 0.05
    done
    echo "no \"$1\" in the sim's output:"
    cat sim.out sim.err
    return 1
}

mkfifo commands
exec 3<>commands
"$usbmm" sim --bridge 1 --json <commands >sim.out 2>sim.err &
sim=$!
wait_for '"event":"BridgeListening"' || exit 1
port=$(sed -n 's/.*"event":"BridgeListening".*"port":\([0-9]*\).*/\1/p' sim.out | head -1)
[[ -n $port ]] || { echo "no port in: $(cat sim.out)"; exit 1; }
phone=(obexftp -n "127.0.0.1:$port")
echo "bridge on port $port"

# obexftp ends with status 255 when all went well, so its output and files are checked.
"${phone[@]}" -l / >listing.txt 2>&1
check "the root folder is listed" grep -q '<file name="readme.txt" size="21"/>' listing.txt
check "folders are listed" grep -q '<folder name="Documents"/>' listing.txt

mkdir got && (cd got && "${phone[@]}" -g readme.txt >/dev/null 2>&1)
check "a file is fetched whole" grep -qx 'hello from the phone' got/readme.txt

head -c 70000 /dev/urandom >upload.bin
: >empty.txt
"${phone[@]}" -p upload.bin -p empty.txt >/dev/null 2>&1
rm -f got/upload.bin
(cd got && "${phone[@]}" -g upload.bin >/dev/null 2>&1)
check "an uploaded file comes back the same" cmp -s upload.bin got/upload.bin
"${phone[@]}" -l >listing.txt 2>&1
check "an empty upload is kept" grep -q '<file name="empty.txt" size="0"/>' listing.txt

"${phone[@]}" -c Documents -l >listing.txt 2>&1
check "a folder is entered" grep -q '<file name="notes.txt"' listing.txt
check "a folder shows its parent" grep -q '<parent-folder/>' listing.txt
"${phone[@]}" -C Music -p empty.txt >/dev/null 2>&1
"${phone[@]}" -l Music >listing.txt 2>&1
check "a made folder holds what was put into it" grep -q '<file name="empty.txt"' listing.txt

# A raw client: an OBEX connect to the folder-browsing target, then the end of its sending.
connect='\x80\x00\x1a\x10\x00\x20\x00\x46\x00\x13\xf9\xec\x7b\xc4\x95\x3c\x11\xd2\x98\x4e\x52\x54\x00\xdc\x9e\x09'
for try in 1 2; do
    printf "$connect" | timeout 20 nc -N 127.0.0.1 "$port" | od -An -tx1 >answer.txt
    check "a client that half-closes gets its answer ($try)" grep -q '^ a0' answer.txt
done

# An empty folder made by the client: kept while the phone is away, as files are.
"${phone[@]}" -C Empty -l >/dev/null 2>&1

# Unplugged in the middle of an upload: the client's link ends, the phone is removed, and
# once plugged again it answers as before.
head -c 64000000 /dev/zero >large.bin
before=$(grep -c 'stream open to device' sim.out)
timeout 60 "${phone[@]}" -p large.bin >put.txt 2>&1 &
put=$!
for ((i = 0; i < 200; i++)); do
    (($(grep -c 'stream open to device' sim.out) > before)) && break
    sleep 0.05
done
sleep 0.3
echo "unplug phone" >&3
wait "$put"
status=$?
check "the cut-off client ends (status $status), not held" test "$status" -ne 124
check "the bridge reports the lost connection" wait_for 'connection lost, socket closed'
check "the phone is removed" wait_for '"event":"DeviceRemoved","identifier":"0\\VID_1234'
echo "plug phone" >&3
arrival='"event":"DeviceArrived","identifier":"0\\VID_1234'
for ((i = 0; i < 200; i++)); do
    (($(grep -cF -- "$arrival" sim.out) >= 2)) && break
    sleep 0.05
done
"${phone[@]}" -l >listing.txt 2>&1
check "the phone plugged again keeps its files" grep -q '<file name="upload.bin" size="70000"/>' listing.txt
check "the phone plugged again keeps an empty folder a client made" \
    grep -q '<folder name="Empty"/>' listing.txt

echo quit >&3
for ((i = 0; i < 200; i++)); do kill -0 "$sim" 2>/dev/null || break; sleep 0.05; done
check "usbmm sim ends on quit" wait "$sim"
sim=
check "usbmm sim uninitialised the module" grep -q '"event":"Uninitialize"' sim.out
((failures == 0)) || { echo "--- sim output"; cat sim.out sim.err; }
exit $((failures > 0))
