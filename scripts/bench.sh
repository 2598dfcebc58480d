#!/usr/bin/env bash
# The benchmark command (a measurement, never a test): builds the linux build's benchmark
# programs, runs each pinned to two cores, and prints one table of the ratios they report.
# BENCH_CPUS sets the cores (default 0,1); extra arguments go to every program, e.g.
# --benchmark_repetitions=3. The raw results stay in build/bench/*.json.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

usbmm_install "${usbmm_linux_packages[@]}" python3 || exit 1
usbmm_configure linux >/dev/null && usbmm_build linux --target \
    stream_bench discovery_bench device_bench bridge_bench >/dev/null || exit 1

pin=()
if command -v taskset >/dev/null && taskset -c "${BENCH_CPUS:-0,1}" true 2>/dev/null; then
    pin=(taskset -c "${BENCH_CPUS:-0,1}")
fi
out=$usbmm_root/build/bench
mkdir -p "$out"
status=0
for program in stream_bench discovery_bench device_bench bridge_bench; do
    echo "=== $program" >&2
    rm -f "$out/$program.json"  # a failed run must not show an earlier result
    "${pin[@]}" "$usbmm_root/build/linux/bench/$program" --benchmark_format=json \
        --benchmark_out="$out/$program.json" --benchmark_out_format=json "$@" >/dev/null ||
        status=1
done

python3 - "$out"/*.json <<'PY'
import json, sys
# The figures a benchmark states as a ratio or a per-item cost; anything else is raw time.
keys = ["vs_memcpy", "vs_pipe", "vs_tcp", "cpu_us_per_phone", "ns_per_frame", "switches",
        "machine_ms", "worst_machine_ms"]
print(f"{'benchmark':<64} {'figure':<18} {'value':>10}")
for path in sys.argv[1:]:
    try:
        with open(path) as f:
            runs = json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        # A program that failed or was stopped leaves no whole result: say so, go on.
        print(f"{path.rsplit('/', 1)[-1]:<64} {'no result':<18} {'-':>10}")
        continue
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run["name"].replace("/manual_time", "").replace("/real_time", "")
        figures = [(k, run[k]) for k in keys if k in run]
        if not figures:
            figures = [("time_" + run.get("time_unit", "ns"), run["real_time"])]
        for key, value in figures:
            print(f"{name:<64} {key:<18} {value:>10.3f}")
PY
exit $status
