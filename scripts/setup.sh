#!/usr/bin/env bash
# Installs the Debian packages that are missing for what is asked:
#   scripts/setup.sh run            building and running the programs
#   scripts/setup.sh STAGE...       those test stages (see scripts/test.sh),
#                                   or package: making the packages
# As root it installs them with apt-get; otherwise it prints the command to
# run as root. Its messages go to standard error.
set -euo pipefail

declare -A needs=(
  [run]="g++ cmake make pkg-config libzmq3-dev libsodium-dev nlohmann-json3-dev"
  [unit]="libgtest-dev libgmock-dev scdoc groff-base"
  [asan]="libgtest-dev libgmock-dev clang libclang-rt-14-dev"
  [fuzz]="clang libclang-rt-14-dev"
  [memcheck]="valgrind"
  [lint]="libgtest-dev libgmock-dev clang-format clang-tidy"
  [package]="scdoc dpkg-dev file lintian xz-utils"
  [source]="scdoc dpkg-dev file lintian xz-utils libgtest-dev libgmock-dev groff-base clang libclang-rt-14-dev valgrind clang-format clang-tidy"
)

[ $# -eq 0 ] && set -- run
wanted=()
for what in run "$@"; do
  if [ -z "${needs[$what]+set}" ]; then
    echo "usage: $0 [run | STAGE...]; stages: unit asan fuzz memcheck lint package source" >&2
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

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  if command -v sudo >/dev/null 2>&1; then
    echo "Install them with:  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  else
    echo "Install them as root with:  apt-get update && apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
