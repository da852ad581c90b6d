#!/usr/bin/env python3
"""Draws the shipped digit styles into this folder: NAME.png, glyphs 0 to 9
left to right, each a tenth of the width.

The PNGs are committed; run this again only to change them. Shapes are
sampled 4 x 4 times per pixel, so edges get partial cover."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = 4

# Seven segments: a top, b top right, c bottom right, d bottom, e bottom
# left, f top left, g middle.
SEGMENTS = {
    "0": "abcdef", "1": "bc", "2": "abged", "3": "abgcd", "4": "fgbc",
    "5": "afgcd", "6": "afgedc", "7": "abc", "8": "abcdefg", "9": "abcdfg",
}

# 5 x 7 dot matrix, top row first.
DOTS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11111", "00010", "00100", "00010", "00001", "10001", "01110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
}


def png(width, height, rgba):
    """A PNG of 8-bit RGBA rows, filter 0, from a flat list of 4-tuples."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for p in rgba[y * width:(y + 1) * width]:
            raw.extend(p)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def render(cell, height, cover, paint):
    """Ten glyphs: cover(digit, x, y) in [0, 1] per sample point, paint(x, y,
    cover) the pixel's RGBA."""
    pixels = []
    for y in range(height):
        for d in "0123456789":
            for x in range(cell):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        hits += cover(d, x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
                pixels.append(paint(d, x, y, hits / (SAMPLES * SAMPLES)))
    return pixels


def segment_boxes(left, top, width, height, thick):
    """Each segment's box (x0, y0, x1, y1) inside the given frame."""
    mid = top + height / 2
    right = left + width
    bottom = top + height
    return {
        "a": (left + thick, top, right - thick, top + thick),
        "d": (left + thick, bottom - thick, right - thick, bottom),
        "g": (left + thick, mid - thick / 2, right - thick, mid + thick / 2),
        "f": (left, top + thick, left + thick, mid - thick / 2),
        "b": (right - thick, top + thick, right, mid - thick / 2),
        "e": (left, mid + thick / 2, left + thick, bottom - thick),
        "c": (right - thick, mid + thick / 2, right, bottom - thick),
    }


def inside(box, x, y):
    return box[0] <= x < box[2] and box[1] <= y < box[3]


def led():
    """Red seven-segment digits on black, unlit segments dim: opaque, few
    colours."""
    cell, height = 14, 22
    boxes = segment_boxes(2, 2, 10, 18, 2)
    lit, unlit, black = (255, 40, 24, 255), (60, 10, 8, 255), (12, 10, 10, 255)

    def cover(d, x, y):
        for name, box in boxes.items():
            if inside(box, x, y):
                return 1 if name in SEGMENTS[d] else 0.5
        return 0

    def paint(d, x, y, c):
        # Whole pixels only: the boxes lie on the grid, so cover is 0, 0.5 or 1.
        return lit if c > 0.75 else unlit if c > 0.25 else black
    return cell, height, render(cell, height, cover, paint)


def dots():
    """Amber round dots of a 5 x 7 matrix on a clear ground: soft edges in
    alpha."""
    cell, height, pitch, radius = 18, 25, 3, 1.35
    left, top = (cell - 5 * pitch) / 2, (height - 7 * pitch) / 2

    def cover(d, x, y):
        column, row = int((x - left) // pitch), int((y - top) // pitch)
        if not (0 <= column < 5 and 0 <= row < 7) or DOTS[d][row][column] != "1":
            return 0
        cx, cy = left + (column + 0.5) * pitch, top + (row + 0.5) * pitch
        return 1 if (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius else 0

    def paint(d, x, y, c):
        return (255, 176, 32, round(255 * c)) if c > 0 else (0, 0, 0, 0)
    return cell, height, render(cell, height, cover, paint)


def slant():
    """Slanted seven-segment digits filled with a vertical blue-to-green
    ramp, edges soft, on a clear ground: more colours than a palette holds."""
    cell, height, lean = 16, 26, 0.18
    boxes = segment_boxes(3, 2, 10, 22, 2.6)

    def cover(d, x, y):
        sx = x + lean * (y - height / 2)  # lean the glyph to the right
        return 1 if any(inside(boxes[name], sx, y) for name in SEGMENTS[d]) else 0

    def paint(d, x, y, c):
        t = y / (height - 1)
        shade = 0.85 + 0.15 * math.sin(x * 0.7)
        rgb = (round(30 * shade), round((90 + 150 * t) * shade), round((250 - 120 * t) * shade))
        return rgb + (round(255 * c),) if c > 0 else (0, 0, 0, 0)
    return cell, height, render(cell, height, cover, paint)


def main():
    for name, draw in (("led", led), ("dots", dots), ("slant", slant)):
        cell, height, pixels = draw()
        with open(os.path.join(HERE, name + ".png"), "wb") as f:
            f.write(png(cell * 10, height, pixels))


if __name__ == "__main__":
    main()
