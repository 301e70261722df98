#!/bin/sh
# The emulator sizes a real window under a window manager: the client area
# (the screenshot) must come out as the device content plus the strip. When
# the window manager keeps the window larger, the device must be framed at
# its own size in the middle of the window instead.
#   emulator_resize_test.sh path/to/emulator_sample
set -u
sample="$1"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $3*256+$4, $7*256+$8}'; }
fail=0
# run_sample screen openbox-options log sample-options...
run_sample() {
    screen="$1" ob_opts="$2" log="$3"
    shift 3
    NO_AT_BRIDGE=1 LC_ALL=C.UTF-8 xvfb-run -a -s "-screen 0 ${screen}x24" dbus-run-session -- sh -c \
        "openbox $ob_opts >/dev/null 2>&1 & ob=\$!; sleep 1; '$sample' $* >/dev/null 2>'$log'; kill \$ob" 2>/dev/null
}
check() {  # device landscape expected
    shot="$out/shot-$1-$2.png"
    run_sample 1600x1000 "" /dev/null --device "$1" --landscape "$2" --screenshot "'$shot'" --settle 4000
    got=$(png_size "$shot" 2>/dev/null || echo none)
    if [ "$got" = "$3" ]; then echo "ok device=$1 landscape=$2 $got"; else echo "FAIL device=$1 landscape=$2 got $got want $3"; fail=1; fi
}
check 2 0 390x888   # iPhone 12 Pro: 390 by 844 under a 44 px strip
check 0 1 667x419   # iPhone SE turned: 667 by 375

# A window manager that will not shrink the window: every normal window is
# made fullscreen, and a fullscreen window keeps the screen's size.
mkdir -p "$out/openbox"
cat >"$out/openbox/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <applications>
    <application class="*" type="normal">
      <fullscreen>yes</fullscreen>
    </application>
  </applications>
</openbox_config>
XML

# frame.py shot.png strip_height: the window size and the box of everything
# below the strip that is not the backdrop, as "WxH box=WxH+X+Y border=yes|no".
cat >"$out/frame.py" <<'PY'
import struct, sys, zlib
def load(path):
    data = open(path, 'rb').read()
    pos, idat, w, h, bpp = 8, b'', 0, 0, 3
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            w, h, depth, ctype, _, _, lace = struct.unpack('>IIBBBBB', body)
            if depth != 8 or ctype not in (2, 6) or lace:
                sys.exit('unexpected png format')
            bpp = 3 if ctype == 2 else 4
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return w, h, rows
w, h, rows = load(sys.argv[1])
top = int(sys.argv[2])
stage = rows[top + 4][4]
ys = [y for y in range(top, h) if any(p != stage for p in rows[y])]
xs = [x for x in range(w) if any(rows[y][x] != stage for y in range(top, h))]
if not xs:
    print('%dx%d box=none border=no' % (w, h))
    sys.exit()
x0, x1, y0, y1 = xs[0], xs[-1], ys[0], ys[-1]
mid = (y0 + y1) // 2
edge, inside = rows[mid][x0], rows[mid][x0 + 6]
framed = edge != inside and edge == rows[mid][x1] and inside != stage
print('%dx%d box=%dx%d+%d+%d border=%s' % (w, h, x1 - x0 + 1, y1 - y0 + 1, x0, y0, 'yes' if framed else 'no'))
PY

letterbox() {  # device landscape screen content_w content_h
    shot="$out/letterbox-$1-$2.png" log="$out/letterbox-$1-$2.log"
    run_sample "$3" "--config-file '$out/openbox/rc.xml'" "$log" \
        --device "$1" --landscape "$2" --screenshot "'$shot'" --settle 15000
    scr_w=${3%x*} scr_h=${3#*x}
    left=$(( (scr_w - $4) / 2 )) top=$(( 44 + (scr_h - 44 - $5) / 2 ))
    got=$(python3 "$out/frame.py" "$shot" 44 2>&1 || echo none)
    want="$3 box=$4x$5+$left+$top border=yes"
    if [ "$got" = "$want" ]; then echo "ok letterbox device=$1 landscape=$2 $got"
    else echo "FAIL letterbox device=$1 landscape=$2 got '$got' want '$want'"; fail=1; fi
    if grep -q "WARNING views.controls.mimicstrip: Linux 窗管未接受 window.width.*内容区保持 $4x$5 letterbox" "$log"; then
        echo "ok letterbox device=$1 landscape=$2 logged"
    else echo "FAIL letterbox device=$1 landscape=$2: no letterbox line in the log"; sed 's/^/  | /' "$log"; fail=1; fi
}
letterbox 0 0 1280x900 375 667   # iPhone SE in a window kept at 1280 by 900
exit $fail
