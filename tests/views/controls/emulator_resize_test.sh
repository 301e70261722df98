#!/bin/sh
# The emulator sizes a real window under a window manager: the client area
# (the screenshot) must come out as the device content plus the strip.
#   emulator_resize_test.sh path/to/emulator_sample
set -u
sample="$1"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $3*256+$4, $7*256+$8}'; }
fail=0
check() {  # device landscape expected
    shot="$out/shot-$1-$2.png"
    NO_AT_BRIDGE=1 LC_ALL=C.UTF-8 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c \
        "openbox >/dev/null 2>&1 & ob=\$!; sleep 1; '$sample' --device $1 --landscape $2 --screenshot '$shot' --settle 4000 >/dev/null 2>&1; kill \$ob" 2>/dev/null
    got=$(png_size "$shot" 2>/dev/null || echo none)
    if [ "$got" = "$3" ]; then echo "ok device=$1 landscape=$2 $got"; else echo "FAIL device=$1 landscape=$2 got $got want $3"; fail=1; fi
}
check 2 0 390x888   # iPhone 12 Pro: 390 by 844 under a 44 px strip
check 0 1 667x419   # iPhone SE turned: 667 by 375
exit $fail
