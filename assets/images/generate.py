#!/usr/bin/env python3
"""Draws the application's brand images (our own simple artwork) as PNG files.

Run from anywhere: python3 assets/images/generate.py. The output is committed; the build only
embeds it. Shapes are drawn with 4x4 supersampling so their edges are smooth.
"""
import math
import os
import shutil
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersampling per axis

THEMES = {
    "quorvane": (0x1E, 0x88, 0xE5),
    "plenvik": (0x2E, 0x9D, 0x5B),
    "tivara": (0x8E, 0x44, 0xAD),
}
WHITE = (255, 255, 255)
RED = (0xF4, 0x43, 0x36)
GREY = (0x9E, 0x9E, 0x9E)
GOLD = (0xF9, 0xA8, 0x25)
CLEAR = None  # cuts the shape out of what lies below it


def write_png(path, width, height, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def render(width, height, shapes):
    """shapes: list of (inside(x, y) -> bool, colour) painted in order over transparency."""
    out = bytearray(width * height * 4)
    for py in range(height):
        for px in range(width):
            r = g = b = a = 0.0
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    colour = None
                    for inside, c in shapes:
                        if inside(x, y):
                            colour = c
                    if colour is not CLEAR:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            i = (py * width + px) * 4
            if a:
                out[i:i + 4] = bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (SS * SS))))
    return out


