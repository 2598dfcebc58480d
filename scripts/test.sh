#!/usr/bin/env bash
# The test command. Installs what is missing (Debian packages), then configures, builds and
# tests under build/: linux (g++), asan (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# with the fuzz targets), tsan (g++, ThreadSanitizer) and windows (mingw cross build, tests run
# under Wine). Every build is tried even when an earlier one fails; the exit status is non-zero
# when anything failed. JOBS sets the parallelism (default: cores, at most 8).
set -uo pipefail
source "$(dirname "$0")/lib.sh"

usbmm_install "${usbmm_linux_packages[@]}" "${usbmm_client_packages[@]}" \
    "${usbmm_sanitizer_packages[@]}" "${usbmm_windows_packages[@]}" || exit 1

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Frames live on after return, so that a request left in flight on a stack buffer is caught
# when it completes; options given by the caller come after and win.
export ASAN_OPTIONS=detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

ctest_args=(--output-on-failure --no-tests=error -j "$usbmm_jobs")

# The sanitizer runtimes of this toolchain fail to map their shadow memory on kernels that
# randomise mmap with more bits ("unexpected memory mapping"); their tests run without address
# randomisation where the system allows it.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
fi

# The Windows tests create windows: one virtual display for the whole run when there is none.
# The Wine server of the build's prefix is ended with it.
windows_ctest() {
    local script='ctest "${@:2}"; status=$?; WINEPREFIX=$1 wineserver -k 2>/dev/null; exit $status'
    local run=(bash -c "$script" windows-ctest "$usbmm_root/build/windows/wine-prefix" "${ctest_args[@]}")
    if [[ -n ${DISPLAY:-} ]]; then
        "${run[@]}"
    else
        xvfb-run -a -s "-screen 0 800x600x24" "${run[@]}"
    fi
}

# The Windows stage's measurement, never a test: an echo through a stream over Wine's named
# pipes against a plain named-pipe round trip. Prints its lines and sets bench_figures.
windows_bench() {
    local program=$usbmm_root/build/windows/bin/wine_stream_bench.exe lines
    bench_figures="not measured"
    [[ -f $program ]] || return 0
    echo "=== windows: Wine echo through a stream vs a plain named pipe (a measurement)"
    lines=$(timeout 120 "$usbmm_root/scripts/wine-run.sh" "$program" 2>&1)
    echo "$lines" | tee "$usbmm_root/build/windows-bench.log"
    WINEPREFIX=$usbmm_root/build/windows/wine-prefix wineserver -k 2>/dev/null
    local figures
    figures=$(sed -n 's/.*length:\([0-9]*\).*vs_pipe=\([0-9.]*\).*/\1 B: \2/p' <<<"$lines" |
        paste -sd, - | sed 's/,/, /g')
    [[ -n $figures ]] && bench_figures="vs_pipe $figures"
}

summary=()
passed=0
failed=0
status=0

# stage NAME: configure, build and test build/NAME; records the outcome and the time taken.
stage() {
    local name=$1 start=$SECONDS outcome=passed log
    log=$usbmm_root/build/$name-ctest.log
    mkdir -p "$usbmm_root/build"
    echo "=== $name: configure and build"
    if ! usbmm_configure "$name" || ! usbmm_build "$name"; then
        outcome="build failed"
    else
        local built=$((SECONDS - start))
        echo "=== $name: test"
        (
            cd "$usbmm_root/build/$name" || exit 1
            case $name in
            asan | tsan) "${no_aslr[@]}" ctest "${ctest_args[@]}" ;;
            windows) windows_ctest ;;
            *) ctest "${ctest_args[@]}" ;;
            esac
        ) 2>&1 | tee "$log"
        [[ ${PIPESTATUS[0]} -eq 0 ]] || outcome="tests failed"
        local counts f t
        counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$log" | tail -1)
        if [[ -n $counts ]]; then
            read -r f t <<<"$counts"
            passed=$((passed + t - f))
            failed=$((failed + f))
        fi
        outcome="$outcome (build ${built}s, tests $((SECONDS - start - built))s)"
        if [[ $name == windows ]]; then
            windows_bench
            outcome="$outcome; Wine echo $bench_figures"
        fi
    fi
    [[ $outcome == passed* ]] || status=1
    summary+=("$(printf '%-8s %s, %ds in all' "$name" "$outcome" $((SECONDS - start)))")
}

for name in linux asan tsan windows; do
    stage "$name"
done

echo "=== summary (${SECONDS}s)"
printf '%s\n' "${summary[@]}"
echo "ctest: $passed passed, $failed failed"
exit $status
