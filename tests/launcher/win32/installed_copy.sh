#!/usr/bin/env bash
# tessal.exe installed into a folder of its own (a name outside the ANSI code
# page) and started from C:\ in a wine prefix that reaches nothing of this
# machine (no Z: drive, as on a real Windows): it finds its catalogues and
# seed files beside itself, keeps its data in the user's local application
# data folder, loads zh_CN and seeds its tables. The installed exe carries no
# debug sections and no path of the checkout, the build folder or the library
# prefix.
# Usage: installed_copy.sh <build folder> <source folder> [<MinGW library prefix>]
# Needs TESSAL_WINE_BARE_PREFIX (scripts/test-windows makes that prefix) and
# an X display for the window; exits 77 (skipped) without the prefix.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
libs=${3:+$(realpath "$3")}
prefix=${TESSAL_WINE_BARE_PREFIX:-}
if [ -z "$prefix" ] || [ ! -d "$prefix/drive_c" ]; then
  echo "TESSAL_WINE_BARE_PREFIX names no prefix (scripts/test-windows makes it)"
  exit 77
fi
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset PELMAR_DB_DIR PELMAR_APP_ROOT PELMAR_INSTALL_DIR PELMAR_LANG VEXL_APP_STORAGE_DATA PELMAR_USE_VEXL_STORAGE
drive=$prefix/drive_c
folder="Tessal 收银"
dest="$drive/Program Files/$folder"
work=$(mktemp -d)
wine_pid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$wine_pid" ]; then wait "$wine_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$dest" "${user_dir:-}"
}
trap cleanup EXIT
# A step that fails without a word of its own is named.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND (exit $?)"' ERR
fail() {
  echo "FAILED: $*"
  echo "--- tessal.exe's log"
  cat "$work/err" 2>/dev/null || true
  exit 1
}

rm -rf "$dest"
cmake --install "$build" --prefix "$dest" >"$work/install.log"
for f in tessal.exe lingokit/zh_CN.po data/languages.csv data/settings.csv assets/icon.png; do
  [ -f "$dest/$f" ] || fail "the install put no $f beside tessal.exe"
done
# The checkout, the build folder, the library prefix and the cache around it
# (where the libraries were compiled).
exe=$dest/tessal.exe
places=("$source" "$build")
[ -z "$libs" ] || places+=("$libs" "$(dirname "$libs")")
for place in "${places[@]}"; do
  if grep -aqF "$place" "$exe"; then
    fail "tessal.exe holds the build machine's path $place ($(grep -aoF "$place" "$exe" | wc -l) times)"
  fi
done
if x86_64-w64-mingw32-objdump -h "$exe" | grep -qF " .debug_"; then
  fail "tessal.exe was installed with its debug sections"
fi

# The user's folder as this prefix's Windows names it, and where it lies here.
if ! local_app=$(wine cmd /c echo '%LOCALAPPDATA%' </dev/null 2>"$work/cmd.err" | tr -d '\r'); then
  fail "wine cmd did not run in the prefix: $(cat "$work/cmd.err")"
fi
case $local_app in C:\\*) ;; *) fail "no LOCALAPPDATA in the prefix: '$local_app'" ;; esac
unix_of() { local p=${1#C:\\}; echo "$drive/${p//\\//}"; }
data_win="$local_app\\Tessal\\data"
data_unix=$(unix_of "$data_win")
user_dir=$(unix_of "$local_app\\Tessal")
rm -rf "$user_dir"

rm -rf "${drive:?}/${source#/}"

# Started from C:\ with nothing but the prefix to see.
cd "$drive"
VEXL_HIDE_WINDOW_ON_START=1 wine "C:\\Program Files\\$folder\\tessal.exe" </dev/null >"$work/out" 2>"$work/err" &
wine_pid=$!
until grep -qE "后端已启动|启动失败|main window cannot be opened" "$work/err" 2>/dev/null; do
  kill -0 "$wine_pid" 2>/dev/null || fail "tessal.exe ended before its back end reported"
  sleep 0.1
done
until grep -qE "main window open|main window cannot be opened" "$work/err"; do
  kill -0 "$wine_pid" 2>/dev/null || fail "tessal.exe ended before its window opened"
  sleep 0.1
done
wineserver -k >/dev/null 2>&1 || true
wait "$wine_pid" 2>/dev/null || true
wine_pid=

grep -qF "后端已启动 data=$data_win db=$data_win\\mobile.db" "$work/err" ||
  fail "the back end did not start on $data_win"
grep -qF "已加载翻译 lang=zh_CN iso=zh_CN" "$work/err" || fail "zh_CN was not loaded"
grep -qF "path=C:\\Program Files\\$folder\\lingokit\\zh_CN.po" "$work/err" ||
  fail "zh_CN did not come from the catalogue beside tessal.exe"
grep -qF "main window open" "$work/err" || fail "the main window did not open"
[ ! -e "$drive/${source#/}" ] || fail "something was made under the checkout's path on C:"

db="$data_unix/mobile.db"
[ -f "$db" ] || fail "no $db"
q() { sqlite3 -batch -noheader "$db" "$1"; }
[ "$(q "SELECT name FROM local_languages WHERE code = 'zh_CN'")" = "简体中文" ] || fail "languages not seeded"
[ "$(q "SELECT value FROM local_settings WHERE key = 'js_vevivi_port'")" = "18069" ] || fail "settings not seeded"
[ "$(q "SELECT count(*) FROM device_types WHERE identifier = 'printer'")" = "1" ] || fail "device types not seeded"
echo "the installed copy ran on its own folders"
