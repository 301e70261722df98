#!/usr/bin/python3
"""Reference timings of the receipt raster pipeline in Pillow.

  pillow_reference.py prepare DIR   writes receipt.png, photo.jpg, web_job.bin and lines_N.png into DIR
  pillow_reference.py time DIR N    times each job N times, prints medians in microseconds as JSON
  pillow_reference.py lines DIR N   times each receipt of LINES lines as often as ours runs it (N for the
                                    shortest, fewer for the long ones), prints medians in microseconds as JSON
"""
import io
import json
import random
import statistics
import sys
import time

from PIL import Image, ImageDraw, ImageFilter

PAPER = 512
# Receipts of this many lines, the same text as the receipt above, one picture each.
LINES = (1, 10, 100, 1000, 4000)


def line_runs(lines, n):
    """How often a receipt of `lines` lines is timed: about as long for each length."""
    return max(3, min(n, n * 100 // lines))


def line_receipt(lines):
    rnd = random.Random(7)
    heights = [16 if rnd.random() < 0.8 else 28 for _ in range(lines)]
    img = Image.new("RGB", (576, 16 + sum(heights)), "white")
    draw = ImageDraw.Draw(img)
    y = 8
    for h in heights:
        words = " ".join("".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(rnd.randint(2, 8)))
                         for _ in range(rnd.randint(2, 7)))
        draw.text((10, y), words, fill="black")
        draw.text((460, y), "%d.%02d" % (rnd.randint(1, 999), rnd.randint(0, 99)), fill="black")
        y += h
    return img


def prepare(folder):
    receipt = Image.new("RGB", (576, 2000), "white")
    draw = ImageDraw.Draw(receipt)
    rnd = random.Random(7)
    y = 8
    while y < 1980:
        words = " ".join("".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(rnd.randint(2, 8)))
                         for _ in range(rnd.randint(2, 7)))
        draw.text((10, y), words, fill="black")
        draw.text((460, y), "%d.%02d" % (rnd.randint(1, 999), rnd.randint(0, 99)), fill="black")
        y += 16 if rnd.random() < 0.8 else 28
    draw.rectangle((10, 1900, 566, 1960), fill="black")
    receipt.save(folder + "/receipt.png")

    photo = Image.new("RGB", (576, 768))
    px = photo.load()
    for yy in range(768):
        for xx in range(576):
            n = rnd.randint(-20, 20)
            px[xx, yy] = (max(0, min(255, xx * 255 // 576 + n)), max(0, min(255, yy * 255 // 768 + n)),
                          max(0, min(255, 128 + n)))
    photo.save(folder + "/photo.jpg", quality=90)

    # A web-made job: ESC @, one 384-dot GS v 0 block of the receipt, feed and cut.
    page = receipt.convert("L").resize((384, 1333), Image.LANCZOS).point(lambda v: 255 if v <= 140 else 0).convert("1")
    raster = page.tobytes()
    job = b"\x1b@" + b"\x1dv0\x00" + bytes([48, 0, 1333 & 0xFF, 1333 >> 8]) + raster + b"\x1bd\x03\x1dV\x00"
    with open(folder + "/web_job.bin", "wb") as f:
        f.write(job)
    for lines in LINES:
        line_receipt(lines).save("%s/lines_%d.png" % (folder, lines))


def pack(img, threshold):
    # Dots at or below the threshold print: map them to 255 so that "1" mode sets their bits.
    return img.point(lambda v: 255 if v <= threshold else 0).convert("1").tobytes()


def encode(raster, width, height):
    # One GS v 0 block holds at most 65535 rows: a taller picture goes in several.
    rb = (width + 7) // 8
    out = [b"\x1b@"]
    for y in range(0, height, 65535):
        rows = min(65535, height - y)
        out.append(b"\x1dv0\x00" + bytes([rb & 0xFF, rb >> 8, rows & 0xFF, rows >> 8]))
        out.append(raster[y * rb:(y + rows) * rb])
    out.append(b"\x1bd\x06\x1dV\x00")
    return b"".join(out)


def image_job(data, threshold):
    t0 = time.perf_counter()
    img = Image.open(io.BytesIO(data))
    img.load()
    img = img.convert("L")
    t1 = time.perf_counter()
    w, h = img.size
    if w != PAPER:
        img = img.resize((PAPER, max(1, int(h * PAPER / w))), Image.LANCZOS)
    out = encode(pack(img, threshold), img.size[0], img.size[1])
    t2 = time.perf_counter()
    return out, t1 - t0, t2 - t1


def rework(job, paper):
    t0 = time.perf_counter()
    rb = job[6] + 256 * job[7]
    h = job[8] + 256 * job[9]
    raster = job[10:10 + rb * h]
    img = Image.frombytes("1", (rb * 8, h), raster)
    img = img.point(lambda v: 0 if v else 255).convert("L")  # set bit = black
    img = img.point(lambda v: 0 if v < 128 else 255).filter(ImageFilter.MinFilter(3))
    img = img.resize((paper, max(1, int(h * paper / (rb * 8)))), Image.LANCZOS)
    out = encode(pack(img, 127), img.size[0], img.size[1])
    return out, time.perf_counter() - t0


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    if mode == "prepare":
        prepare(folder)
        return
    n = int(sys.argv[3])
    results = {}
    if mode == "lines":
        for lines in LINES:
            with open("%s/lines_%d.png" % (folder, lines), "rb") as f:
                data = f.read()
            runs = []
            for _ in range(line_runs(lines, n)):
                t = time.perf_counter()
                image_job(data, 140)
                runs.append(time.perf_counter() - t)
            results[str(lines)] = statistics.median(runs) * 1e6
        print(json.dumps(results))
        return
    for name, path, threshold in (("receipt", "receipt.png", 140), ("photo", "photo.jpg", 140)):
        with open(folder + "/" + path, "rb") as f:
            data = f.read()
        totals, decodes, posts = [], [], []
        for _ in range(n):
            t = time.perf_counter()
            _, d, p = image_job(data, threshold)
            totals.append(time.perf_counter() - t)
            decodes.append(d)
            posts.append(p)
        results[name] = {"total_us": statistics.median(totals) * 1e6, "decode_us": statistics.median(decodes) * 1e6,
                         "post_us": statistics.median(posts) * 1e6}
    with open(folder + "/web_job.bin", "rb") as f:
        job = f.read()
    runs = [rework(job, 576)[1] for _ in range(n)]
    results["rework"] = {"total_us": statistics.median(runs) * 1e6}
    print(json.dumps(results))


if __name__ == "__main__":
    main()
