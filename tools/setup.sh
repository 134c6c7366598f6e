#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo, the benchmarks, the Debian package
# and the fuzz target use, when any is missing. Non-interactive: CI has no terminal.
set -euo pipefail
packages=(g++ g++-multilib cmake make pkg-config libgtest-dev googletest libgmock-dev
          libbenchmark-dev libsndfile1-dev libcli11-dev sox clang libclang-rt-14-dev binutils file
          time clang-format libfftw3-dev lv2-dev sordi lilv-utils liblilv-dev jalv jackd2 libjack-jackd2-dev
          procps alsa-utils sound-theme-freedesktop hydrogen-data dpkg-dev lintian
          man-db git libtag1-dev flac groff-base nlohmann-json3-dev libexpat1-dev)
# The system calls that make an output durable, seen by the tests.
packages+=(strace)
# The hosts the LV2 examples in docs/lv2.md are tested in.
packages+=(pipewire pipewire-bin ecasound)
# bench/host_vs_sox.sh FLUSH=0: the programs' own work, with fsync made a no-op.
packages+=(eatmydata)
# bench/align_bench.sh's second test set: synthetic speech (other voices than alsa-utils').
packages+=(espeak-ng)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
