#!/usr/bin/env python3
"""Draws the tray icons into pages/assets/tray: the product mark (a disc beside
a rounded bar, as pages/assets/mark.js draws it) at each tray size, near-black
for light panels ("-dark") and near-white for dark ones ("-light"), 8-bit RGBA
on a transparent ground. Run it again only when the mark changes."""
import pathlib
import struct
import zlib

SIZES = (16, 20, 24, 32, 40, 48)
SHADES = {"dark": (12, 12, 12), "light": (252, 252, 252)}
VIEW_W, VIEW_H = 205.8, 132.4
SAMPLES = 8  # per axis, for the edges' coverage


def inside(x, y):
    if (x - 66.2) ** 2 + (y - 66.2) ** 2 <= 66.2 ** 2:
        return True
    # The bar: x 146.4..205.8, y 0..132.4, corners of radius 29.7.
    if not (146.4 <= x <= 205.8 and 0 <= y <= 132.4):
        return False
    r = 29.7
    cx = min(max(x, 146.4 + r), 205.8 - r)
    cy = min(max(y, r), 132.4 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def draw(size, rgb):
    margin = size * 0.06
    scale = (size - 2 * margin) / VIEW_W
    top = (size - VIEW_H * scale) / 2
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES - margin) / scale
                    y = (py + (sy + 0.5) / SAMPLES - top) / scale
                    hits += inside(x, y)
            row += bytes(rgb) + bytes([round(255 * hits / SAMPLES ** 2)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


out = pathlib.Path(__file__).resolve().parent.parent / "pages" / "assets" / "tray"
out.mkdir(parents=True, exist_ok=True)
for size in SIZES:
    for name, rgb in SHADES.items():
        (out / f"strell-{size}-{name}.png").write_bytes(png(size, draw(size, rgb)))
