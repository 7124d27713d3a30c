#!/usr/bin/env bash
# Installs the Debian packages that are missing for what is asked:
#   scripts/setup.sh run            building and running the programs
#   scripts/setup.sh STAGE...       those test stages (see scripts/test.sh),
#                                   or package: making the packages, or
#                                   bench: the benchmark (bench/run)
# As root it installs them with apt-get; otherwise it prints the command to
# run as root. Its messages go to standard error.
set -euo pipefail

declare -A needs=(
  [run]="g++ cmake make pkg-config libzmq3-dev libsodium-dev nlohmann-json3-dev"
  [unit]="libgtest-dev libgmock-dev scdoc groff-base valgrind iptables python3-zmq libczmq-dev libjeromq-java default-jdk-headless"
  [asan]="libgtest-dev libgmock-dev clang libclang-rt-14-dev iptables python3-zmq libczmq-dev libjeromq-java default-jdk-headless"
  [fuzz]="clang libclang-rt-14-dev"
  [memcheck]="valgrind"
  [bench]="valgrind strace python3-zmq"
  [lint]="libgtest-dev libgmock-dev clang-format clang-tidy"
  [package]="scdoc dpkg-dev file lintian xz-utils"
  [source]="scdoc dpkg-dev file lintian xz-utils libgtest-dev libgmock-dev groff-base clang libclang-rt-14-dev valgrind clang-format clang-tidy iptables python3-zmq libczmq-dev libjeromq-java default-jdk-headless"
)

[ $# -eq 0 ] && set -- run
wanted=()
for what in run "$@"; do
  if [ -z "${needs[$what]+set}" ]; then
    echo "usage: $0 [run | STAGE... | package | bench]; stages: unit asan fuzz memcheck lint package source" >&2
    exit 2
  fi
  read -ra packages <<<"${needs[$what]}"
  wanted+=("${packages[@]}")
done

missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  if command -v sudo >/dev/null 2>&1; then
    echo "Install them with:  sudo apt-get update && sudo $install_line" >&2
  else
    echo "Install them as root with:  apt-get update && $install_line" >&2
  fi
  exit 1
fi
# apt and dpkg say a great deal; it goes to a log, shown only when they fail.
mkdir -p build-logs
log=build-logs/setup.log
echo "Installing with apt-get (${#missing[@]} Debian packages; the log goes to $log): ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "apt-get failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
