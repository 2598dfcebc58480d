#!/usr/bin/env bash
# The main job: installs what the Linux build needs (Debian packages), builds the host tool
# usbmm in build/linux and runs its demo on the simulated machine. Arguments go to usbmm after
# "demo". JOBS sets the parallelism (default: cores, at most 8).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Only the demo's own lines go to stdout (`demo.sh --json | jq` reads them); installing and
# building report on stderr.
usbmm_install "${usbmm_linux_packages[@]}" >&2
usbmm_configure linux >&2
if ! ninja -C "$usbmm_root/build/linux" -t query usbmm >/dev/null 2>&1; then
    echo "demo.sh: the tree has no host tool (target usbmm) yet" >&2
    exit 1
fi
usbmm_build linux --target usbmm >&2
exec "$usbmm_root/build/linux/host/usbmm" demo "$@"
