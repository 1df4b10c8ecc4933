#!/usr/bin/env bash
# Builds the benchmarks (the bench preset, in build-bench/) and prints the frame table: the plain
# loops, the product with one worker and with several, phase by phase. Arguments go to the table
# (--frames-scale F to shorten it, --workers N, --world K). Then the scaling table and its plot,
# written to build-bench/scaling.csv and build-bench/scaling.png (scripts/docs.sh scaling puts
# them in docs/ instead): BLOBULE_SCALING_RUNS=N runs per point (5), BLOBULE_BASELINE=PATH
# another blobule-headless to compare with.
set -euo pipefail
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    cat <<'EOF'
usage: scripts/bench.sh [--frames-scale F] [--workers N] [--world K] [--threads-only]
Builds the benchmarks (build-bench/), prints the frame table, then the scaling table and its
plot (build-bench/scaling.csv, build-bench/scaling.png).
  --frames-scale F      shorten (or lengthen) the frame table's runs by F
  --workers N           the workers of the frame table's product runs
  --world K             only the frame table's world K
  --threads-only        only the frame table's runs on several workers
  BLOBULE_SCALING_RUNS=N   runs per point of the scaling table (5)
  BLOBULE_BASELINE=PATH    another blobule-headless to compare with
  BLOBULE_WERROR=ON        warnings are errors
Example:
  BLOBULE_SCALING_RUNS=3 bash scripts/bench.sh --frames-scale 0.2
EOF
    exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/presets.sh
source "$root/scripts/presets.sh"
cd "$root"

bash scripts/deps.sh --preset bench gnuplot-nox
preset_configure bench -DBLOBULE_WERROR="${BLOBULE_WERROR:-OFF}" >/dev/null
cmake --build --preset bench --target blobule_frame_table blobule-headless
"$root/build-bench/bench/blobule_frame_table" "$@"
echo
echo "frames/s against workers, the median of ${BLOBULE_SCALING_RUNS:-5} runs each:"
bash scripts/scaling.sh "$root/build-bench/blobule-headless" "$root/build-bench/scaling.csv" \
    "$root/build-bench/scaling.png" "${BLOBULE_SCALING_RUNS:-5}" ${BLOBULE_BASELINE:+"$BLOBULE_BASELINE"}
echo "The table and its plot: build-bench/scaling.csv, build-bench/scaling.png"
