#!/bin/sh
# Runs every fuzz target at once for a long time (30 minutes each unless
# told), at the lowest priority so the machine stays usable, then prints each
# target's executions, coverage and crashes, and "N passed, N failed" (a
# target passes when it found no crash). With --merge, the grown corpus is
# merged into a fresh copy of the kept seeds, so tests/fuzz/seeds/<target>
# gains only inputs that add coverage. Needs build-fuzz/ (sh scripts/fuzz 0).
#   sh tests/campaigns/fuzz.sh [seconds] [--merge]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-1800}
merge=${2:-}
out=build-fuzz/campaign
mkdir -p "$out"
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus" "$out/$name-crashes"
  [ -d "tests/fuzz/seeds/$name" ] && cp -n tests/fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  dict=$(sh tests/fuzz/dict_of "$name")
  nice -n 19 ./build-fuzz/tests/fuzz/"$name" ${dict:+-dict="$dict"} -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$out/$name-crashes/" "$corpus" >"$out/$name.log" 2>&1 &
done
wait
passed=0 failed=0
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  log=$out/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -n 1)
  cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$done_line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  # libFuzzer also keeps the slowest inputs ("slow-unit-"); only these are faults.
  crashes=$(ls "$out/$name-crashes" | grep -cE '^(crash|leak|timeout|oom)-' || true)
  echo "$name: ${runs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, $crashes crashes"
  if [ "$crashes" = 0 ] && [ -n "$runs" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  if [ "$merge" = --merge ]; then
    fresh=$out/$name-merged
    seeds=tests/fuzz/seeds/$name
    mkdir -p "$seeds"
    # The kept seeds stay as they are; a grown input joins them only when it
    # adds coverage over them.
    rm -rf "$fresh" && cp -r "$seeds" "$fresh"
    # The set cover keeps the fewest inputs that reach every edge (hit counts
    # left out, or the folders would hold thousands).
    nice -n 19 ./build-fuzz/tests/fuzz/"$name" -set_cover_merge=1 -use_counters=0 "$fresh" build-fuzz/corpus/"$name" \
      >"$out/$name-merge.log" 2>&1
    rm -rf "$seeds" && cp -r "$fresh" "$seeds"
    echo "$name: $(ls "$seeds" | wc -l) seeds kept"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
