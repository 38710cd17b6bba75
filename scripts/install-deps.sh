#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tonebridge need, and only
# those that are missing. Works on a fresh Debian 12 or Ubuntu machine; uses sudo when not root.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  googletest libgtest-dev
  # the fuzz targets: clang, its fuzzer runtime (clang only recommends it), llvm-symbolizer
  clang libclang-rt-14-dev llvm-14
  # the window: Qt 6, and GLib, whose main loop it watches its descriptors on
  qt6-base-dev libgl-dev libglib2.0-dev
  cwdaemon
  xvfb xauth xdotool
  # packaging: dpkg-shlibdeps and dpkg-buildflags, the validators, man -w, file
  dpkg-dev lintian desktop-file-utils appstream man-db file
  # systemd-analyze, which rates the sandboxing of the units
  systemd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
