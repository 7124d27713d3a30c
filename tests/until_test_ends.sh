# Sourced by the shell tests.
# until_test_ends SIG COMMAND...: runs COMMAND in place of this (background)
# shell, so that it is sent signal SIG when the test ends, even when the test
# is killed outright (CTest's SIGKILL at its time limit) and no trap runs.
until_test_ends() {
  local sig=$1
  shift
  command -v setpriv >/dev/null && exec setpriv --pdeathsig "$sig" -- "$@"
  exec "$@"
}
