#!/usr/bin/env bash
# Installs the Debian packages that are missing for what is asked; each purpose has one list:
#   setup.sh build    building the program, the module, the bundle, the manual and the Debian
#                     package (make, make demo, make install, make deb, make install-lv2)
#   setup.sh test     the tests, the format check, the fuzz targets and the hosts the docs'
#                     examples run in (make test, make fuzz; with build and bench)
#   setup.sh bench    the benchmarks and their material (make bench; with build)
#   setup.sh          all of them
# As root it installs them with apt-get, non-interactively (CI has no terminal). As another
# user it installs nothing: it prints the one apt-get line to run as root, and fails.
set -euo pipefail

# The compiler, CMake, the libraries' development files and the LV2 headers; for the Debian
# package, dpkg-shlibdeps (dpkg-dev) and file, which CPack uses to find the binaries.
build=(g++ cmake make pkg-config binutils libsndfile1-dev libtag1-dev libogg-dev libcli11-dev
       libfftw3-dev lv2-dev dpkg-dev file)
# Resampling (libsoxr) and camera and phone files (FFmpeg's libraries).
build+=(libsoxr-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev)

# GoogleTest (and its source for the i386 build with g++-multilib), the format check, the fuzz
# build (clang, its runtime, the JSON and XML parsers its checks use), sox and flac as peers,
# the recordings the lag meter is tested on, the LV2 tools and the hosts the LV2 bundle and
# the docs' examples run in, lintian and the manual's renderer.
test=(g++-multilib libgtest-dev googletest libgmock-dev clang-format git clang libclang-rt-14-dev
      nlohmann-json3-dev libexpat1-dev sox flac procps
      alsa-utils sound-theme-freedesktop hydrogen-data
      sordi lilv-utils liblilv-dev jalv jackd2 libjack-jackd2-dev
      lintian man-db groff-base)
# The system calls that make an output durable, seen by the tests.
test+=(strace)
# The hosts the LV2 examples in docs/lv2.md are tested in.
test+=(pipewire pipewire-bin ecasound)
# ffmpeg makes the align tests' camera files; librsvg2-bin renders the plots in a test.
test+=(ffmpeg librsvg2-bin)

# Google Benchmark, the peers and floors the program is timed against, peak memory (time),
# the recordings align's accuracy is measured on.
bench=(libbenchmark-dev sox flac time alsa-utils sound-theme-freedesktop hydrogen-data)
# bench/align_apply_bench.sh: --apply against sox, camera files against ffmpeg.
bench+=(ffmpeg)
# bench/host_vs_sox.sh FLUSH=0: the programs' own work, with fsync made a no-op.
bench+=(eatmydata)
# bench/lv2_bench.cpp: the other delay plug-ins of Debian, timed beside the bundle.
bench+=(x42-plugins lsp-plugins-lv2)
# bench/align_bench.sh's second test set: synthetic speech (other voices than alsa-utils').
bench+=(espeak-ng)

(($#)) || set -- build test bench
packages=()
for list in "$@"; do
  case $list in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") ;;
    bench) packages+=("${build[@]}" "${bench[@]}") ;;
    *) echo "setup: unknown list '$list' (build, test, bench)" >&2; exit 2 ;;
  esac
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing Debian packages ($*); as root, run:" >&2
  echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
