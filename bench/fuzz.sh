#!/bin/sh
# A longer fuzz run of TakeFrame than the one CI makes, with its figures:
# executions, time, executions per second, coverage and memory.
#
#   bench/fuzz.sh [SECONDS]        (default 600)
#
# BUILD_DIR chooses the build folder (default build-fuzz in the source tree).
# Needs clang with libFuzzer; on Debian: apt-get install clang libclang-rt-dev.
# Exits non-zero when the fuzzer finds a fault; the frame that shows it is
# left in the build folder as crash-<sha1> (or timeout-, oom-, leak-).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_TO_RUN=${1:-600}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-fuzz}

command -v clang++ >/dev/null 2>&1 || {
	echo "clang++ not found: apt-get install clang libclang-rt-dev" >&2
	exit 2
}

CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -DTARNWICK_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target take_frame_fuzz take_frame_fuzz_cov >/dev/null

OUT=$BUILD_DIR/fuzz
CORPUS=$OUT/bench_corpus
LOG=$OUT/bench_fuzz.log
rm -rf "$CORPUS"
mkdir -p "$CORPUS"

echo "fuzzing TakeFrame for ${SECONDS_TO_RUN} s (log: $LOG)"
status=0
"$OUT/take_frame_fuzz" -max_len=101 -max_total_time="$SECONDS_TO_RUN" \
	-print_final_stats=1 -artifact_prefix="$OUT/" \
	"$CORPUS" "$ROOT/fuzz/corpus" >"$LOG" 2>&1 || status=$?

# libFuzzer's closing figures.
stat() { sed -n "s/^stat::$1: *//p" "$LOG" | tail -n 1; }
last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$LOG" | tail -n 1)
field() { echo "$last" | sed -n "s/.* $1: \([^ ]*\).*/\1/p"; }

# What the corpus reaches in TakeFrame: replayed once through the coverage
# build (no sanitizers), then summed up by llvm-cov.
take_frame="? (llvm-profdata and llvm-cov not found)"
if command -v llvm-profdata >/dev/null 2>&1 && command -v llvm-cov >/dev/null 2>&1; then
	rm -f "$OUT/take_frame.profraw"
	LLVM_PROFILE_FILE="$OUT/take_frame.profraw" "$OUT/take_frame_fuzz_cov" -runs=0 \
		"$CORPUS" "$ROOT/fuzz/corpus" >/dev/null 2>&1 || true
	llvm-profdata merge -sparse "$OUT/take_frame.profraw" -o "$OUT/take_frame.profdata"
	# Columns: regions, missed, cover, functions, missed, executed,
	# lines, missed, cover, branches, missed, cover.
	take_frame=$(llvm-cov report "$OUT/take_frame_fuzz_cov" \
		-instr-profile="$OUT/take_frame.profdata" "$ROOT/src/capture/take_frame.cpp" |
		awk '$1 ~ /take_frame\.cpp$/ { printf "lines %d/%d (%s), branches %d/%d (%s)", $8 - $9, $8, $10, $11 - $12, $11, $13 }')
fi

echo "executions:        $(stat number_of_executed_units)"
echo "time (s):          $(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$LOG")"
echo "executions per s:  $(stat average_exec_per_sec)"
echo "edges covered:     $(field cov) (target and product code together)"
echo "features:          $(field ft)"
echo "take_frame.cpp:    $take_frame"
echo "corpus:            $(field corp)"
echo "new units added:   $(stat new_units_added)"
echo "peak RSS (MB):     $(stat peak_rss_mb)"

if [ "$status" -ne 0 ]; then
	echo "FAULT FOUND (fuzzer status $status):" >&2
	grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$LOG" >&2 || true
	exit 1
fi
echo "no fault found"