def circle(cx, cy, radius):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def ring(cx, cy, outer, inner, gap_from=None, gap_to=None):
    def inside(x, y):
        d = (x - cx) ** 2 + (y - cy) ** 2
        if not (inner ** 2 <= d <= outer ** 2):
            return False
        if gap_from is None:
            return True
        angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return not (gap_from <= angle <= gap_to)
    return inside


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def star(cx, cy, outer, inner, points=5):
    vertices = []
    for i in range(points * 2):
        radius = outer if i % 2 == 0 else inner
        angle = math.pi * i / points - math.pi / 2
        vertices.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))

    def inside(x, y):
        hit = False
        j = len(vertices) - 1
        for i, (xi, yi) in enumerate(vertices):
            xj, yj = vertices[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def save(relative, width, height, shapes):
    write_png(os.path.join(HERE, relative), width, height, render(width, height, shapes))


def app_icon(colour):
    return [(circle(64, 64, 60), colour), (ring(64, 64, 40, 28), WHITE), (circle(64, 64, 14), WHITE)]


def plan_images():
    """The plan card's background and price disc, and the payment methods' pictures."""
    base = "themes/quorvane/"
    for name, tint in (("plan_bg", (0xE3, 0xF4, 0xEA)), ("plan_bg_vip", (0xFD, 0xEB, 0xDD))):
        save(base + name + ".png", 370, 140, [(circle(330, 20, 90), tint), (circle(250, 150, 60), tint)])
    save(base + "plan_price_bg.png", 70, 70, [(ring(35, 35, 33, 31), WHITE)])
    card_blue = (0x28, 0x3B, 0x8F)
    save(base + "card.png", 120, 76, [
        (rounded_rect(2, 6, 118, 70, 10), card_blue),
        (lambda x, y: 2 <= x <= 118 and 20 <= y <= 30, (0x1A, 0x23, 0x5C)),
        (rounded_rect(14, 40, 34, 56, 3), GOLD),
    ])
    save(base + "usdt.png", 76, 76, [
        (circle(38, 38, 36), (0x26, 0xA1, 0x7B)),
        (lambda x, y: 18 <= x <= 58 and 18 <= y <= 27, WHITE),
        (lambda x, y: 33 <= x <= 43 and 18 <= y <= 60, WHITE),
        (ring(38, 34, 20, 15, 200, 340), WHITE),
    ])
    save(base + "alipay.png", 76, 76, [
        (rounded_rect(2, 2, 74, 74, 16), (0x16, 0x77, 0xFF)),
        (ring(38, 38, 22, 14), WHITE),
        (lambda x, y: 16 <= x <= 60 and 34 <= y <= 42, WHITE),
    ])
    save(base + "wechat.png", 76, 76, [
        (rounded_rect(2, 2, 74, 74, 16), (0x07, 0xC1, 0x60)),
        (circle(30, 34, 16), WHITE),
        (circle(48, 44, 13), WHITE),
        (circle(48, 44, 10), (0x07, 0xC1, 0x60)),
    ])
    save(base + "paypal.png", 76, 76, [
        (rounded_rect(2, 2, 74, 74, 16), (0x00, 0x30, 0x87)),
        (lambda x, y: 24 <= x <= 33 and 16 <= y <= 60, WHITE),
        (ring(36, 29, 14, 7, 90, 270), WHITE),
        (lambda x, y: 28 <= x <= 36 and 15 <= y <= 22, WHITE),
        (lambda x, y: 28 <= x <= 36 and 36 <= y <= 43, WHITE),
    ])


def poster_backgrounds():
    """The posters' backgrounds per theme (JPEG through ImageMagick's convert): a dark field with
    soft discs in the theme's accent colour."""
    accents = {"quorvane": (0x0E, 0xBA, 0x6C), "plenvik": (0xE6, 0x51, 0x00), "tivara": (0xF8, 0xB5, 0x00)}
    width, height = 190, 280
    for theme, accent in accents.items():
        field = (0x12, 0x24, 0x39)
        mix = lambda t: tuple(round(f + (a - f) * t) for f, a in zip(field, accent))
        shapes = [
            (lambda x, y: True, field),
            (circle(170, 30, 80), mix(0.25)),
            (circle(20, 250, 70), mix(0.18)),
            (circle(150, 220, 30), mix(0.35)),
            (ring(40, 60, 26, 22), mix(0.45)),
        ]
        with tempfile.TemporaryDirectory() as folder:
            png = os.path.join(folder, "poster.png")
            write_png(png, width, height, render(width, height, shapes))
            target = os.path.join(HERE, f"themes/{theme}/poster_background.jpg")
            subprocess.run([shutil.which("convert") or "convert", png, "-strip", "-quality", "88", target], check=True)


def main():
    plan_images()
    poster_backgrounds()
    save("icon.png", 128, 128, app_icon(THEMES["plenvik"]))
    for theme, colour in THEMES.items():
        base = f"themes/{theme}/"
        save(base + "loading.png", 96, 96, [(ring(48, 48, 40, 30, 300, 360), colour)])
        # The mark is cut out, so that the picture keeps its shape when it is drawn tinted.
        save(base + "error.png", 96, 96, [
            (circle(48, 48, 44), RED),
            (rounded_rect(42, 20, 54, 58, 6), CLEAR),
            (circle(48, 72, 7), CLEAR),
        ])
        for name, fill in (("free_badge", GREY), ("regular_badge", colour), ("vip_badge", GOLD)):
            save(base + name + ".png", 96, 40, [(rounded_rect(2, 2, 94, 38, 18), fill), (star(48, 20, 14, 6), WHITE)])
        save(f"alias/{theme}/icon.png", 128, 128, app_icon(colour))
        # The tray icon; "_check" while the tunnel is up and verified (a green mark below right).
        save(f"alias/{theme}/app_icon.png", 64, 64, [(circle(32, 32, 30), colour), (ring(32, 32, 20, 14), WHITE)])
        save(f"alias/{theme}/app_icon_check.png", 64, 64, [
            (circle(32, 32, 30), colour), (ring(32, 32, 20, 14), WHITE),
            (circle(48, 48, 15), WHITE), (circle(48, 48, 12), (0x4C, 0xAF, 0x50)),
        ])
        save(f"alias/{theme}/flag.png", 64, 44, [
            (rounded_rect(0, 0, 64, 44, 6), colour),
            (lambda x, y: 0 <= x <= 64 and 15 <= y <= 29, WHITE),
        ])
        logo = [(rounded_rect(4, 8, 316, 88, 40), colour), (circle(48, 48, 28), WHITE), (ring(48, 48, 18, 10), colour)]
        save(f"alias/{theme}/logo.png", 320, 96, logo)
        save(f"alias/{theme}/logo_en.png", 320, 96, logo + [(rounded_rect(96, 40, 290, 56, 8), WHITE)])


if __name__ == "__main__":
    main()
