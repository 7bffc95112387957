#!/usr/bin/env python3
"""Draws the tray menu's two item pictures (32 x 32 RGBA PNG, grey line art) with the standard library only.

    python3 tools/tray_icons/make_icons.py src/window_behavior/icons

Writes open.png (an open folder outline) and quit.png (a power symbol). The results are committed; the build
does not run this script.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 32
GREY = (0x6B, 0x72, 0x80)
SAMPLES = 8  # per axis: 64 coverage samples per pixel


def seg_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polyline(points, closed=False):
    pairs = list(zip(points, points[1:]))
    if closed:
        pairs.append((points[-1], points[0]))
    return lambda x, y: min(seg_distance(x, y, *a, *b) for a, b in pairs)


def arc(cx, cy, r, gap_centre_deg, gap_half_deg):
    """Distance to a circle of radius r with a gap around one direction (degrees, y pointing down)."""
    def dist(x, y):
        angle = math.degrees(math.atan2(y - cy, x - cx))
        off = (angle - gap_centre_deg + 180) % 360 - 180
        if abs(off) >= gap_half_deg:
            return abs(math.hypot(x - cx, y - cy) - r)
        # Nearest end of the arc (round cap).
        ends = [math.radians(gap_centre_deg + s * gap_half_deg) for s in (-1, 1)]
        return min(math.hypot(x - (cx + r * math.cos(e)), y - (cy + r * math.sin(e))) for e in ends)
    return dist


def render(shapes, half_width):
    pixels = bytearray()
    for py in range(SIZE):
        pixels.append(0)  # PNG filter type: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if min(shape(x, y) for shape in shapes) <= half_width:
                        hits += 1
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            pixels += bytes(GREY if alpha else (0, 0, 0)) + bytes([alpha])
    return bytes(pixels)


def png(raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def open_folder():
    back = polyline([(24.5, 13.5), (24.5, 10.5), (14.5, 10.5), (12, 7.5), (5, 7.5), (5, 24.5)])
    front = polyline([(5, 24.5), (9, 14.5), (28, 14.5), (23.5, 24.5)], closed=True)
    return render([back, front], 1.0)


def power():
    ring = arc(16, 17, 9.5, -90, 38)
    bar = polyline([(16, 4.5), (16, 15)])
    return render([ring, bar], 1.25)


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    (out / "open.png").write_bytes(png(open_folder()))
    (out / "quit.png").write_bytes(png(power()))


if __name__ == "__main__":
    main()
