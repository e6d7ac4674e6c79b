#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and
# builds one flavour of the tree into build/<flavour>.
#
#   scripts/setup.sh release   optimised programs (nexconvert, nexinfo, the sample generator)
#   scripts/setup.sh asan      everything with AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/setup.sh tsan      the concurrency tests with ThreadSanitizer
#   scripts/setup.sh fuzz      the libFuzzer targets (clang)
#   scripts/setup.sh bench     the Google Benchmark programs
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flavour=${1:-release}

packages=(cmake ninja-build ccache g++ clang libclang-rt-14-dev zlib1g-dev
          libopenvdb-dev libboost-iostreams-dev libtbb-dev libblosc-dev
          libgtest-dev libbenchmark-dev python3 python3-openvdb libopenvdb-tools
          libhdf5-dev pybind11-dev python3-dev python3-numpy python3-pytest libpng-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The cluster test of the asan flavour runs a private Slurm cluster. Without these packages
# that one test is skipped (and says so), so failing to install them stops nothing.
if [ "$flavour" = asan ]; then
  optional=(slurm-wlm munge)
  missing=()
  for p in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing missing packages for the cluster test: ${missing[*]}"
    { $sudo apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
      echo "Could not install ${missing[*]}: the Slurm cluster test will be skipped." >&2
  fi
fi

build="$root/build/$flavour"
common=(-G Ninja -S "$root" -B "$build" -Wno-dev)
# Rebuilds of the same sources (other flavours, other checkouts) come from the compiler cache.
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The flavours the test command builds fail on any warning and keep their assertions.
checked=(-DNEX_WARNINGS_AS_ERRORS=ON -DNEX_ASSERTIONS=ON)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DNEX_BUILD_TESTS=OFF) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEX_SANITIZE=address "${checked[@]}") ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEX_SANITIZE=thread -DNEX_WITH_VDB=OFF -DNEX_BUILD_PROGRAMS=OFF
                 "${checked[@]}") ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DNEX_SANITIZE=address -DNEX_BUILD_TESTS=OFF -DNEX_BUILD_PROGRAMS=OFF -DNEX_BUILD_FUZZ=ON
                 "${checked[@]}") ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DNEX_BUILD_TESTS=OFF -DNEX_BUILD_BENCH=ON) ;;
  *) echo "unknown flavour '$flavour' (release, asan, tsan, fuzz, bench)" >&2; exit 2 ;;
esac
# A build folder is configured afresh when it is new or was configured with other options
# (an option left out would otherwise keep its old value in the cache).
stamp="$build/.nex-configure-options"
options=$(printf '%s\n' "${common[@]}" "${args[@]}")
if [ ! -f "$build/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$options" ]; then
  rm -rf "$build/CMakeCache.txt" "$build"/CMakeFiles/[0-9]*
  cmake "${common[@]}" "${args[@]}" >/dev/null
  printf '%s' "$options" >"$stamp"
fi
cmake --build "$build"
