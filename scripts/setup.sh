#!/usr/bin/env bash
# Installs the Debian packages that the build needs and are missing.
#   scripts/setup.sh run    what building and running the programs needs
#   scripts/setup.sh test   that, and what the test stages need
# As root it installs them with apt-get; otherwise it prints the command.
set -euo pipefail

run_packages=(g++ cmake make pkg-config libzmq3-dev libsodium-dev nlohmann-json3-dev)
test_packages=(libgtest-dev libgmock-dev clang clang-tidy clang-format libclang-rt-14-dev valgrind)

case "${1:-run}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
