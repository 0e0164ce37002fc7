#!/usr/bin/env bash
# Runs the fuzz targets of a built fuzz tree side by side for a bounded time each, every one on
# a scratch copy of its checked-in corpus, and fails if any of them fails (a crash, a leak, a
# timeout, a sanitizer report, running out of memory).
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]      (default: every target built in BUILD_DIR/fuzz)
#
# Scratch space: BUILD_DIR/fuzz-run/<target>/ holds the corpus copy, the log and any crash
# artifact; it is made afresh on every run. Extra libFuzzer flags may be given in FUZZ_FLAGS.
set -uo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for program in "$build"/fuzz/*_fuzz; do
    [[ -x $program ]] && targets+=("$(basename "$program")")
  done
  if [[ ${#targets[@]} -eq 0 ]]; then
    echo "fuzz: no target is built in $build/fuzz" >&2
    exit 2
  fi
fi
source_dir=$(cd "$(dirname "$0")" && pwd)
run_dir=$build/fuzz-run

# Leaks end the run (libFuzzer checks after every input and at exit); every sanitizer report
# is fatal (the build also has -fno-sanitize-recover=all).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Everything is checked and copied before the first target starts.
for target in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/$target ]]; then
    echo "fuzz: $build/fuzz/$target is not built" >&2
    exit 2
  fi
  dir=$run_dir/$target
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  if ! cp -R "$source_dir/corpus/$target/." "$dir/corpus/"; then
    echo "fuzz: no corpus for $target in $source_dir/corpus" >&2
    exit 2
  fi
done

declare -A pids
for target in "${targets[@]}"; do
  dir=$run_dir/$target
  # A timeout of 25 s per input; -rss_limit_mb bounds the memory; -max_len lets the corpus'
  # largest inputs through and mutations a little beyond.
  # shellcheck disable=SC2086
  "$build/fuzz/$target" "$dir/corpus" \
    -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -detect_leaks=1 \
    -timeout=25 -max_len=8192 -artifact_prefix="$dir/" ${FUZZ_FLAGS:-} \
    >"$dir/log" 2>&1 &
  pids[$target]=$!
done

status=0
for target in "${targets[@]}"; do
  wait "${pids[$target]}"
  rc=$?
  dir=$run_dir/$target
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if [[ $rc -eq 0 ]] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$dir/log"; then
    echo "fuzz: $target passed: ${runs:-?} executions in ${seconds} s (log: $dir/log)"
  else
    status=1
    echo "fuzz: $target FAILED with status $rc (log: $dir/log); the end of its log:"
    tail -n 60 "$dir/log" | sed "s/^/  $target| /"
    for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [[ -e $artifact ]] && echo "fuzz: $target reproducer: $artifact (run: $build/fuzz/$target $artifact)"
    done
  fi
done
exit $status
