#!/usr/bin/env bash
# The round trip of the Debian packages on this machine, as a user makes it: lintian passes
# them, `apt install ./tonebridge_...deb` installs them with what they depend on, the programs
# and the man page are found from the installed system, and `apt remove --purge` leaves none of
# their files behind. Installs system-wide (sudo when not root): CI runs it on a throwaway
# machine; `make test` never does.
# Usage: package_test.sh BUILD_DIR   (the build directory where `make package` made them)
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "Usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)
[ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")

Fail() {
  echo "FAIL: $*" >&2
  exit 1
}

window_deb="$build/tonebridge_${version}_$arch.deb"
headless_deb="$build/tonebridge-headless_${version}_$arch.deb"
[ -f "$window_deb" ] || Fail "$window_deb is missing (make package)"
debs=("$window_deb")
packages=(tonebridge)
[ -f "$headless_deb" ] && debs+=("$headless_deb") && packages+=(tonebridge-headless)

# A developer's own installed copy is not this test's to remove.
for package in "${packages[@]}"; do
  if [ -z "${CI:-}" ] && dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null |
    grep -qx installed; then
    Fail "$package is installed on this machine; remove it first (the test would purge it)"
  fi
done

echo "== lintian ${debs[*]##*/}"
lintian --fail-on error --display-info "${debs[@]}" || Fail "lintian found errors"

echo "== control fields"
Field() { dpkg-deb -f "$1" "$2"; }
for deb in "${debs[@]}"; do
  [ "$(Field "$deb" Section)" = hamradio ] || Fail "${deb##*/}: Section is not hamradio"
  [ "$(Field "$deb" Version)" = "$version" ] || Fail "${deb##*/}: Version is not $version"
  Field "$deb" Suggests | grep -qw cwdaemon || Fail "${deb##*/}: cwdaemon is not suggested"
  Field "$deb" Suggests | grep -qw tlf || Fail "${deb##*/}: tlf is not suggested"
  Field "$deb" Depends | grep -q 'libc6' || Fail "${deb##*/}: no library dependencies (shlibdeps)"
done
Field "$window_deb" Depends | grep -q 'libqt6widgets6' || Fail "tonebridge does not depend on Qt"
if [ ${#debs[@]} -eq 2 ]; then
  Field "$window_deb" Depends | grep -qF "tonebridge-headless (= $version)" ||
    Fail "tonebridge does not depend on tonebridge-headless (= $version)"
  # A station box without a desktop installs no window toolkit.
  if Field "$headless_deb" Depends | grep -iE 'qt|libx|libgl|wayland'; then
    Fail "tonebridge-headless depends on a window toolkit"
  fi
fi

echo "== apt install ${debs[*]##*/}"
# apt takes a local package only by a path with a slash in it.
local_debs=()
for deb in "${debs[@]}"; do local_debs+=("$(realpath "$deb")"); done
"${apt[@]}" install "${local_debs[@]}"

echo "== the installed system"
[ "$(command -v tonebridge)" = /usr/bin/tonebridge ] || Fail "tonebridge is not /usr/bin/tonebridge"
tonebridge --version
[ "$(tonebridge --version | head -n 1)" = "tonebridge $version" ] || Fail "tonebridge --version"
[ "$(man -w tonebridge)" = /usr/share/man/man1/tonebridge.1.gz ] || Fail "man -w tonebridge"
man -w tonebridge
tonebridge-winkeyer-sim --help >/dev/null || Fail "tonebridge-winkeyer-sim --help"
[ -n "$(man -w tonebridge-winkeyer-sim)" ] || Fail "man -w tonebridge-winkeyer-sim"
if [ ${#debs[@]} -eq 2 ]; then
  [ "$(tonebridge-headless --version | head -n 1)" = "tonebridge-headless $version" ] ||
    Fail "tonebridge-headless --version"
  [ -n "$(man -w tonebridge-headless)" ] || Fail "man -w tonebridge-headless"
fi
files=$(dpkg-query -L "${packages[@]}" | sort -u)

# The units' sandboxing, as systemd rates it (0 is the best, 10 none at all): the system
# template at most 2.5, the user unit, rated as the user manager runs it, at most 5.0.
# Exposure UNIT GOAL [OPTION]: fails when the overall exposure of UNIT is above GOAL.
Exposure() {
  local unit=$1 goal=$2
  shift 2
  local level
  level=$(systemd-analyze "$@" security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$level" ] || Fail "systemd-analyze gave no exposure level for $unit"
  echo "exposure of ${unit##*/}${*:+ ($*)}: $level (goal: at most $goal)"
  awk -v level="$level" -v goal="$goal" 'BEGIN { exit !(level <= goal) }' ||
    Fail "${unit##*/} is exposed at $level, more than $goal"
}
if [ ${#debs[@]} -eq 2 ]; then
  echo "== the systemd units"
  for unit in /usr/lib/systemd/user/tonebridge.service /usr/lib/systemd/system/tonebridge@.service; do
    grep -qxF "$unit" <<<"$files" || Fail "$unit is not in the package"
  done
  Exposure /usr/lib/systemd/system/tonebridge@.service 2.5
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-runtime.XXXXXX")
  XDG_RUNTIME_DIR=$runtime Exposure /usr/lib/systemd/user/tonebridge.service 5.0 --user
  rm -rf "$runtime"
fi

echo "== apt remove --purge ${packages[*]}"
"${apt[@]}" remove --purge "${packages[@]}"
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || Fail "$package is still $status"
done
left=0
while read -r path; do
  # Directories such as /usr/bin stay for the other packages.
  if [ -e "$path" ] && [ ! -d "$path" ]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <<<"$files"
[ "$left" -eq 0 ] || Fail "files of the packages are left after the purge"
hash -r  # forget where the shell found the programs before
if command -v tonebridge; then Fail "tonebridge is still on the PATH"; fi
echo "package round trip of Tonebridge $version: all checks passed"
