#!/usr/bin/env bash
# The reliability checks: the test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (the asan preset, build-asan/) and under ThreadSanitizer (tsan, build-tsan/), the fuzz targets of
# the command line and of saved worlds for a minute each (fuzz, build-fuzz/), and whole runs under
# valgrind (release, build/), each of which must end as the program should as well as be clean.
# Stops at the first failure. BLOBULE_WERROR=ON makes warnings errors, as CI has it.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/check.sh
The reliability checks: the suite under AddressSanitizer and UndefinedBehaviorSanitizer
(build-asan/) and ThreadSanitizer (build-tsan/), a minute of each fuzz target (build-fuzz/),
and whole runs under valgrind (build/). Stops at the first failure. Takes no arguments.
  BLOBULE_WERROR=ON     warnings are errors, as CI has it
Example:
  BLOBULE_WERROR=ON bash scripts/check.sh
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
werror=-DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}"
fuzz_seconds=60

# The presets it builds, and valgrind for the runs under it.
bash "$root/scripts/deps.sh" --preset asan --preset tsan --preset fuzz --preset release valgrind

# A report ends the run with a status of its own, which no test takes for an expected failure.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:exitcode=66

# The sanitizer presets build at -Og: GCC 12 at -O1 and above warns, wrongly, in <regex> under
# these sanitizers. Their test presets leave out the real-window test, which runs in the plain
# build only: SDL2 loads X11, D-Bus and Mesa, which are not instrumented and keep memory for the
# life of the process, some of it reported from libraries already unloaded, which no
# suppression can name. The run without a display, where SDL2 gives up before loading them,
# runs here. They leave out the package's check too: a package of sanitized programs is of no
# use.
sanitized_suite() {
    echo "== build-$1: $2"
    preset_configure "$1" "$werror" >/dev/null
    cmake --build --preset "$1"
    ctest --preset "$1"
}

sanitized_suite asan "AddressSanitizer and UndefinedBehaviorSanitizer"
sanitized_suite tsan "ThreadSanitizer"

preset_configure fuzz "$werror" >/dev/null
cmake --build --preset fuzz
# Each target for a minute. New inputs go to a corpus of the build's own; the seeds in tests/
# are only read.
fuzz() {
    local target=$1 seeds=$2 what=$3
    echo "== build-fuzz: $what for ${fuzz_seconds} s"
    mkdir -p "$root/build-fuzz/corpus_$target"
    "$root/build-fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
        "$root/build-fuzz/corpus_$target" "$root/tests/$seeds" 2>"$root/build-fuzz/$target.log" || {
        tail -n 40 "$root/build-fuzz/$target.log"
        exit 1
    }
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' \
        "$root/build-fuzz/$target.log"
}
fuzz fuzz_args fuzz_corpus "the command line"
fuzz fuzz_saved_world fuzz_corpus_saved_world "the reader of saved worlds"

echo "== valgrind"
preset_configure release "$werror" >/dev/null
cmake --build --preset release --target blobule-headless blobule
memcheck() {
    bash "$root/scripts/memcheck.sh" "$root/build/valgrind.log" "$@"
}
echo "blobule-headless, 4 workers, 100 frames:"
memcheck 0 "$root/build/blobule-headless" --frames 100 200 120 7 0.05 0.05 0.5 0.5 30 4 40
echo "blobule without a display, which ends with its message and status 1:"
graphic_failed=$(mktemp)
echo "Graphic mode initialization failed!" >"$graphic_failed"
(
    unset DISPLAY WAYLAND_DISPLAY
    export SDL_VIDEODRIVER=x11
    memcheck 1 --stderr "$graphic_failed" "$root/build/blobule" 200 120 7 0.05 0.05 0.5 0.5 30 4 40
)
rm -f "$graphic_failed"
echo "All reliability checks passed."
