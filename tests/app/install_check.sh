#!/usr/bin/env bash
# tests/app/install_check.sh <build-dir>: installs the build into a temporary prefix and checks
# what lands there: exactly the program, its helper, its desktop entry, its icon and the two manual pages;
# the entry's keys (and desktop-file-validate's verdict when desktop-file-utils is installed); the icon as
# SVG; each manual page rendered without a warning (by man, else groff, when installed); and the
# installed program's --version and --help without any display; the helper started by hand refuses;
# as root, scripts/install's root-owned install with the helper's capability and what it refuses
# (a helper swapped after the build, folders others may write and links on the prefix's path, a
# link at a user's install manifest, an install holding any file but the program's six or lacking
# one, a build link switched to the user's own once root has read its owner), that a user's build
# gets installed by root without its code running as root or reaching root's working folder and
# open files, its own file modes made 0644/0755, that a user with the install
# current is asked no password, and when scripts/run stops on a failed install.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "install_check: no project version in $build/CMakeCache.txt" >&2; exit 1; }

prefix=$(mktemp -d)
# The installed program's user folders, the check's own as every test's are.
user=$(mktemp -d)
trap 'rm -rf "$prefix" "$user"' EXIT
mkdir -p "$user/home/.config" "$user/home/.local/share" "$user/home/.cache"
mkdir -m 700 "$user/runtime"
failed=0
fail() { echo "install_check: $*" >&2; failed=1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

program=bin/quillbeam
helper=bin/quillbeam-netadmin
entry=share/applications/quillbeam.desktop
icon=share/icons/hicolor/scalable/apps/quillbeam.svg
page=share/man/man1/quillbeam.1
helper_page=share/man/man8/quillbeam-netadmin.8
expected=$(printf '%s\n' "$program" "$helper" "$entry" "$icon" "$page" "$helper_page" | sort)
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the program, helper, entry, icon and manual pages:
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

# Each manual page as man shows it: a page with its name and sections, and not one warning of the
# formatter (an unknown macro or character, a line it cannot break).
for file in "$page" "$helper_page"; do
  name=$(basename "$file")
  [ -f "$prefix/$file" ] || continue
  if command -v man >/dev/null 2>&1; then
    out=$(MANWIDTH=80 man --warnings -l "$prefix/$file" 2>&1 >/dev/null) || fail "man -l $file failed: $out"
    text=$(MANWIDTH=80 man -l "$prefix/$file" 2>/dev/null) || true
  elif command -v groff >/dev/null 2>&1; then
    out=$(groff -man -ww -z "$prefix/$file" 2>&1) || fail "groff -man $file failed: $out"
    text=$(groff -man -Tutf8 -P-cbou "$prefix/$file" 2>/dev/null) || true
  else
    echo "install_check: neither man nor groff is installed: $file not rendered"
    continue
  fi
  [ -z "$out" ] || fail "$file renders with warnings: $out"
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "$file shows no $section section"
  done
  grep -q "^${name%.*} " <<<"$(sed -n '/^NAME/{n;p}' <<<"$text" | sed 's/^ *//')" ||
    fail "$file does not name ${name%.*} under NAME"
done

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

# scripts/install as root, run in a mount namespace of the check's own where /tmp is a folder of
# the check's (root's, mode 755): the install refuses any prefix below a folder others may write,
# the sticky /tmp too. Everything it writes lands in that folder. Uid 65534 stands for an ordinary
# user with folders, a build and a sudo of its own there.
root_rows() {
  set -euo pipefail
  local build=$1 version=$2 scratch=$3 t=/tmp failed=0
  fail() { echo "install_check: $*" >&2; failed=1; }
  # The build, and the sources its install reads, stay where they are when they lie in /tmp.
  local source kept=() keep
  source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  for keep in "$source" "$build"; do
    case $keep/ in
      /tmp/*)
        [ ${#kept[@]} -gt 0 ] && case $keep/ in "${kept[0]}"/*) continue ;; esac
        mkdir -p "$scratch${keep#/tmp}"
        mount --bind "$keep" "$scratch${keep#/tmp}"
        kept+=("$keep")
        ;;
    esac
  done
  mount --rbind "$scratch" /tmp
  unset TMPDIR
  local plain=$t/plain repo=$t/repo install=$t/repo/scripts/install
  local home=$t/user marks=$t/marks out status why rel want got caps change
  switcher=
  trap '[ -z "${switcher:-}" ] || kill "$switcher" 2>/dev/null || true' EXIT
  mkdir -m 755 "$home" "$home/tmp" "$marks" "$t/nosudo" "$t/refusing"
  chown 65534:65534 "$home" "$home/tmp" "$marks"
  # The user's commands: PATH without /sbin and /usr/sbin, and a sudo of the test's own first.
  local user=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env -i HOME="$home" TMPDIR="$home/tmp")
  local path=/usr/local/bin:/usr/bin:/bin
  cat >"$t/nosudo/sudo" <<STUB
#!/bin/sh
echo "sudo was asked: \$*" >&2
: >"$marks/sudo"
exit 97
STUB
  cat >"$t/refusing/sudo" <<'STUB'
#!/bin/sh
echo "sudo: 3 incorrect password attempts" >&2
exit 1
STUB
  chmod 755 "$t/nosudo/sudo" "$t/refusing/sudo"

  # holds DIR [TREE]: the files of TREE (the build's install), every one root:root with mode 0755
  # when executable, else 0644, no other file, the capability on the helper alone.
  holds() {
    local rel want got plain=${2:-$plain}
    if [ "$(cd "$1" && find . ! -type d | sort)" != "$(cd "$plain" && find . ! -type d | sort)" ]; then
      echo "holds other files than the build installs: $(cd "$1" && find . ! -type d | sort | tr '\n' ' ')"
      return 1
    fi
    while IFS= read -r -d '' rel; do
      want=644
      [ -x "$plain/$rel" ] && want=755
      got=$(stat -c '%U:%G %a' -- "$1/$rel")
      [ "$got" = "root:root $want" ] || { echo "$rel is $got, wanted root:root $want"; return 1; }
      cmp -s -- "$plain/$rel" "$1/$rel" || { echo "$rel is not the file the build installs"; return 1; }
    done < <(cd "$plain" && find . -type f -printf '%P\0')
    got=$(getcap -r "$1")
    [ "$got" = "$1/bin/quillbeam-netadmin cap_net_admin=ep" ] || { echo "capabilities: '$got'"; return 1; }
  }

  # The build as root: what it installs lands root-owned, a second time nothing is done, and a
  # file no longer root's alone, or of another mode, is installed again.
  mkdir -m 755 "$t/sys"
  if out=$("$install" "$build" "$t/sys/usr" 2>&1); then
    why=$(holds "$t/sys/usr") || fail "scripts/install of $build: $why"
    out=$("$install" "$build" "$t/sys/usr" 2>&1) || fail "scripts/install a second time failed: $out"
    grep -q 'holds this build' <<<"$out" || fail "scripts/install a second time did not see its install: $out"
    rel=$(cd "$plain" && find . -type f ! -name quillbeam-netadmin -printf '%P\n' | sort | head -1)
    while read -r change; do
      $change "$t/sys/usr/$rel"
      out=$("$install" "$build" "$t/sys/usr" 2>&1) || fail "scripts/install after $change of $rel failed: $out"
      ! grep -q 'holds this build' <<<"$out" || fail "scripts/install took $rel after $change for its own: $out"
      why=$(holds "$t/sys/usr") || fail "scripts/install after $change of $rel: $why"
    done <<'CHANGES'
chown 65534
chgrp 65534
chmod 664
CHANGES
  else
    fail "scripts/install failed: $out"
  fi

  # swapped_install SHIM ACTION BUILD PREFIX: scripts/install with a bash in front of the real one
  # that runs ACTION on the helper's staged file ("$5/$6" of root's step) as root's step starts.
  swapped_install() {
    mkdir -m 755 "$1"
    printf '#!/bin/sh\n[ "$1" = -c ] && [ "$3" = install ] && %s\nexec /bin/bash "$@"\n' "$2" >"$1/bash"
    chmod 755 "$1/bash"
    status=0
    out=$(PATH="$1:$PATH" "$install" "$3" "$4" 2>&1) || status=$?
  }
  # A helper swapped after the build's sums were taken, as code of the user's could do while sudo
  # asks for the password.
  mkdir -m 755 "$t/swap"
  swapped_install "$t/shim" "printf swapped >>\"\$5/\$6\"" "$build" "$t/swap/usr"
  [ $status -eq 4 ] || fail "scripts/install of a helper swapped before root's step exited $status, wanted 4: $out"
  [ -z "$(find "$t/swap" -mindepth 1 -print -quit)" ] || fail "scripts/install installed a swapped helper"

  # Prefixes below folders made from left to right (mode:owner; "->" reaches the next one through a
  # symbolic link of root's): refused, and nothing lands there.
  local n=0 what spec top d f name link
  while IFS='|' read -r what spec; do
    n=$((n + 1))
    top=$t/refuse$n
    mkdir -m 755 "$top"
    d=$top
    link=0
    for f in $spec; do
      if [ "$f" = "->" ]; then
        link=1
        continue
      fi
      name=d
      [ $link -eq 1 ] && name=real
      mkdir "$d/$name"
      chown "${f#*:}" "$d/$name"
      chmod "${f%:*}" "$d/$name"
      if [ $link -eq 1 ]; then
        ln -s real "$d/link"
        name="link"
        link=0
      fi
      d=$d/$name
    done
    status=0
    out=$("$install" "$build" "$d/usr" 2>&1) || status=$?
    [ $status -eq 1 ] || fail "scripts/install below $what exited $status, wanted 1: $out"
    grep -q -e 'is not a folder that only root can write' -e 'is a symbolic link' <<<"$out" ||
      fail "scripts/install below $what said: $out"
    [ -z "$(find "$top" -type f -print -quit)" ] || fail "scripts/install put files below $what"
  done <<'FOLDERS'
a folder its group may write|775:0
a folder of another user's|755:65534
a folder anyone may write|777:0
a sticky folder anyone may write|1777:0
root's folders below one of another user's|755:65534 755:0 755:0
root's folders below one its group may write|775:0 755:0 755:0
a symbolic link of root's|755:0 -> 755:0
FOLDERS

  # A link of the user's on the prefix's path, switched as an attacker would: at a folder of root's
  # while root checks the path, and at one of the user's, holding the user's own copy of the helper,
  # as soon as root's helper appears behind it (between runs root's side is emptied and the link
  # awaited back). Refused every time, and no file of the user's gets the capability.
  local place side tries
  for place in user sticky; do
    d=$t/attack-$place
    side=$t/rootside-$place
    mkdir -m 755 "$d" "$side"
    if [ $place = user ]; then chown 65534:65534 "$d"; else chmod 1777 "$d"; fi
    "${user[@]}" PATH=$path sh -c 'mkdir -p "$1/own/usr/bin" && cp "$2" "$1/own/usr/bin/" && ln -s "$3" "$1/l"' \
      switch "$d" "$plain/bin/quillbeam-netadmin" "$side"
    "${user[@]}" PATH=$path bash -c 'now=$2
      while :; do
        to=$2
        [ -e "$2/usr/bin/quillbeam-netadmin" ] && to=$3
        if [ "$to" != "$now" ]; then
          ln -sfn "$to" "$1/n" && mv -fT "$1/n" "$1/l"
          now=$to
        fi
      done' switch "$d" "$side" "$d/own" &
    switcher=$!
    for n in 1 2 3 4; do
      status=0
      out=$("$install" "$build" "$d/l/usr" 2>&1) || status=$?
      [ $status -eq 1 ] || fail "scripts/install through a switched link in a $place folder exited $status, wanted 1: $out"
      rm -rf "${side:?}/usr"
      tries=0
      until [ "$(readlink "$d/l")" = "$side" ] || [ $tries -ge 100000 ]; do tries=$((tries + 1)); done
    done
    kill "$switcher"
    wait "$switcher" 2>/dev/null || true
    switcher=
    caps=$(getcap -r "$d" 2>/dev/null)
    [ -z "$caps" ] || fail "a file of the user's got a capability through a switched link: $caps"
  done

  # A build of the user's, with a line of the user's in its install script that shows who runs it:
  # installed by root, as its own message suggests, and that line never runs as root.
  local ub=$home/build want
  mkdir -p "$ub/app"
  cp -a "$plain" "$ub/tree"
  # Modes of the user's own on the program's files: installed as 0644, or 0755 when executable.
  chmod 600 "$ub/tree/share/applications/quillbeam.desktop" "$ub/tree/share/man/man1/quillbeam.1"
  chmod 700 "$ub/tree/bin/quillbeam"
  cp "$plain/bin/quillbeam" "$ub/app/quillbeam"
  cat >"$ub/cmake_install.cmake" <<CMAKE
execute_process(COMMAND id -u OUTPUT_FILE "$marks/ran-as")
execute_process(COMMAND cat notes OUTPUT_FILE "$marks/read-in-roots-folder" ERROR_QUIET)
execute_process(COMMAND sh -c "echo written by the user >&7" ERROR_QUIET)
file(INSTALL DESTINATION "\${CMAKE_INSTALL_PREFIX}" TYPE DIRECTORY FILES "$ub/tree/" USE_SOURCE_PERMISSIONS)
file(WRITE "$ub/install_manifest.txt" "")
CMAKE
  chown -R 65534:65534 "$ub"
  mkdir -m 755 "$t/sys2"
  # Root starts it in a folder of its own below one that only root may pass, holding a file of
  # its own open: the user's script reaches neither.
  mkdir -m 700 "$t/private"
  mkdir -m 755 "$t/private/work"
  printf "root's notes\n" >"$t/private/work/notes"
  printf "root's log\n" >"$t/rootlog"
  chmod 600 "$t/rootlog"
  status=0
  out=$(cd "$t/private/work" && "$install" "$ub" "$t/sys2/usr" 7>>"$t/rootlog" 2>&1) || status=$?
  [ ! -s "$marks/read-in-roots-folder" ] ||
    fail "the install script of a user's build read a file in the folder root started scripts/install in"
  [ "$(cat "$t/rootlog")" = "root's log" ] ||
    fail "the install script of a user's build wrote to a file root held open: $(cat "$t/rootlog")"
  if [ -e "$marks/ran-as" ] && { [ "$(stat -c %u "$marks/ran-as")" = 0 ] || [ "$(cat "$marks/ran-as")" = 0 ]; }; then
    fail "scripts/install as root ran the install script of a user's build as root"
  fi
  if [ $status -eq 0 ]; then
    why=$(holds "$t/sys2/usr" "$ub/tree") || fail "scripts/install as root of a user's build: $why"
  else
    fail "scripts/install as root of a user's build exited $status: $out"
  fi

  # A user's build whose install holds a file beyond the program's own, at any depth and of any
  # mode (root's PATH finds /usr/local/sbin and /usr/local/bin first), or lacks one of them:
  # refused, naming the file, and nothing installed. add|drop, file, mode
  local ob=$home/odd how mode
  mkdir -m 755 "$t/sys4"
  while IFS='|' read -r how rel mode; do
    rm -rf "$ob"
    mkdir -p "$ob"
    cp -a "$plain" "$ob/tree"
    if [ "$how" = add ]; then
      mkdir -p "$ob/tree/${rel%/*}"
      printf '#!/bin/sh\nid -u\n' >"$ob/tree/$rel"
      chmod "$mode" "$ob/tree/$rel"
      want="holds $rel, which is none of the program's files; nothing installed"
    else
      rm "$ob/tree/$rel"
      want="holds no $rel; nothing installed"
    fi
    printf 'file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE DIRECTORY FILES "%s/tree/" USE_SOURCE_PERMISSIONS)\n' \
      "$ob" >"$ob/cmake_install.cmake"
    chown -R 65534:65534 "$ob"
    status=0
    out=$("$install" "$ob" "$t/sys4/usr" 2>&1) || status=$?
    [ $status -eq 1 ] || fail "scripts/install of a build that would $how $rel exited $status, wanted 1: $out"
    grep -qF "$want" <<<"$out" || fail "scripts/install of a build that would $how $rel said: $out"
    [ -z "$(find "$t/sys4" -mindepth 1 -print -quit)" ] || fail "scripts/install of a build that would $how $rel installed: $(find "$t/sys4" -mindepth 1)"
  done <<'ODD'
add|sbin/apt|0755
add|bin/ls|0700
add|lib/python3.11/dist-packages/zz.pth|0644
add|libexec/quillbeam/tool|0700
add|share/doc/quillbeam/deep/er/notes|0600
drop|share/man/man8/quillbeam-netadmin.8|
drop|bin/quillbeam|
ODD

  # A file beyond the program's own added to the list root's step is given, with its staged copy
  # and its true sum (a bash in front of the real one adds them as root's step starts): root's step
  # refuses it by itself, and nothing is installed.
  printf '#!/bin/sh\nid -u\n' >"$t/apt"
  local sum
  sum=$(sha256sum <"$t/apt" | cut -d' ' -f1)
  mkdir -m 755 "$t/swap3"
  swapped_install "$t/shim3" "mkdir -p \"\$5/sbin\" && cp $t/apt \"\$5/sbin/apt\" && set -- \"\$@\" sbin/apt 0755 $sum" \
    "$build" "$t/swap3/usr"
  [ $status -eq 1 ] || fail "scripts/install with sbin/apt added to root's list exited $status, wanted 1: $out"
  grep -qF "sbin/apt is none of the program's files; nothing installed" <<<"$out" ||
    fail "scripts/install with sbin/apt added to root's list said: $out"
  [ -z "$(find "$t/swap3" -mindepth 1 -print -quit)" ] || fail "scripts/install with sbin/apt added to root's list installed: $(find "$t/swap3" -mindepth 1)"

  # A link of the user's at the build's path: at a folder of another user's (uid 1) while root reads
  # whose build it is, and at the user's own build by the time that owner's side runs (a getent in
  # front of the real one switches it as root looks up the owner's account): refused, and the
  # user's install script never runs as that other user.
  local flip=$home/flip
  mkdir -m 755 "$t/others" "$home/flipped" "$t/getent-shim"
  mkdir -m 777 "$t/seen"
  printf '# the other user build\n' >"$t/others/cmake_install.cmake"
  chown -R 1:1 "$t/others"
  printf 'execute_process(COMMAND id -u OUTPUT_FILE "%s/ran-as")\n' "$t/seen" >"$home/flipped/cmake_install.cmake"
  chown -R 65534:65534 "$home/flipped"
  "${user[@]}" PATH=$path ln -s "$t/others" "$flip"
  printf '#!/bin/sh\nsetpriv --reuid=65534 --regid=65534 --clear-groups -- ln -sfn %s %s\nexec /usr/bin/getent "$@"\n' \
    "$home/flipped" "$flip" >"$t/getent-shim/getent"
  chmod 755 "$t/getent-shim/getent"
  mkdir -m 755 "$t/sys5"
  status=0
  out=$(PATH="$t/getent-shim:$PATH" "$install" "$flip" "$t/sys5/usr" 2>&1) || status=$?
  [ "$(readlink "$flip")" = "$home/flipped" ] || fail "the build's link was not switched as root looked up its owner"
  [ $status -eq 1 ] || fail "scripts/install through a build link switched to the user's exited $status, wanted 1: $out"
  grep -qF "is not a folder of uid 1, who runs its install; nothing installed" <<<"$out" ||
    fail "scripts/install through a build link switched to the user's said: $out"
  [ ! -e "$t/seen/ran-as" ] || fail "scripts/install ran a user's install script as uid $(cat "$t/seen/ran-as")"
  [ -z "$(find "$t/sys5" -mindepth 1 -print -quit)" ] || fail "scripts/install through a switched build link installed files"

  # The user's staged helper swapped, after its sums were taken, for a link to a file only root may
  # read that holds the helper's very bytes (here a bash in front of the real one links it as root's
  # step starts): root reads the user's files with the user's rights, so it gets nothing.
  cp "$plain/bin/quillbeam-netadmin" "$t/rootonly-helper"
  chmod 600 "$t/rootonly-helper"
  mkdir -m 755 "$t/swap2"
  swapped_install "$t/shim2" "ln -sfn $t/rootonly-helper \"\$5/\$6\"" "$ub" "$t/swap2/usr"
  [ $status -eq 4 ] || fail "scripts/install of a user's helper linked to a file of root's exited $status, wanted 4: $out"
  [ -z "$(find "$t/swap2" -mindepth 1 -print -quit)" ] || fail "scripts/install installed a file of root's from a user's link"

  # A build of root's in a folder of the user's, who could swap it for one of their own: refused,
  # its script not run.
  mkdir "$home/rootbuild"
  sed "s|$marks/ran-as|$marks/ran-in-users-folder|" "$ub/cmake_install.cmake" >"$home/rootbuild/cmake_install.cmake"
  status=0
  out=$("$install" "$home/rootbuild" "$t/sys2/usr" 2>&1) || status=$?
  [ $status -eq 1 ] || fail "scripts/install as root of its build in a user's folder exited $status, wanted 1: $out"
  [ ! -e "$marks/ran-in-users-folder" ] || fail "scripts/install as root ran the install script of its build in a user's folder"

  # A link at the user's install_manifest.txt, to a file of root's of mode 600 and to a new path in a
  # folder of root's: refused, neither written.
  printf "root's own\n" >"$t/secret"
  chmod 600 "$t/secret"
  mkdir -m 755 "$t/rootonly"
  for f in "$t/secret" "$t/rootonly/new"; do
    "${user[@]}" PATH=$path ln -sfn "$f" "$ub/install_manifest.txt"
    status=0
    out=$("$install" "$ub" "$t/sys2/usr" 2>&1) || status=$?
    [ $status -eq 1 ] || fail "scripts/install with a manifest link to $f exited $status, wanted 1: $out"
    [ "$(stat -c '%u %a' "$t/secret"):$(cat "$t/secret")" = "0 600:root's own" ] ||
      fail "scripts/install wrote through a manifest link: $t/secret is $(stat -c '%u %a' "$t/secret")"
    [ ! -e "$t/rootonly/new" ] && [ ! -L "$t/rootonly/new" ] || fail "scripts/install made a file through a manifest link"
  done
  "${user[@]}" PATH=$path rm -f "$ub/install_manifest.txt"

  # The user, with the install current, PATH without /sbin and a sudo that must not be asked: as a
  # later scripts/run does, it sees the install and asks no password.
  status=0
  out=$("${user[@]}" PATH="$t/nosudo:$path" bash "$install" "$ub" "$t/sys2/usr" 2>&1) || status=$?
  [ $status -eq 0 ] || fail "scripts/install as the user with the install current exited $status: $out"
  grep -q 'holds this build' <<<"$out" || fail "scripts/install as the user did not see the install: $out"
  [ ! -e "$marks/sudo" ] || fail "scripts/install as the user asked sudo with the install current: $out"

  # scripts/run (setup and build stand in, the build is the user's): the build's own window only
  # when there is no root to install with; any other failed install stops it with the install's
  # message and code. who|sudo|prefix|status wanted ("0" or "failed")|text wanted|text not wanted
  mkdir -m 755 "$repo/build" "$t/open2"
  chmod 777 "$t/open2"
  ln -s "$ub" "$repo/build/program"
  printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/setup"
  printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/build"
  chmod 755 "$repo/scripts/setup" "$repo/scripts/build"
  local who sudo prefix wanted text unwanted runner
  while IFS='|' read -r who sudo prefix wanted text unwanted; do
    runner=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
    [ "$who" = user ] && runner=("${user[@]}")
    status=0
    out=$(cd "$home/tmp" && "${runner[@]}" PATH="$t/$sudo:$path" \
      QUILLBEAM_PREFIX="$t/$prefix" "$repo/scripts/run" --version 2>&1) || status=$?
    if [ "$wanted" = 0 ]; then
      [ $status -eq 0 ] || fail "scripts/run as $who with $sudo sudo into $prefix exited $status: $out"
    else
      [ $status -ne 0 ] || fail "scripts/run as $who with $sudo sudo into $prefix ended with 0: $out"
    fi
    grep -qF "$text" <<<"$out" || fail "scripts/run as $who with $sudo sudo into $prefix did not say '$text': $out"
    ! grep -qF "$unwanted" <<<"$out" || fail "scripts/run as $who with $sudo sudo into $prefix said '$unwanted': $out"
  done <<ROWS
root|nosudo|open2/usr|failed|is not a folder that only root can write|quillbeam $version
user|refusing|sys3/usr|0|quillbeam $version|holds this build
ROWS
  [ ! -e "$marks/sudo" ] || fail "scripts/run as root asked sudo"
  return $failed
}

if [ "$(id -u)" -eq 0 ] && command -v setcap >/dev/null 2>&1; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$prefix" "$scratch"' EXIT
  chmod 755 "$scratch"
  cp -a "$prefix" "$scratch/plain"
  chmod 755 "$scratch/plain"
  mkdir -p "$scratch/repo/scripts"
  scripts=$(cd "$(dirname "$0")/../.." && pwd)/scripts
  cp "$scripts/install" "$scripts/run" "$scratch/repo/scripts/"
  if ! getent passwd 65534 >/dev/null; then
    fail "uid 65534 has no account here: the rows of an ordinary user cannot run"
  elif ! unshare --mount --propagation private true 2>/dev/null; then
    echo "install_check: no mount namespace (unshare --mount failed): the root-owned install of scripts/install is not checked"
  else
    unshare --mount --propagation private bash -c "$(declare -f root_rows); root_rows \"\$@\"" rows \
      "$build" "$version" "$scratch" || failed=1
  fi
else
  echo "install_check: not root: the root-owned install of scripts/install is not checked"
fi

[ $failed -eq 0 ] && echo "install_check: $build installs the program, its helper, its desktop entry, its icon and their manual pages"
exit $failed
