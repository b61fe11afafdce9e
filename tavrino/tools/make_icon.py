#!/usr/bin/python3
# Draws the product icon: a rounded teal tile with a short fretboard (six
# strings, three frets) and three pressed notes, as a 128x128 RGBA PNG.
import struct, sys, zlib

W = H = 128

def rounded_alpha(x, y, r=26):
    cx = min(max(x + 0.5, r), W - r)
    cy = min(max(y + 0.5, r), H - r)
    d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
    return max(0.0, min(1.0, r - d + 0.5))

def pixel(x, y):
    a = rounded_alpha(x, y)
    if a <= 0:
        return (0, 0, 0, 0)
    t = y / H
    r, g, b = int(14 + 20 * t), int(120 - 40 * t), int(112 - 30 * t)
    if 24 <= x < 104 and 22 <= y < 106:
        r, g, b = 30, 32, 38
        if (x - 24) % 27 < 3:
            r, g, b = 200, 196, 186
        for s in range(6):
            if abs(y - (30 + s * 14.6)) < 1.0 + s * 0.25:
                r, g, b = 236, 232, 222
        for (fx, fy) in ((51, 44), (78, 73), (64, 88)):
            if (x - fx) ** 2 + (y - fy) ** 2 < 36:
                r, g, b = 245, 184, 65
    return (r, g, b, int(round(a * 255)))

rows = b"".join(b"\x00" + bytes(c for x in range(W) for c in pixel(x, y)) for y in range(H))

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
