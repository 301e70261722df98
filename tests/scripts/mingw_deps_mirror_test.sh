#!/usr/bin/env bash
# scripts/mingw-deps against a bad mirror. The test makes a deb-src repository
# of its own (three tiny source packages under real names, so that the
# script's own recipes build them with MinGW), indexes it and spoils it the way
# a bad mirror does, then runs the script on it through TESSAL_MINGW_SOURCES and
# TESSAL_MINGW_PACKAGES with a cache of its own:
#   pugixml   1.13-2 has no .debian.tar.xz (the newest revision incomplete),
#             1.13-1 is whole, and in the first run its .dsc is altered;
#   qrencode  4.1.1-1 has no .debian.tar.xz (no revision complete), and in the
#             first run its upstream tarball is altered;
#   giflib    5.2.1-1 has no .dsc in the first run.
# First run: it must fail, name each package and file, and leave no stage,
# prefix or unverified file behind. Second run, with the mirror mended: it must
# build pugixml 1.13-1 with its Debian patch, qrencode from the genuine
# upstream tarball recorded as "upstream 4.1.1", giflib with its patch, and
# say so in its log and versions.txt. Third run: everything is reused. Fourth,
# with the mirror gone: the verified prefix serves, not one an older copy of
# the script left.
# The repository is reached through apt's copy: method: it copies like an HTTP
# mirror and leaves a refused file as <name>.FAILED, where file: links the
# repository's files in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mingw-deps-mirror.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
host=x86_64-w64-mingw32
fails=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
check() {  # description command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# --- the packages -----------------------------------------------------------
pkgs=$tmp/pkgs repo=$tmp/repo
mkdir -p "$pkgs" "$repo"
# upstream NAME VERSION FILE... : an upstream tree and its orig tarball; each
# C/C++ file defines tessal_<name>_<file>, the first one also
# tessal_<name>_genuine.
upstream() {
  local n=$1 u=$2 first=1 f sym; shift 2
  local d=$pkgs/$n-$u
  mkdir -p "$d"
  for f in "$@"; do
    mkdir -p "$d/$(dirname "$f")"
    case $f in
      *.c|*.cpp)
        sym=tessal_${n//[^a-z0-9]/_}_$(basename "${f%.*}" | tr -c 'a-z0-9\n' _)
        local c=; [[ $f != *.cpp ]] || c='extern "C" '
        { echo "${c}int $sym(void) { return 1; }"
          [ $first = 0 ] || echo "${c}int tessal_${n//[^a-z0-9]/_}_genuine(void) { return 1; }"; } >"$d/$f"
        first=0 ;;
      *) echo "/* $n $f */" >"$d/$f" ;;
    esac
  done
  (cd "$pkgs" && tar -czf "${n}_$u.orig.tar.gz" "$n-$u")
}
# debianise NAME UPSTREAM REVISION FILE : a 3.0 (quilt) source package whose one
# patch adds tessal_<name>_patch_<revision> to FILE.
debianise() {
  local n=$1 u=$2 r=$3 f=$4 id=${1//[^a-z0-9]/_}
  local d=$pkgs/$n-$u
  rm -rf "$d" && tar -xzf "$pkgs/${n}_$u.orig.tar.gz" -C "$pkgs"
  mkdir -p "$d/debian/source" "$d/debian/patches"
  echo "3.0 (quilt)" >"$d/debian/source/format"
  printf 'Source: %s\nMaintainer: Tessal Test <test@example.org>\nSection: libs\nPriority: optional\nStandards-Version: 4.6.2\n\nPackage: %s-test\nArchitecture: any\nDescription: test package\n test package\n' \
    "$n" "$n" >"$d/debian/control"
  printf '%s (%s-%s) unstable; urgency=medium\n\n  * Test.\n\n -- Tessal Test <test@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n' \
    "$n" "$u" "$r" >"$d/debian/changelog"
  local lines; lines=$(wc -l <"$d/$f")
  {
    echo "--- a/$f"; echo "+++ b/$f"; echo "@@ -1,$lines +1,$((lines + 1)) @@"
    sed 's/^/ /' "$d/$f"
    echo "+$([[ $f != *.cpp ]] || echo 'extern "C" ')int tessal_${id}_patch_${r//[^a-z0-9]/_}(void) { return 1; }"
  } >"$d/debian/patches/add-symbol.patch"
  echo add-symbol.patch >"$d/debian/patches/series"
  (cd "$pkgs" && dpkg-source -q -b "$n-$u" >/dev/null 2>&1) || { echo "dpkg-source -b $n $u-$r failed"; exit 1; }
  rm -rf "$d"
}
upstream pugixml 1.13 src/pugixml.cpp src/pugixml.hpp src/pugiconfig.hpp
debianise pugixml 1.13 1 src/pugixml.cpp
debianise pugixml 1.13 2 src/pugixml.cpp
upstream qrencode 4.1.1 qrencode.c bitstream.c mask.c mmask.c mqrspec.c qrinput.c qrspec.c rsecc.c split.c qrencode.h
debianise qrencode 4.1.1 1 qrencode.c
upstream giflib 5.2.1 dgif_lib.c egif_lib.c gifalloc.c gif_err.c gif_font.c gif_hash.c openbsd-reallocarray.c quantize.c gif_lib.h
debianise giflib 5.2.1 1 dgif_lib.c
cp "$pkgs"/*.dsc "$pkgs"/*.tar.* "$repo/"
(cd "$repo" && dpkg-scansources . /dev/null >Sources 2>/dev/null)
{
  echo "Origin: tessal-test"; echo "Label: tessal-test"; echo "Suite: test"; echo "Codename: test"
  echo "Date: $(date -Ru)"; echo "SHA256:"
  echo " $(sha256sum <"$repo/Sources" | cut -c1-64) $(stat -c %s "$repo/Sources") Sources"
} >"$repo/Release"
echo "deb-src [trusted=yes] copy:$repo ./" >"$tmp/sources.list"

# The mirror's faults that stay: the newest pugixml and the only qrencode
# revision lack their Debian tarballs.
rm "$repo/pugixml_1.13-2.debian.tar.xz" "$repo/qrencode_4.1.1-1.debian.tar.xz"
# altered FILE: the same name with other content (what a bad mirror serves).
altered() {
  local f=$repo/$1
  cp "$f" "$tmp/genuine-$1"
  case $1 in
    *.dsc) sed -i 's/^Maintainer: .*/Maintainer: Someone Else <else@example.org>/' "$f" ;;
    *.orig.tar.gz)
      mkdir -p "$tmp/alter" && tar -xzf "$f" -C "$tmp/alter"
      local c; c=$(find "$tmp/alter" -name qrencode.c)
      echo "int tessal_qrencode_altered(void) { return 1; }" >>"$c"
      (cd "$tmp/alter" && tar -czf "$f" qrencode-4.1.1) ; rm -rf "$tmp/alter" ;;
  esac
}
altered qrencode_4.1.1.orig.tar.gz
altered pugixml_1.13-1.dsc
mv "$repo/giflib_5.2.1-1.dsc" "$tmp/genuine-giflib_5.2.1-1.dsc"

