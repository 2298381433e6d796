#!/usr/bin/env bash
# Fuzzes the parsers that web pages reach (the request decoder, the JSON reader and writer, the
# PDF signer, the stamp's picture decoders) and the signature checker that -verify runs on any
# file, with libFuzzer under ASan+UBSan, one target at a time, each for a bounded time. Every
# crash, leak, timeout or out-of-memory input is kept as a regression file under
# tests/fuzz/regressions/<target>/, which the normal test run replays.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]     (default: 180 seconds, every target;
#                                                          0 seconds builds the targets only)
#
# The working corpora grow in build-fuzz/corpus/<target> from run to run; the committed seeds
# in tests/fuzz/seeds/<target> start them. A summary of the run is left in build-fuzz/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-180}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(request json pdf_sign picture verify)

# clang 19: libstdc++ 12's <expected> needs complete C++20 concepts, which Debian 12's default
# clang 14 lacks. The fuzzer runtime is a separate package.
if ! command -v clang++-19 >/dev/null || ! compgen -G "/usr/lib/llvm-19/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-19 libclang-rt-19-dev
fi

build="$PWD/build-fuzz"
# Debian 12's qpdf 11.3 JSON.hh does not compile with clang in C++23: this build reads the
# patched copy that the clang check also uses (tools/clang_check.py).
fixes="$build/header-fixes"
/usr/bin/python3 tools/clang_check.py --qpdf-fix "$fixes"
flags="-isystem $fixes"
# The sanitizers from the project's own switch, libFuzzer's coverage from ORVEL_BUILD_FUZZERS.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=ON -DORVEL_BUILD_FUZZERS=ON \
  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_WINDOW=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
nice -n 19 cmake --build "$build" -j1 --target "${targets[@]/#/fuzz_}"
[[ "$seconds" -gt 0 ]] || exit 0

# A file name that says what the input does: the kind libFuzzer gives it, what the first
# report names, where in our sources it happened, and the input's hash.
regression_name() {
  local artifact=$1 log=$2 kind what where
  kind=$(basename "$artifact" | cut -d- -f1)
  what=$(grep -m1 -oE 'fuzz invariant broken: .*|SUMMARY: [A-Za-z]+Sanitizer: [a-z-]+|runtime error: .{0,60}|ERROR: libFuzzer: [a-z-]+' "$log" |
    sed -E -e 's/^(SUMMARY: [A-Za-z]+: |ERROR: libFuzzer: |fuzz invariant broken: )//' -e 's/0x[0-9a-f]+//g' || true)
  where=$(grep -m1 -oE '/src/[A-Za-z0-9_/]+\.(cpp|h):[0-9]+' "$log" | sed -E 's|^/src/|in |' || true)
  echo "$(echo "$kind $what $where" | tr 'A-Z' 'a-z' | tr -cs 'a-z0-9' '-' | cut -c1-80 | sed -E 's/^-+|-+$//g')-$(
    sha1sum "$artifact" | cut -c1-12)"
}

# Reports with function names and lines.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH

summary="$build/summary.txt"
: >"$summary"
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target" artifacts="$build/artifacts/$target/" saved="tests/fuzz/regressions/$target"
  mkdir -p "$corpus" "$artifacts"
  # The saved regressions first, under this build's sanitizers and optimiser, which see faults
  # that the test build's do not (a leak that only clang's optimiser makes).
  if compgen -G "$saved/*" >/dev/null &&
    ! nice -n 19 "$build/tests/fuzz/fuzz_$target" "$saved"/* >"$build/regressions-$target.log" 2>&1; then
    echo "$target: a saved regression fails again (log $build/regressions-$target.log)" | tee -a "$summary"
    continue
  fi
  start=$SECONDS deadline=$((SECONDS + seconds))
  runs=0 execs=0 found=0
  # libFuzzer stops at the first failure: it is started again for the time left, a few times.
  while ((SECONDS < deadline && runs < 5)); do
    runs=$((runs + 1))
    log="$build/fuzz-$target-$runs.log"
    rm -f "$artifacts"*
    status=0
    nice -n 19 "$build/tests/fuzz/fuzz_$target" "$corpus" "tests/fuzz/seeds/$target" \
      -max_total_time=$((deadline - SECONDS)) -timeout=25 -rss_limit_mb=2560 -max_len=262144 \
      -artifact_prefix="$artifacts" -print_final_stats=1 -close_fd_mask=1 >"$log" 2>&1 || status=$?
    execs=$((execs + $(grep -oP 'stat::number_of_executed_units:\s*\K\d+' "$log" || echo 0)))
    for artifact in "$artifacts"*; do
      [[ -f "$artifact" ]] || continue
      mkdir -p "$saved"
      name=$(regression_name "$artifact" "$log")
      cp "$artifact" "$saved/$name"
      found=$((found + 1))
      echo "$target: saved $saved/$name (log $log)"
    done
    [[ $status -ne 0 ]] || break
  done
  elapsed=$((SECONDS - start))
  ((elapsed > 0)) || elapsed=1
  line="$target: ${elapsed}s, $execs executions, $((execs / elapsed)) exec/s, corpus $(ls "$corpus" | wc -l) files, $found saved"
  echo "$line" | tee -a "$summary"
done
