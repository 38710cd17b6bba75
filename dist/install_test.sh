#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks the tree: every file where it belongs
# and nothing else (for each package when there are two), the programs start from there, every
# option of --help has its entry in the program's man page, the man pages and the changelog are
# compressed the Debian way and carry this version, and the desktop entry and the AppStream
# metainfo pass desktop-file-validate and appstreamcli.
# Usage: install_test.sh BUILD_DIR VERSION APP_ID SPLIT SERVICE PROGRAM...
#   SPLIT 1: two packages (components window and headless); SERVICE 1: the systemd user unit
#   and the system unit template are installed; PROGRAM: the programs built (tonebridge,
#   tonebridge-winkeyer-sim, tonebridge-headless).
# Exits 0 on success, 1 on failure, 77 (skipped) when a validator is missing outside CI.
set -u

if [ $# -lt 5 ]; then
  echo "Usage: $0 BUILD_DIR VERSION APP_ID SPLIT SERVICE PROGRAM..." >&2
  exit 2
fi
build=$1 version=$2 id=$3 split=$4 service=$5
shift 5
programs=" $* "

for tool in desktop-file-validate appstreamcli man file; do
  if ! command -v "$tool" >/dev/null; then
    if [ -z "${CI:-}" ]; then
      echo "SKIP: $tool is needed (scripts/install-deps.sh installs it)"
      exit 77
    fi
    echo "FAIL: $tool is missing"
    exit 1
  fi
done

# The tree as configured: the packages' build has the prefix /usr, a developer's /usr/local.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
p=${prefix#/}

work=$(mktemp -d "${TMPDIR:-/tmp}/tonebridge-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
Fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
Has() { [[ $programs == *" $1 "* ]]; }

# What each package holds, by program.
WindowFiles() {
  if Has tonebridge; then
    echo "$p/bin/tonebridge"
    echo "$p/share/applications/$id.desktop"
    echo "$p/share/metainfo/$id.metainfo.xml"
    for size in 16 32 48 64 128 256; do
      echo "$p/share/icons/hicolor/${size}x$size/apps/$id.png"
    done
    echo "$p/share/icons/hicolor/scalable/apps/$id.svg"
    echo "$p/share/man/man1/tonebridge.1.gz"
  fi
  if Has tonebridge-winkeyer-sim; then
    echo "$p/bin/tonebridge-winkeyer-sim"
    echo "$p/share/man/man1/tonebridge-winkeyer-sim.1.gz"
  fi
  # The package that holds the README: tonebridge, or tonebridge-headless in a build without
  # the window.
  local main=tonebridge
  Has tonebridge || main=tonebridge-headless
  printf "$p/share/doc/$main/%s\\n" README.md COPYING copyright changelog.gz
  [ "$split" = 1 ] || echo "$p/share/doc/$main/keyer-example.cfg"
}
HeadlessFiles() {
  Has tonebridge-headless || return 0
  echo "$p/bin/tonebridge-headless"
  echo "$p/share/man/man1/tonebridge-headless.1.gz"
  [ "$service" = 1 ] && printf "$p/lib/systemd/%s\\n" user/tonebridge.service system/tonebridge@.service
  [ "$split" = 1 ] && printf "$p/share/doc/tonebridge-headless/%s\\n" copyright changelog.gz \
    keyer-example.cfg
}

# Installs COMPONENT (all when empty) into $work/NAME and compares its files with EXPECTED.
InstallAndCompare() {
  local component=$1 name=$2 expected=$3
  local dest="$work/$name"
  if ! DESTDIR="$dest" cmake --install "$build" ${component:+--component "$component"} \
    >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"
    Fail "cmake --install ${component:-(all)} failed"
    return
  fi
  (cd "$dest" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$work/$name.found"
  sort <<<"$expected" >"$work/$name.expected"
  if ! diff -u "$work/$name.expected" "$work/$name.found"; then
    Fail "the installed files of ${component:-the whole build} differ from the list above (- missing, + unexpected)"
  fi
}

all_files="$(WindowFiles; HeadlessFiles)"
InstallAndCompare "" all "$all_files"
if [ "$split" = 1 ]; then
  InstallAndCompare window window "$(WindowFiles)"
  InstallAndCompare headless headless "$(HeadlessFiles)"
fi
root="$work/all"

# The programs start from the installed tree, without a display.
for program in tonebridge tonebridge-headless; do
  Has "$program" || continue
  first=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root$prefix/bin/$program" --version | head -n 1)
  [ "$first" = "$program $version" ] || Fail "$program --version printed '$first'"
done
if Has tonebridge-winkeyer-sim; then
  # The installed simulator is the simulator of the build tree under another name.
  if ! "$root$prefix/bin/tonebridge-winkeyer-sim" --help >"$work/sim-installed.txt"; then
    Fail "tonebridge-winkeyer-sim --help failed"
  fi
  "$build/tools/winkeyer-sim" --help >"$work/sim-built.txt"
  sed -i 's/tonebridge-winkeyer-sim/winkeyer-sim/g' "$work/sim-installed.txt"
  diff -u "$work/sim-built.txt" "$work/sim-installed.txt" ||
    Fail "tonebridge-winkeyer-sim is not the simulator of the build tree"
fi

# A file compressed with `gzip -9n`: intact, no name and no time stamp in the header, and the
# header's mark of the best compression.
CheckGzip() {
  local file=$1
  gzip -t "$file" 2>/dev/null || {
    Fail "$file is not gzip data"
    return
  }
  local -a header
  read -r -a header <<<"$(od -An -tu1 -N9 "$file")"
  ((header[3] & 8)) && Fail "$file holds a file name (gzip without -n)"
  [ "${header[4]}${header[5]}${header[6]}${header[7]}" = 0000 ] ||
    Fail "$file holds a time stamp (gzip without -n)"
  [ "${header[8]}" = 2 ] || Fail "$file is not compressed with gzip -9"
}
man_pages=()
for program in tonebridge tonebridge-winkeyer-sim tonebridge-headless; do
  Has "$program" && man_pages+=("$program")
done
for page in "${man_pages[@]}"; do
  file="$root$prefix/share/man/man1/$page.1.gz"
  [ -f "$file" ] || continue
  CheckGzip "$file"
  # What lintian runs: man reports every groff warning of the page.
  warnings=$(zcat "$file" | LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z - 2>&1 >/dev/null)
  [ -z "$warnings" ] || Fail "$page.1: $warnings"
  zcat "$file" | grep -q "^\.TH .* \"Tonebridge $version\"" || Fail "$page.1 does not carry version $version"
  found=$(man -M "$root$prefix/share/man" -w "$page" 2>/dev/null)
  [ "$found" = "$root$prefix/share/man/man1/$page.1.gz" ] || Fail "man -w $page found '$found'"
  # Every option that the program lists in its --help has its place in the page.
  text=$(zcat "$file" | LC_ALL=C MANWIDTH=200 man -E ascii -l - 2>/dev/null)
  options=$("$root$prefix/bin/$page" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | tr -d ' ,' | sort -u)
  [ -n "$options" ] || Fail "$page --help lists no options"
  for option in $options; do
    # An entry of its own: the option starts a line (after its short form, as in "-h, --help").
    grep -qE -- "^ +(-[[:alpha:]], +)?$option([^[:alnum:]-]|$)" <<<"$text" ||
      Fail "$page.1 does not describe $option"
  done
done
for changelog in "$root$prefix"/share/doc/*/changelog.gz; do
  CheckGzip "$changelog"
  head=$(zcat "$changelog" | head -n 1)
  [[ $head == "tonebridge ($version) "* ]] || Fail "$changelog: the newest entry is '$head', not $version"
done
for copyright in "$root$prefix"/share/doc/*/copyright; do
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    Fail "$copyright is not in the machine-readable format"
done

if Has tonebridge; then
  desktop="$root$prefix/share/applications/$id.desktop"
  metainfo="$root$prefix/share/metainfo/$id.metainfo.xml"
  desktop-file-validate "$desktop" || Fail "desktop-file-validate $id.desktop"
  appstreamcli validate --no-net "$metainfo" || Fail "appstreamcli validate $id.metainfo.xml"
  # The entry starts the installed program with the installed icon.
  grep -qx 'Exec=tonebridge' "$desktop" || Fail "$id.desktop does not run tonebridge"
  grep -qx "Icon=$id" "$desktop" || Fail "$id.desktop does not name the icon $id"
  grep -qx 'Categories=.*HamRadio;.*' "$desktop" || Fail "$id.desktop is not in HamRadio"
  grep -q "<id>$id</id>" "$metainfo" || Fail "$id.metainfo.xml has another id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    Fail "$id.metainfo.xml does not launch $id.desktop"
  newest=$(grep -m1 -oE '<release version="[^"]+"' "$metainfo")
  [ "$newest" = "<release version=\"$version\"" ] || Fail "$id.metainfo.xml: newest release is $newest"
  for size in 16 32 48 64 128 256; do
    icon="$root$prefix/share/icons/hicolor/${size}x$size/apps/$id.png"
    file -b "$icon" | grep -q "^PNG image data, $size x $size," || Fail "$icon is not a $size px PNG"
  done
fi

if [ "$service" = 1 ]; then
  for unit in user/tonebridge.service system/tonebridge@.service; do
    exec_start=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$root$prefix/lib/systemd/$unit")
    [ "$exec_start" = "$prefix/bin/tonebridge-headless" ] ||
      Fail "$unit starts '$exec_start', not the installed tonebridge-headless"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed tree of Tonebridge $version: all checks passed"