cache=$tmp/cache
run() {  # run NAME: scripts/mingw-deps on the test mirror; its output in $tmp/NAME.{out,err}
  local rc=0
  env TESSAL_MINGW_CACHE="$cache" TESSAL_MINGW_SOURCES="$tmp/sources.list" \
    TESSAL_MINGW_PACKAGES="pugixml qrencode giflib" JOBS=2 \
    "$root/scripts/mingw-deps" >"$tmp/$1.out" 2>"$tmp/$1.err" || rc=$?
  echo "--- mingw-deps ($1) exited $rc; its log:"; sed 's/^/    /' "$tmp/$1.err"
  return $rc
}
says() { grep -q -e "$2" "$tmp/$1.err"; }
nothing_left() {  # no stage, no prefix, no work tree, no file apt refused or did not verify
  [ -z "$(ls -A "$cache/lib" 2>/dev/null)" ] && ! ls -d "$cache"/prefix-* >/dev/null 2>&1 &&
    [ -z "$(ls -A "$cache/work" 2>/dev/null)" ] &&
    [ -z "$(find "$cache" -name '*.FAILED' -o -name 'qrencode_*' -o -name 'giflib_*' -o -name 'pugixml_1.13-1*')" ]
}
symbols() { "$host-nm" "$1" >"$tmp/nm.txt" 2>/dev/null || { echo "cannot read $1"; return 2; }; }
has_symbol() {  # lib symbol
  symbols "$1" && grep " T $2\$" "$tmp/nm.txt" >/dev/null
}
lacks_symbol() {  # lib symbol: the library is there, and the symbol is not in it
  symbols "$1" && ! grep " T $2\$" "$tmp/nm.txt" >/dev/null
}

