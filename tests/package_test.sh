#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh made: lintian reports no
# errors (its warnings are listed), each package holds what it should, and
# the programs unpacked with dpkg-deb -x run, the client talking to the
# development server from the other package on a port of their own.
#   tests/package_test.sh PACKAGE_DIR
set -uo pipefail
dir=$1
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/until_test_ends.sh
. "$(dirname "${BASH_SOURCE[0]}")/until_test_ends.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

client_deb=$(ls "$dir"/corvane-client_*.deb 2>/dev/null)
server_deb=$(ls "$dir"/corvane-dev-server_*.deb 2>/dev/null)
[ -n "$client_deb" ] && [ -n "$server_deb" ] || { echo "FAIL: no packages in $dir"; exit 1; }
version=$(dpkg-deb -f "$client_deb" Version)

# lintian: errors fail; warnings and the rest are shown. As root it must be
# told that this is intended.
lintian_args=(--fail-on error --tag-display-limit 0 --display-info)
[ "$(id -u)" -eq 0 ] && lintian_args+=(--allow-root)
# lintian leaves its scratch databases in TMPDIR: it gets one of ours.
mkdir -p "$work/lintian-tmp"
if ! TMPDIR="$work/lintian-tmp" lintian "${lintian_args[@]}" "$client_deb" "$server_deb" >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
if [ -s "$work/lintian.log" ]; then
  echo "lintian says:"
  sed 's/^/  /' "$work/lintian.log"
else
  echo "lintian: nothing to report"
fi

# What each package holds.
expect_files() {
  local deb=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for file in "$@"; do
    grep -qx "\\./$file" <<<"$listing" || fail "$(basename "$deb") lacks /$file"
  done
}
expect_files "$client_deb" usr/bin/corvane-client usr/share/man/man1/corvane-client.1.gz \
  usr/share/bash-completion/completions/corvane-client usr/share/doc/corvane-client/copyright \
  usr/share/doc/corvane-client/changelog.gz
expect_files "$server_deb" usr/bin/corvane-dev-server usr/share/man/man1/corvane-dev-server.1.gz \
  usr/share/bash-completion/completions/corvane-dev-server \
  usr/share/doc/corvane-dev-server/copyright usr/share/doc/corvane-dev-server/changelog.gz
# Each read whole first: grep -q may end before its writer, and pipefail
# would take the writer's SIGPIPE for a miss.
grep -q libzmq5 <<<"$(dpkg-deb -f "$client_deb" Depends)" || fail "corvane-client does not depend on libzmq5"
grep -q libsodium <<<"$(dpkg-deb -f "$server_deb" Depends)" || fail "corvane-dev-server does not depend on libsodium"

# The unpacked programs: one version everywhere, and a one-shot list.
dpkg-deb -x "$client_deb" "$work/client"
dpkg-deb -x "$server_deb" "$work/server"
client="$work/client/usr/bin/corvane-client"
server="$work/server/usr/bin/corvane-dev-server"
[ "$("$client" --version)" = "corvane-client $version" ] || fail "client --version: $("$client" --version)"
[ "$("$server" --version)" = "corvane-dev-server $version" ] || fail "server --version: $("$server" --version)"
grep -q "corvane $version" <<<"$(zcat "$work/client/usr/share/man/man1/corvane-client.1.gz")" ||
  fail "the client's manual page is not for $version"

until_test_ends KILL "$server" --endpoint 'tcp://127.0.0.1:*' >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
endpoint=
for _ in $(seq 100); do
  endpoint=$(sed -n 's/^corvane-dev-server: listening on //p' "$work/server.out")
  [ -n "$endpoint" ] && break
  sleep 0.05
done
if [ -z "$endpoint" ]; then
  fail "the unpacked server did not start: $(cat "$work/server.log")"
else
  reply=$(env -u CORVANE_PASSWORD "$client" --server "$endpoint" --timeout 10 list)
  [ "$reply" = '{"status":"ok","message":"0 users","users":[]}' ] ||
    fail "the unpacked client got: $reply"
fi

[ $failures -eq 0 ] && echo "packages: all checks passed ($(basename "$client_deb"), $(basename "$server_deb"))"
exit $((failures > 0))
