#!/usr/bin/env python3
"""Draws the program's icons as PNG files next to this script.

  app_16/32.png        icon 128, the application: a board with a down arrow
  device_16/32.png     icon 129, a USB plug with a green check mark
  no_device_16/32.png  icon 130, the same plug with a red cross

The plug pictures are drawn from one function and differ only in the mark.
In the 16 x 16 images the mark is cut out of the dark body (transparent).
Run it again after a change; the output is deterministic.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TRANSPARENT = (0, 0, 0, 0)
DARK = (0x33, 0x33, 0x33, 255)
WHITE = (255, 255, 255, 255)
GREEN = (0x00, 0xFF, 0x00, 255)
RED = (0xFF, 0x00, 0x00, 255)
BLUE = (0x1E, 0x5A, 0xA8, 255)
OUTLINE = (0x80, 0x80, 0x80, 255)


def write_png(path, pixels, size):
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def canvas(size):
    return [[TRANSPARENT] * size for _ in range(size)]


def rect(px, x0, y0, x1, y1, colour):
    """Fills x0..x1, y0..y1 inclusive."""
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            px[y][x] = colour


def segment(px, a, b, width, colour, inside=None):
    """A thick line from a to b (pixel centres), optionally only where inside(x, y)."""
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    for y in range(len(px)):
        for x in range(len(px)):
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            cx, cy = ax + t * dx, ay + t * dy
            if (x - cx) ** 2 + (y - cy) ** 2 <= (width / 2) ** 2 and (inside is None or inside(x, y)):
                px[y][x] = colour


def plug(size, mark):
    """The USB plug; mark is 'check' or 'cross'."""
    px = canvas(size)
    s = size / 32.0

    def sc(v):
        return int(round(v * s))

    # White connector with a grey outline and two square openings.
    rect(px, sc(9), sc(1), sc(22), sc(11), OUTLINE)
    rect(px, sc(10), sc(2), sc(21), sc(11), WHITE)
    if size > 16:
        rect(px, 12, 5, 14, 7, DARK)
        rect(px, 17, 5, 19, 7, DARK)
    else:  # one pixel each, so the two stay apart
        rect(px, 6, 3, 6, 3, DARK)
        rect(px, 9, 3, 9, 3, DARK)
    # Dark body and the cable stub below it.
    rect(px, sc(6), sc(12), sc(25), sc(27), DARK)
    rect(px, sc(13), sc(28), sc(18), size - 1, DARK)

    small = size <= 16
    colour = TRANSPARENT if small else (GREEN if mark == "check" else RED)
    width = 2.0 if small else 3.0
    on_body = lambda x, y: sc(6) <= x <= sc(25) and sc(12) <= y <= sc(27)
    if mark == "check":
        segment(px, (9 * s, 20 * s), (13.5 * s, 24.5 * s), width, colour, on_body)
        segment(px, (13.5 * s, 24.5 * s), (22 * s, 15 * s), width, colour, on_body)
    else:
        segment(px, (10 * s, 15 * s), (21 * s, 25 * s), width, colour, on_body)
        segment(px, (21 * s, 15 * s), (10 * s, 25 * s), width, colour, on_body)
    return px


def application(size):
    """A blue board with a white arrow pointing down into it."""
    px = canvas(size)
    s = size / 32.0

    def sc(v):
        return int(round(v * s))

    rect(px, sc(3), sc(3), sc(28), sc(28), BLUE)
    rect(px, sc(14), sc(7), sc(17), sc(17), WHITE)
    for row in range(sc(6)):
        rect(px, sc(9) + row, sc(17) + row, sc(22) - row, sc(17) + row, WHITE)
    rect(px, sc(8), sc(24), sc(23), sc(25), WHITE)
    return px


def main():
    for size in (16, 32):
        write_png(os.path.join(HERE, f"app_{size}.png"), application(size), size)
        write_png(os.path.join(HERE, f"device_{size}.png"), plug(size, "check"), size)
        write_png(os.path.join(HERE, f"no_device_{size}.png"), plug(size, "cross"), size)


if __name__ == "__main__":
    main()
