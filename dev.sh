#!/usr/bin/env bash
# One entry point for building, trying and testing the Tidewire console programs.
#   ./dev.sh demo    install what the programs need, build them, run twreader on the sample archive
#   ./dev.sh test    install what is missing, build (plain, sanitizer and Windows builds), run every
#                    test (the Windows programs under wine; TIDEWIRE_SKIP_WINE=1 leaves them out)
#   ./dev.sh windows build the Windows programs and a zip of them with the manuals as text
#   ./dev.sh bench   build optimised and run the benchmarks
#   ./dev.sh fuzz [archive|keys|twarc] [SECONDS [OPTIONS]]  run a fuzzer: the archive (default),
#                    the key decoder, or twarc's decode and build round trip (default 60 s;
#                    e.g. -jobs=8 -workers=8)
#   ./dev.sh install [PREFIX]  build and install the programs and man pages
#   ./dev.sh package  build the Debian package (.deb) and print its path last
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the programs need to build, and those the tests, benchmarks and fuzzer add.
program_packages=(cmake g++ make pkg-config libncurses-dev libasound2-dev)
packages=("${program_packages[@]}" libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev
          clang libclang-rt-14-dev strace)

# What the Windows build (mingw-w64) and its tests under wine add.
windows_packages=(g++-mingw-w64-x86-64 wine wine64 zip groff-base)

ensure_packages() { # ensure_packages [PACKAGE...]: the given ones, or all of them
  local missing=() wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${packages[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "dev.sh: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "dev.sh: these Debian packages are missing; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)

project_version() {
  sed -n 's/^project(tidewire VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

windows_build() {
  build build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@"
}

# The wine tests run wine in a private mount namespace (see tests/wine/run-wine).
wine_tests_can_run() {
  [ "${TIDEWIRE_SKIP_WINE:-0}" != 1 ] || return 1
  command -v wine >/dev/null || return 1
  if [ "$(id -u)" -eq 0 ]; then
    unshare --mount true 2>/dev/null
  else
    unshare --map-root-user --mount true 2>/dev/null
  fi
}

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

verb=${1:-}
case "$verb" in
  demo)
    # Only the programs: no test or benchmark is configured or built.
    ensure_packages "${program_packages[@]}"
    cmake -S . -B build-demo -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_BENCH=OFF >/dev/null
    cmake --build build-demo -j "$jobs" --target twreader twtxted twecho twarc
    exec build-demo/reader/twreader samples/arcm1
    ;;
  test)
    if [ "${TIDEWIRE_SKIP_WINE:-0}" = 1 ]; then ensure_packages; else ensure_packages "${packages[@]}" "${windows_packages[@]}"; fi
    wine_build=
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      windows_build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWIRE_WERROR=ON
      if wine_tests_can_run; then
        wine_build=$PWD/build-windows
      else
        echo "dev.sh: the Windows programs are built, but their tests under wine cannot run here (no wine, or no private mount namespace); skipped" >&2
      fi
    fi
    # The plain build also runs the Windows programs under wine.
    build build -DTIDEWIRE_WERROR=ON -DTIDEWIRE_WINDOWS_BUILD="$wine_build"
    ctest --test-dir build -j "$jobs" --output-on-failure
    # The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
    build build-asan -DTIDEWIRE_SANITIZE=ON -DTIDEWIRE_WERROR=ON -DTIDEWIRE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -j "$jobs" --output-on-failure
    ;;
  windows)
    ensure_packages cmake make "${windows_packages[@]}"
    # Optimised, without -Werror: GCC 12 warns falsely (-Wrestrict) about string joins at -O3.
    windows_build -DCMAKE_BUILD_TYPE=Release -DTIDEWIRE_WERROR=OFF
    version=$(project_version)
    stage=build-windows/tidewire-$version-windows-x64
    rm -rf "$stage" "$stage.zip"
    mkdir -p "$stage"
    cp build-windows/reader/twreader.exe build-windows/editor/twtxted.exe \
       build-windows/echo/twecho.exe build-windows/tools/twarc.exe "$stage/"
    x86_64-w64-mingw32-strip "$stage"/*.exe
    # UTF-8 text files with the line ends Windows editors expect.
    for page in man/*.1; do
      name=$(basename "$page" .1)
      groff -man -Tutf8 -rHY=0 -P-cbou "$page" | sed 's/$/\r/' > "$stage/$name.txt"
    done
    sed 's/$/\r/' packaging/windows-readme.txt > "$stage/README.txt"
    folder=${stage##*/}
    (cd build-windows && zip -q -r "$folder.zip" "$folder")
    echo "dev.sh: $stage.zip"
    ;;
  bench)
    ensure_packages
    build build-release -DCMAKE_BUILD_TYPE=Release -DTIDEWIRE_TESTS=OFF
    status=0
    for b in build-release/bench/*/bench_*; do
      if [ -f "$b" ] && [ -x "$b" ]; then "$b" || status=1; fi
    done
    exit "$status"
    ;;
  fuzz)
    ensure_packages
    target=archive
    case "${2:-}" in archive|keys|twarc) target=$2; shift ;; esac
    secs=${2:-60}
    build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTIDEWIRE_FUZZ=ON -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_BENCH=OFF
    # Run inside fuzz-out: crashing inputs and the logs of parallel jobs land there. A run that
    # takes over ten seconds counts as a hang.
    if [ "$target" = keys ]; then
      mkdir -p fuzz-out/keys/corpus
      cd fuzz-out/keys
      ../../build-fuzz/console/fuzz_keys -max_total_time="$secs" -timeout=10 -max_len=4096 \
        -artifact_prefix=./ "${@:3}" corpus ../../tests/console/fuzz-keys
    elif [ "$target" = twarc ]; then
      mkdir -p fuzz-out/twarc/corpus
      cd fuzz-out/twarc
      ../../build-fuzz/tools/fuzz_twarc -max_total_time="$secs" -timeout=10 -max_len=8192 \
        -artifact_prefix=./ "${@:3}" corpus ../../tests/tools/fuzz-regressions
    else
      mkdir -p fuzz-out/corpus
      cd fuzz-out
      ../build-fuzz/reader/fuzz_archive -max_total_time="$secs" -timeout=10 -max_len=8192 \
        -artifact_prefix=./ "${@:3}" corpus ../tests/reader/fuzz-regressions
    fi
    ;;
  install)
    ensure_packages "${program_packages[@]}"
    build build-release -DCMAKE_BUILD_TYPE=Release -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX="${2:-/usr/local}"
    cmake --install build-release
    ;;
  package)
    # dpkg-shlibdeps (dpkg-dev) computes the package's dependencies.
    ensure_packages "${program_packages[@]}" dpkg-dev
    build build-package -DCMAKE_BUILD_TYPE=Release -DTIDEWIRE_TESTS=OFF -DTIDEWIRE_BENCH=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr
    rm -f build-package/package/*.deb
    (cd build-package && cpack -G DEB >/dev/null)
    ls "$PWD"/build-package/package/*.deb
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
