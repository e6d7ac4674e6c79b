#!/usr/bin/env bash
# Builds and runs the whole test suite (installing what is missing): the ThreadSanitizer
# build of the concurrency tests, a bounded fuzzing run, then every test under
# AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero when anything failed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_container_overflow=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
failed=()

"$root/scripts/setup.sh" tsan || failed+=("tsan build")
"$root/scripts/setup.sh" fuzz || failed+=("fuzz build")
"$root/scripts/setup.sh" asan || failed+=("asan build")

if [[ ! " ${failed[*]-} " =~ "tsan build" ]]; then
  echo "== Concurrency tests under ThreadSanitizer"
  ctest --test-dir "$root/build/tsan" --output-on-failure -j2 || failed+=("tsan tests")
fi
if [[ ! " ${failed[*]-} " =~ "fuzz build" ]]; then
  echo "== Fuzzing (bounded)"
  "$root/scripts/fuzz.sh" "$root/build/fuzz" || failed+=("fuzzing")
fi
status=0
if [[ ! " ${failed[*]-} " =~ "asan build" ]]; then
  echo "== All tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  ctest --test-dir "$root/build/asan" --output-on-failure -j2 || status=1
fi
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  status=1
fi
exit $status
