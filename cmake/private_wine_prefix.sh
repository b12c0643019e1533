#!/usr/bin/env bash
# Runs one Windows test program under Wine in a throw-away prefix with a wineserver of its own,
# so that no other test reaches its service manager, registry or pipe names. The server and the
# prefix are removed afterwards, whatever the outcome. The program is ended after <seconds>, so
# that the clean-up runs before ctest's own time-out, which would kill this script with it.
#
#   private_wine_prefix.sh <seconds> <wine64> <program.exe> [arguments...]
set -uo pipefail
limit=$1
wine=$2
shift 2
server=$(dirname "$wine")/wineserver
[[ -x $server ]] || server=wineserver

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tovi-wine-private.XXXXXX") || exit 1
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Waits until the server and every process of the prefix are gone.
  "$server" -k 2>/dev/null
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'exit 143' HUP INT TERM
# Not persistent: should this script itself be killed, the server ends with the last process.
# The first program of a new prefix sets it up, service manager included; "wineboot -i" on a new
# prefix would start a second service manager beside it, and clients would reach either one.
# Without address space randomisation: see the cross toolchain.
launch=("$wine")
command -v setarch >/dev/null && launch=(setarch -R "$wine")
if ! "${launch[@]}" wineboot >/dev/null 2>&1; then
  echo "the Wine prefix could not be set up" >&2
  exit 1
fi
timeout --kill-after=5 "$limit" "${launch[@]}" "$@"
status=$?
((status == 124)) && echo "ended after ${limit}s" >&2
exit $status
