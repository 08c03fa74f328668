#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>/, executables named *_fuzz) with
# clang-19 and runs each for a bounded time.
#   FUZZ_TIME   seconds per target (default 60)
#   FUZZ_JOBS   build parallelism (default: number of cores)
#   BUILD_FUZZ  build folder (default build-fuzz)
# Extra arguments are passed to every fuzzer run.
set -euo pipefail
cd "$(dirname "$0")/.."
time_per=${FUZZ_TIME:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${BUILD_FUZZ:-build-fuzz}

if ! command -v clang++-19 >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "fuzz: installing clang-19 libclang-rt-19-dev"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi

# Everything is built with coverage and sanitizers, so the fuzzers see into
# the libraries, not just their own files.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" \
  -DZV_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_SANITIZE=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null

targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_fuzz\)$/\1/p' | sort)
if [ -z "$targets" ]; then
  echo "fuzz: no targets"
  exit 0
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

# UndefinedBehaviorSanitizer only reports and goes on unless told to stop,
# which the fuzzer would not count as a finding.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

status=0
for t in $targets; do
  bin="$build/fuzz/$t"
  corpus="$build/fuzz/corpus/$t"
  mkdir -p "$corpus" "$build/fuzz/artifacts/$t"
  # Checked-in seeds live in fuzz/<name>/corpus/<target>/.
  seeds=()
  for d in fuzz/*/corpus/"$t"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  echo "== $t (${time_per}s)"
  if ! "$bin" -max_total_time="$time_per" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/artifacts/$t/" "$@" "$corpus" ${seeds[@]+"${seeds[@]}"}; then
    echo "fuzz: $t found a problem; see $build/fuzz/artifacts/$t/"
    status=1
  fi
done
exit $status