echo "=== 1: the bad mirror (an altered tarball, an altered .dsc, a missing .dsc)"
if run bad; then
  bad "mingw-deps succeeded on a mirror that served an altered tarball and lacked a .dsc"
else
  ok "mingw-deps failed"
fi
check "it names qrencode's altered tarball" says bad 'qrencode.*qrencode_4\.1\.1\.orig\.tar\.gz'
check "it names pugixml's altered .dsc" says bad 'pugixml.*pugixml_1\.13-1\.dsc'
check "it names giflib's missing .dsc" says bad 'giflib.*giflib_5\.2\.1-1\.dsc'
check "no stage, prefix or unverified file is left" nothing_left

echo "=== 2: the mirror mended (genuine files back; still no Debian tarball for pugixml 1.13-2 and qrencode)"
cp "$tmp/genuine-qrencode_4.1.1.orig.tar.gz" "$tmp/genuine-pugixml_1.13-1.dsc" "$tmp/genuine-giflib_5.2.1-1.dsc" "$repo/"
for f in "$repo"/genuine-*; do mv "$f" "$repo/${f##*/genuine-}"; done
if run good; then
  prefix=$(tail -1 "$tmp/good.out")
  ok "mingw-deps succeeded: $prefix"
  echo "--- versions.txt:"; sed 's/^/    /' "$prefix/versions.txt"
  line() { grep "^$1 " "$prefix/versions.txt"; }
  check "pugixml is built from Debian 1.13-1 with its patch" has_symbol "$prefix/lib/libpugixml.a" tessal_pugixml_patch_1
  check "pugixml 1.13-2's patch is not in it" lacks_symbol "$prefix/lib/libpugixml.a" tessal_pugixml_patch_2
  check "versions.txt records pugixml 1.13-1 and that 1.13-2 is incomplete" \
    eval 'line pugixml | grep "^pugixml 1\.13-1 " >/dev/null && line pugixml | grep "1\.13-2.*incomplete" >/dev/null'
  check "the log says pugixml 1.13-2 is incomplete and 1.13-1 is built" says good 'pugixml.*1\.13-2.*incomplete.*1\.13-1'
  check "qrencode is built from the genuine upstream tarball" has_symbol "$prefix/lib/libqrencode.a" tessal_qrencode_genuine
  check "nothing of the altered tarball is in it" lacks_symbol "$prefix/lib/libqrencode.a" tessal_qrencode_altered
  check "nor a Debian patch it does not have" lacks_symbol "$prefix/lib/libqrencode.a" tessal_qrencode_patch_1
  check "versions.txt records qrencode as upstream 4.1.1, not as 4.1.1-1" \
    eval 'line qrencode | grep "^qrencode upstream 4\.1\.1 " >/dev/null && ! line qrencode | grep "^qrencode 4\.1\.1-1" >/dev/null'
  check "the log says qrencode is built from upstream 4.1.1" says good 'qrencode.*upstream 4\.1\.1'
  check "giflib is built from Debian 5.2.1-1 with its patch" has_symbol "$prefix/lib/libgif.a" tessal_giflib_patch_1
  check "versions.txt records giflib 5.2.1-1" eval 'line giflib | grep "^giflib 5\.2\.1-1 " >/dev/null'
else
  bad "mingw-deps failed on the mended mirror"
fi

echo "=== 3: again, with nothing changed"
if run warm; then
  check "the same prefix" test "$(tail -1 "$tmp/warm.out")" = "$(tail -1 "$tmp/good.out")"
  check "nothing is built again" eval '! says warm "building with"'
else
  bad "mingw-deps failed on a second run"
fi

echo "=== 4: the mirror out of reach, beside a prefix an older copy of the script left"
# Such a prefix may hold what apt refused: only one made from verified sources
# serves while the source index cannot be fetched.
stale=$cache/prefix-ffffffffffffffff
mkdir -p "$stale/lib" && touch "$stale/.complete" "$stale/versions.txt"
mv "$repo" "$repo.away"
if run offline; then
  check "the prefix made from verified sources serves" test "$(tail -1 "$tmp/offline.out")" = "$(tail -1 "$tmp/good.out")"
  check "the log says the index could not be fetched" says offline 'could not be fetched'
else
  bad "mingw-deps failed with a verified prefix in its cache"
fi
mv "$repo.away" "$repo"

if [ $fails = 0 ]; then echo "mingw-deps mirror test: all checks passed"; else echo "mingw-deps mirror test: $fails checks failed"; fi
[ $fails = 0 ]
