#!/usr/bin/env bash
# tests/app/install_check.sh <build-dir>: installs the build into a temporary prefix and checks
# what lands there: exactly the program, its helper, its desktop entry and its icon; the entry's keys (and
# desktop-file-validate's verdict when desktop-file-utils is installed); the icon as SVG; and the
# installed program's --version and --help without any display; the helper started by hand refuses;
# as root, scripts/install's root-owned install with the helper's capability, its refusal of a helper
# swapped after the build and of a folder that anyone can write.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "install_check: no project version in $build/CMakeCache.txt" >&2; exit 1; }

prefix=$(mktemp -d)
system=$(mktemp -d)
# The installed program's user folders, the check's own as every test's are.
user=$(mktemp -d)
trap 'rm -rf "$prefix" "$system" "$user"' EXIT
mkdir -p "$user/home/.config" "$user/home/.local/share" "$user/home/.cache"
mkdir -m 700 "$user/runtime"
failed=0
fail() { echo "install_check: $*" >&2; failed=1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

program=bin/quillbeam
helper=bin/quillbeam-netadmin
entry=share/applications/quillbeam.desktop
icon=share/icons/hicolor/scalable/apps/quillbeam.svg
expected=$(printf '%s\n' "$program" "$helper" "$entry" "$icon" | sort)
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the program, helper, entry and icon:
$installed"
[ -x "$prefix/$program" ] || fail "$program is not executable"
[ -x "$prefix/$helper" ] || fail "$helper is not executable"

# The entry: each key with the value it must have ('' for any value that is not empty).
key() { sed -n "s/^$1=//p" "$prefix/$entry" | head -1; }
while read -r name want; do
  got=$(key "$name")
  if [ -z "$got" ]; then
    fail "$entry has no $name"
  elif [ "$want" != "''" ] && [ "$got" != "$want" ]; then
    fail "$entry: $name=$got, wanted $want"
  fi
done <<'KEYS'
Type Application
Name ''
Comment ''
Exec quillbeam
Icon quillbeam
Categories Network;Utility;
KEYS
[ "$(head -1 "$prefix/$entry")" = "[Desktop Entry]" ] || fail "$entry does not start with [Desktop Entry]"
if command -v desktop-file-validate >/dev/null 2>&1; then
  # Errors and warnings are faults of the entry; hints are not (the two main categories
  # Network and Utility draw one).
  out=$(desktop-file-validate "$prefix/$entry" 2>&1) || fail "desktop-file-validate failed: $out"
  if grep -qE ': (error|warning): ' <<<"$out"; then
    fail "desktop-file-validate: $out"
  fi
else
  echo "install_check: desktop-file-validate is missing (package desktop-file-utils): entry not validated"
fi

if command -v python3 >/dev/null 2>&1; then
  python3 - "$prefix/$icon" <<'PY' || fail "$icon is not an SVG image"
import sys
import xml.etree.ElementTree as tree
root = tree.parse(sys.argv[1]).getroot()
sys.exit(0 if root.tag == "{http://www.w3.org/2000/svg}svg" and root.get("viewBox") else 1)
PY
else
  grep -q '<svg[^>]*xmlns="http://www.w3.org/2000/svg"' "$prefix/$icon" || fail "$icon is not an SVG image"
fi

# The installed program with no display at all: a window would make it fail or wait.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$user/home"
  XDG_CONFIG_HOME="$user/home/.config" XDG_DATA_HOME="$user/home/.local/share"
  XDG_CACHE_HOME="$user/home/.cache" XDG_RUNTIME_DIR="$user/runtime")
if out=$("${nodisplay[@]}" "$prefix/$program" --version </dev/null 2>&1); then
  [ "$out" = "quillbeam $version" ] || fail "--version printed '$out', wanted 'quillbeam $version'"
else
  fail "--version exited $?: $out"
fi
if out=$("${nodisplay[@]}" "$prefix/$program" --help </dev/null 2>&1); then
  grep -q '^Usage: quillbeam ' <<<"$out" || fail "--help printed no usage: $out"
else
  fail "--help exited $?: $out"
fi

# The helper takes requests only from the window, on its socket: by hand it says so and ends.
status=0
out=$(env -i "$prefix/$helper" </dev/null 2>&1) || status=$?
[ $status -eq 2 ] || fail "$helper by hand exited $status, wanted 2: $out"
grep -q 'only quillbeam starts this program' <<<"$out" || fail "$helper by hand printed '$out'"

# scripts/install, as root: every file root-owned with its mode, the capability on the installed
# helper only, nothing done a second time, and nothing put under a folder that others can write.
if [ "$(id -u)" -eq 0 ] && command -v setcap >/dev/null 2>&1; then
  install=$(cd "$(dirname "$0")/../.." && pwd)/scripts/install
  chmod 755 "$system"
  if out=$("$install" "$build" "$system/usr" 2>&1); then
    for file in "$program 755" "$helper 755" "$entry 644" "$icon 644"; do
      set -- $file
      got=$(stat -c '%U:%G %a' "$system/usr/$1" 2>&1)
      [ "$got" = "root:root $2" ] || fail "scripts/install: $1 is $got, wanted root:root $2"
      cmp -s "$prefix/$1" "$system/usr/$1" || fail "scripts/install: $1 is not the file the build installs"
    done
    cap=$(getcap "$system/usr/$helper" | sed 's/.* //')
    [ "$cap" = cap_net_admin=ep ] || fail "scripts/install: $helper has '$cap', wanted cap_net_admin=ep"
    [ -z "$(getcap "$system/usr/$program")" ] || fail "scripts/install: $program has a capability"
    out=$("$install" "$build" "$system/usr" 2>&1) || fail "scripts/install a second time failed: $out"
    grep -q 'holds this build' <<<"$out" || fail "scripts/install a second time did not see its install: $out"
  else
    fail "scripts/install failed: $out"
  fi
  # A helper swapped after the build's sums were taken, as code of the user's could do while sudo
  # asks for the password: here a bash in front of the real one swaps it as root's step starts.
  mkdir -m 755 "$system/swap" "$system/shim"
  cat >"$system/shim/bash" <<'SHIM'
#!/bin/sh
[ "$1" = -c ] && [ "$3" = install ] && printf 'swapped' >>"$5/$6"
exec /bin/bash "$@"
SHIM
  chmod 755 "$system/shim/bash"
  status=0
  out=$(PATH="$system/shim:$PATH" "$install" "$build" "$system/swap/usr" 2>&1) || status=$?
  [ $status -eq 4 ] || fail "scripts/install of a helper swapped before root's step exited $status, wanted 4: $out"
  [ -z "$(find "$system/swap" -mindepth 1 -print -quit)" ] || fail "scripts/install installed a swapped helper"
  mkdir -m 777 "$system/open"
  status=0
  out=$("$install" "$build" "$system/open/usr" 2>&1) || status=$?
  [ $status -eq 1 ] || fail "scripts/install under a folder that anyone can write exited $status: $out"
  [ -z "$(find "$system/open" -mindepth 1 -print -quit)" ] || fail "scripts/install put files under a folder that anyone can write"
else
  echo "install_check: not root: the root-owned install of scripts/install is not checked"
fi

[ $failed -eq 0 ] && echo "install_check: $build installs the program, its helper, its desktop entry and its icon"
exit $failed
