#!/usr/bin/python3
"""Draws the window's PNG images (resources/images/, with their resource names in
resources/images/resources.txt) and the program icon (resources/icon/101_<size>.png).

Every image is drawn at least as large as the boxes the layouts put it in (images are blended
1:1 from their top-left corner and never scaled), as 8-bit RGBA. The pictures are made from
shapes and gradients only, so running the script again gives the same pixels.

Run with Debian's interpreter, which has Pillow (python3-pil):
    /usr/bin/python3 tools/make_ui_images.py [resources folder]
The wordmark of the logo uses DejaVu Sans Bold from fonts-dejavu-core.
"""

import math
import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

# Shapes are drawn this many times larger and scaled down, for smooth edges.
SCALE = 4

ACCENT = (0, 174, 255)  # the links' and the small buttons' text colour
WORDMARK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Resource name -> file name; written out as resources.txt for the resource table.
RESOURCES = []


def register(name, filename):
    RESOURCES.append((name, filename))


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(a, b, t))) for a, b in zip(c1, c2))


def smoothstep(t):
    t = max(0.0, min(1.0, t))
    return t * t * (3 - 2 * t)


def vertical_gradient(w, h, stops):
    """A w x h RGBA image whose rows run through the (position 0..1, RGBA colour) stops."""
    image = Image.new("RGBA", (w, h))
    draw = ImageDraw.Draw(image)
    for y in range(h):
        t = y / max(1, h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                draw.line([(0, y), (w - 1, y)], fill=mix(c0, c1, (t - p0) / max(1e-9, p1 - p0)))
                break
    return image


def horizontal_mask(w, h, profile):
    """An L image whose column x has the value profile(x / (w - 1)) * 255."""
    mask = Image.new("L", (w, h))
    draw = ImageDraw.Draw(mask)
    for x in range(w):
        draw.line([(x, 0), (x, h - 1)], fill=int(round(255 * profile(x / max(1, w - 1)))))
    return mask


def shape(w, h, paint):
    """Calls paint(draw, s) on a canvas SCALE times larger, then scales it down to w x h."""
    big = Image.new("RGBA", (w * SCALE, h * SCALE), (0, 0, 0, 0))
    paint(ImageDraw.Draw(big), SCALE)
    return big.resize((w, h), Image.LANCZOS)


def rounded_mask(w, h, radius):
    """Opaque inside a rounded rectangle covering the whole image, transparent outside."""
    big = Image.new("L", (w * SCALE, h * SCALE), 0)
    ImageDraw.Draw(big).rounded_rectangle(
        [0, 0, w * SCALE - 1, h * SCALE - 1], radius=radius * SCALE, fill=255)
    return big.resize((w, h), Image.LANCZOS)


def with_alpha(image, mask):
    """The image with its alpha multiplied by the mask."""
    alpha = Image.composite(image.getchannel("A"), Image.new("L", image.size, 0), mask)
    out = image.copy()
    out.putalpha(alpha)
    return out


def window_frame(image, radius):
    """Rounds the window's corners and draws a faint inner border."""
    w, h = image.size
    border = shape(w, h, lambda d, s: d.rounded_rectangle(
        [s // 2, s // 2, w * s - s // 2 - 1, h * s - s // 2 - 1], radius=radius * s,
        outline=(255, 255, 255, 30), width=s))
    image = Image.alpha_composite(image, border)
    return with_alpha(image, rounded_mask(w, h, radius))


def ridge(x, base, waves):
    return base + sum(a * math.sin(x * f + p) for a, f, p in waves)


def moor_layers(w, h, layers, mist):
    """Rolling hills: each layer is (base height, waves, colour), back to front."""
    out = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    for index, (base, waves, colour) in enumerate(layers):
        def paint(draw, s, base=base, waves=waves, colour=colour):
            points = [(0, h * s)]
            for x in range(0, w * s + 1, s):
                points.append((x, ridge(x / s, base, waves) * s))
            points.append((w * s, h * s))
            draw.polygon(points, fill=colour)
        out = Image.alpha_composite(out, shape(w, h, paint))
        if index < len(mist):
            top, height, alpha = mist[index]
            band = vertical_gradient(w, h, [
                (0.0, (150, 170, 200, 0)), (max(0.0, top / h), (150, 170, 200, 0)),
                (min(1.0, (top + height / 2) / h), (150, 170, 200, alpha)),
                (min(1.0, (top + height) / h), (150, 170, 200, 0)), (1.0, (150, 170, 200, 0))])
            out = Image.alpha_composite(out, band)
    return out


def radial_glow(w, h, cx, cy, radius, colour, strength):
    glow = Image.new("RGBA", (w, h), colour + (0,))
    mask = Image.new("L", (w, h), 0)
    draw = ImageDraw.Draw(mask)
    steps = 48
    for i in range(steps, 0, -1):
        r = radius * i / steps
        value = int(round(255 * strength * (1 - i / steps) ** 2))
        draw.ellipse([cx - r, cy - r, cx + r, cy + r], fill=value)
    glow.putalpha(mask.filter(ImageFilter.GaussianBlur(2)))
    return glow


# --- Backgrounds ----------------------------------------------------------------------------

def product_background():
    w, h = 738, 468
    image = vertical_gradient(w, h, [(0.0, (22, 29, 41, 255)), (1.0, (11, 15, 21, 255))])

    # The picture on the left, behind no text: a moor at dusk under a low moon.
    pw = 360
    art = vertical_gradient(pw, h, [
        (0.0, (24, 33, 52, 255)), (0.55, (44, 58, 84, 255)), (0.72, (70, 78, 98, 255)),
        (1.0, (20, 24, 32, 255))])
    art = Image.alpha_composite(art, radial_glow(pw, h, 150, 250, 140, (190, 205, 230), 0.45))
    moon = shape(pw, h, lambda d, s: d.ellipse(
        [138 * s, 232 * s, 162 * s, 256 * s], fill=(226, 232, 242, 235)))
    art = Image.alpha_composite(art, moon)
    art = Image.alpha_composite(art, moor_layers(pw, h, [
        (300, [(10, 0.021, 0.4), (5, 0.057, 1.3), (2, 0.13, 0.2)], (52, 62, 82, 255)),
        (322, [(9, 0.016, 2.1), (4, 0.049, 0.7), (2, 0.11, 1.9)], (36, 44, 60, 255)),
        (350, [(12, 0.012, 4.0), (5, 0.041, 2.6), (1.5, 0.15, 0.3)], (24, 30, 42, 255)),
        (392, [(14, 0.009, 1.1), (6, 0.033, 3.3), (2, 0.09, 2.2)], (14, 18, 26, 255)),
    ], mist=[(300, 40, 60), (330, 44, 44), (362, 50, 30)]))
    # A lone tower on the far ridge.
    tower = shape(pw, h, lambda d, s: (
        d.rectangle([92 * s, 276 * s, 99 * s, 312 * s], fill=(40, 48, 66, 255)),
        d.polygon([(90 * s, 277 * s), (95.5 * s, 266 * s), (101 * s, 277 * s)],
                  fill=(40, 48, 66, 255)),
        d.rectangle([94.5 * s, 283 * s, 96.5 * s, 286 * s], fill=(255, 196, 120, 220))))
    art = Image.alpha_composite(art, tower)
    # Fades into the plain background before the texts begin (x 254).
    art = with_alpha(art, horizontal_mask(pw, h, lambda t: 1 - smoothstep((t - 0.3) / 0.7)))
    image.alpha_composite(art, (0, 0))

    # A faint accent glow behind the header area.
    image = Image.alpha_composite(image, radial_glow(w, h, 520, 20, 300, ACCENT, 0.10))
    return window_frame(image, 6)


def bootstrap_background():
    w, h = 408, 108
    image = vertical_gradient(w, h, [(0.0, (24, 32, 45, 255)), (1.0, (13, 17, 24, 255))])
    hills = moor_layers(w, h, [
        (92, [(5, 0.02, 0.9), (3, 0.061, 2.0)], (30, 38, 52, 255)),
        (100, [(4, 0.015, 2.7), (2, 0.05, 0.4)], (19, 24, 34, 255)),
    ], mist=[])
    image = Image.alpha_composite(image, hills)
    image = Image.alpha_composite(image, radial_glow(w, h, 60, 0, 160, ACCENT, 0.12))
    # The product's mark in the top-left corner.
    image.alpha_composite(emblem(18, (205, 215, 230)), (12, 9))
    return window_frame(image, 5)


# --- Window buttons -------------------------------------------------------------------------

def window_button(kind, hover):
    w, h = 21, 19

    def paint(d, s):
        if hover:
            fill = (232, 57, 57, 230) if kind == "close" else (255, 255, 255, 38)
            d.rounded_rectangle([0, 0, w * s - 1, h * s - 1], radius=3 * s, fill=fill)
        colour = (255, 255, 255, 255) if hover else (190, 198, 210, 220)
        cx, cy = w * s / 2, h * s / 2
        if kind == "close":
            r = 3.6 * s
            d.line([(cx - r, cy - r), (cx + r, cy + r)], fill=colour, width=int(1.4 * s))
            d.line([(cx - r, cy + r), (cx + r, cy - r)], fill=colour, width=int(1.4 * s))
        else:
            d.line([(cx - 4 * s, cy + 2.5 * s), (cx + 4 * s, cy + 2.5 * s)], fill=colour,
                   width=int(1.4 * s))
    return shape(w, h, paint)


def round_window_button(colour, glyph, state):
    """The round close and minimise buttons of the layouts' other window style (hidden by the
    program, but drawn so that every image a layout names exists)."""
    w = h = 14

    def paint(d, s):
        fill = {
            "normal": colour + (255,),
            "hover": colour + (255,),
            "pressed": tuple(int(c * 0.7) for c in colour) + (255,),
            "disabled": (92, 100, 112, 200),
        }[state]
        d.ellipse([0, 0, w * s - 1, h * s - 1], fill=fill,
                  outline=tuple(int(c * 0.6) for c in fill[:3]) + (255,), width=s // 2)
        if state in ("hover", "pressed"):
            ink = (60, 20, 10, 220)
            c, r = w * s / 2, 3 * s
            if glyph == "close":
                d.line([(c - r, c - r), (c + r, c + r)], fill=ink, width=int(1.3 * s))
                d.line([(c - r, c + r), (c + r, c - r)], fill=ink, width=int(1.3 * s))
            else:
                d.line([(c - r, c), (c + r, c)], fill=ink, width=int(1.3 * s))
    return shape(w, h, paint)


# --- Buttons --------------------------------------------------------------------------------

def primary_button(state):
    w, h = 165, 36
    top, bottom, highlight = {
        "normal": ((16, 160, 244), (0, 116, 204), 70),
        "over": ((52, 184, 255), (10, 140, 230), 90),
        "down": ((0, 102, 178), (0, 84, 150), 0),
        "disabled": ((44, 54, 68), (36, 44, 56), 20),
    }[state]
    body = vertical_gradient(w, h, [(0.0, top + (255,)), (1.0, bottom + (255,))])
    line = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ImageDraw.Draw(line).line([(3, 1), (w - 4, 1)], fill=(255, 255, 255, highlight))
    body = Image.alpha_composite(body, line)
    if state == "down":
        shade = vertical_gradient(w, h, [(0.0, (0, 0, 0, 60)), (0.25, (0, 0, 0, 0)),
                                         (1.0, (0, 0, 0, 0))])
        body = Image.alpha_composite(body, shade)
    return with_alpha(body, rounded_mask(w, h, 3))


def small_button(state):
    w, h = 92, 36
    border, fill = {
        "normal": (ACCENT + (150,), ACCENT + (0,)),
        "over": (ACCENT + (255,), ACCENT + (30,)),
        "down": (ACCENT + (255,), ACCENT + (64,)),
        "disabled": ((120, 130, 145, 80), (0, 0, 0, 0)),
    }[state]
    return shape(w, h, lambda d, s: d.rounded_rectangle(
        [s // 2, s // 2, w * s - s // 2 - 1, h * s - s // 2 - 1], radius=3 * s, fill=fill,
        outline=border, width=s))


# --- Progress bars --------------------------------------------------------------------------

def progress_empty(w):
    h = 22

    def paint(d, s):
        # The track sits around the bar range (x 6 to w - 6, y 6 to 16).
        d.rounded_rectangle([4 * s, 4 * s, (w - 4) * s - 1, 18 * s - 1], radius=7 * s,
                            fill=(4, 7, 11, 200), outline=(255, 255, 255, 34), width=s)
    track = shape(w, h, paint)
    inner = vertical_gradient(w, h, [(0.0, (0, 0, 0, 0)), (6 / 21, (0, 0, 0, 0)),
                                     (7 / 21, (0, 0, 0, 90)), (11 / 21, (0, 0, 0, 0)),
                                     (1.0, (0, 0, 0, 0))])
    return Image.alpha_composite(track, with_alpha(inner, horizontal_mask(
        w, h, lambda t: 1.0 if 6 <= t * (w - 1) <= w - 7 else 0.0)))


def progress_full(w):
    h = 22
    fill = vertical_gradient(w, h, [
        (0.0, (0, 0, 0, 0)), (5.99 / 21, (0, 0, 0, 0)), (6 / 21, (120, 214, 255, 255)),
        (9 / 21, (24, 178, 255, 255)), (15 / 21, (0, 120, 214, 255)),
        (15.99 / 21, (0, 104, 196, 255)), (16 / 21, (0, 0, 0, 0)), (1.0, (0, 0, 0, 0))])
    mask = shape(w, h, lambda d, s: d.rounded_rectangle(
        [6 * s, 6 * s, (w - 6) * s - 1, 16 * s - 1], radius=5 * s, fill=(255, 255, 255, 255)))
    return with_alpha(fill, mask.getchannel("A"))


def progress_lead():
    # The fill ends at x 51, and the bar's middle is row 14 (lead box [-51, -9, 60, 28]).
    w, h = 60, 28
    tail = Image.new("RGBA", (w, h), (150, 225, 255, 0))
    mask = Image.new("L", (w, h), 0)
    draw = ImageDraw.Draw(mask)
    for x in range(w):
        if x <= 51:
            t = x / 51
            value = 150 * t ** 2.2
            half = 2.0 + 2.5 * t
        else:
            value = 150 * max(0.0, 1 - (x - 51) / 6)
            half = 4.5
        draw.line([(x, 14 - half), (x, 14 + half)], fill=int(round(value)))
    tail.putalpha(mask.filter(ImageFilter.GaussianBlur(1.2)))
    glow = radial_glow(w, h, 51, 14, 13, (170, 230, 255), 0.9)
    core = shape(w, h, lambda d, s: d.ellipse(
        [48.5 * s, 11.5 * s, 53.5 * s, 16.5 * s], fill=(255, 255, 255, 235)))
    return Image.alpha_composite(Image.alpha_composite(tail, glow), core)


# --- Small pictures -------------------------------------------------------------------------

def line_h():
    w, h = 440, 1
    line = Image.new("RGBA", (w, h), (255, 255, 255, 255))
    return with_alpha(line, horizontal_mask(
        w, h, lambda t: 0.22 * (1 - smoothstep((t - 0.6) / 0.4))))


def check_box():
    w = h = 20
    return shape(w, h, lambda d, s: d.rounded_rectangle(
        [s // 2, s // 2, w * s - s // 2 - 1, h * s - s // 2 - 1], radius=3 * s,
        fill=(0, 0, 0, 90), outline=(255, 255, 255, 95), width=s))


def check_mark():
    w = h = 20

    def paint(d, s):
        d.rounded_rectangle([0, 0, w * s - 1, h * s - 1], radius=3 * s, fill=ACCENT + (255,))
        d.line([(5 * s, 10.5 * s), (8.5 * s, 14 * s), (15 * s, 6.5 * s)],
               fill=(255, 255, 255, 255), width=int(2.2 * s), joint="curve")
    return shape(w, h, paint)


def deny():
    w = h = 11

    def paint(d, s):
        d.ellipse([0, 0, w * s - 1, h * s - 1], fill=(240, 52, 52, 255))
        d.line([(3 * s, 5.5 * s), (8 * s, 5.5 * s)], fill=(255, 255, 255, 255),
               width=int(1.6 * s))
    return shape(w, h, paint)


def link_icon():
    w, h = 11, 10

    def paint(d, s):
        colour = ACCENT + (255,)
        width = int(1.2 * s)
        # A box open at its top-right corner, and an arrow leaving through the gap.
        d.line([(5 * s, 2 * s), (1 * s, 2 * s), (1 * s, 9 * s), (8 * s, 9 * s),
                (8 * s, 5.5 * s)], fill=colour, width=width, joint="curve")
        d.line([(4.5 * s, 5.5 * s), (10 * s, 0.5 * s)], fill=colour, width=width)
        d.polygon([(6.5 * s, 0), (11 * s, 0), (11 * s, 4.5 * s)], fill=colour)
    return shape(w, h, paint)


def emblem(size, colour):
    """The mark: a chevron under a peak inside a diamond."""
    def paint(d, s):
        n = size * s
        c = n / 2
        width = max(s, int(n * 0.07))
        d.polygon([(c, 0), (n - 1, c), (c, n - 1), (0, c)], outline=colour + (255,),
                  width=width)
        d.line([(n * 0.27, n * 0.40), (c, n * 0.72), (n * 0.73, n * 0.40)],
               fill=ACCENT + (255,), width=int(width * 1.3), joint="curve")
        d.line([(n * 0.36, n * 0.36), (c, n * 0.22), (n * 0.64, n * 0.36)],
               fill=colour + (255,), width=width, joint="curve")
    return shape(size, size, paint)


def logo():
    w, h = 237, 54
    image = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    image.alpha_composite(emblem(44, (235, 240, 248)), (4, 5))
    font = ImageFont.truetype(WORDMARK_FONT, 30 * SCALE)
    big = Image.new("RGBA", (w * SCALE, h * SCALE), (0, 0, 0, 0))
    draw = ImageDraw.Draw(big)
    x = 60 * SCALE
    for letter in "VEMO":
        draw.text((x, 11 * SCALE), letter, font=font, fill=(240, 244, 250, 255))
        x += draw.textlength(letter, font=font) + 5 * SCALE
    draw.line([(62 * SCALE, 47 * SCALE), (x - 5 * SCALE, 47 * SCALE)], fill=ACCENT + (255,),
              width=2 * SCALE)
    return Image.alpha_composite(image, big.resize((w, h), Image.LANCZOS))


def error_shade():
    w, h = 500, 21
    shade = vertical_gradient(w, h, [(0.0, (0, 0, 0, 110)), (1.0, (0, 0, 0, 0))])
    top = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    ImageDraw.Draw(top).line([(0, 0), (w - 1, 0)], fill=(255, 255, 255, 40))
    shade = Image.alpha_composite(shade, top)
    return with_alpha(shade, horizontal_mask(
        w, h, lambda t: smoothstep(t / 0.15) * (1 - smoothstep((t - 0.85) / 0.15))))


def icon(size):
    image = shape(size, size, lambda d, s: d.rounded_rectangle(
        [0, 0, size * s - 1, size * s - 1], radius=size * s // 5, fill=(20, 27, 38, 255)))
    inset = max(1, size // 8)
    image.alpha_composite(emblem(size - 2 * inset, (220, 228, 240)), (inset, inset))
    return image


# --- Output ---------------------------------------------------------------------------------

def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    resources = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources")
    images = os.path.join(resources, "images")
    icons = os.path.join(resources, "icon")
    os.makedirs(images, exist_ok=True)
    os.makedirs(icons, exist_ok=True)

    def save(name, filename, image):
        register(name, filename)
        image.save(os.path.join(images, filename), "PNG", optimize=True)

    save("IDB_BG_BOOTSTRAP", "bg_small_window.png", bootstrap_background())
    save("IDB_BG_PRODUCT", "vsm_background.png", product_background())
    save("IDB_BTN_EXIT_DISABLED", "btn_win_close_normal.png", window_button("close", False))
    save("IDB_BTN_EXIT_DOWN", "btn_win_close_hover.png", window_button("close", True))
    save("IDB_BTN_MIN_DISABLED", "btn_win_minimize_normal.png", window_button("min", False))
    save("IDB_BTN_MIN_DOWN", "btn_win_minimize_hover.png", window_button("min", True))
    # No asset pair names these, so the file name is the resource name.
    save("btn_mac_disabled.png", "btn_mac_disabled.png",
         round_window_button((0, 0, 0), "close", "disabled"))
    for state in ("normal", "hover", "pressed"):
        for colour_name, colour, glyph in (("red", (255, 95, 86), "close"),
                                           ("yellow", (255, 189, 46), "minimize")):
            filename = f"btn_mac_{colour_name}_{state}.png"
            save(filename, filename, round_window_button(colour, glyph, state))
    states = [("disabled", "DISABLED"), ("down", "DOWN"), ("normal", "NORMAL"), ("over", "OVER")]
    for state, suffix in states:
        save("IDB_BTN_PRIMARY_" + suffix, f"btn_long_{state}.png", primary_button(state))
    for state, suffix in states:
        save("IDB_BTN_SMALL_" + suffix, f"btn_small_{state}.png", small_button(state))
    save("IDB_SM_PROGRESSBAR_EMPTY", "progressbar_small_empty.png", progress_empty(362))
    save("IDB_SM_PROGRESSBAR_FULL", "progressbar_small_full.png", progress_full(362))
    save("IDB_IMG_PROGRESSBAR_EMPTY", "progressbar_large_empty.png", progress_empty(451))
    save("IDB_IMG_PROGRESSBAR_FULL", "progressbar_large_full.png", progress_full(451))
    save("IDB_IMG_PROGRESSBAR_LEAD", "progressbar_lead.png", progress_lead())
    save("IDB_HLINE", "img_line_h.png", line_h())
    save("IDB_CHECK_BOX", "btn_chk_box.png", check_box())
    save("IDB_CHECK_MARK", "btn_chk_mark.png", check_mark())
    save("IDB_LINK", "img_link.png", link_icon())
    save("IDB_DENY", "img_deny.png", deny())
    save("IDB_VEMO_LOGO", "img_vemologo.png", logo())
    save("IDB_IMG_ERROR_SHADE", "img_error_shade.png", error_shade())

    with open(os.path.join(images, "resources.txt"), "w") as mapping:
        mapping.write("# Resource name and file of every image; made by tools/make_ui_images.py.\n")
        for name, filename in RESOURCES:
            mapping.write(f"{name} {filename}\n")

    # The window icon 101: one PNG per size, which the build packs into one icon resource.
    for size in (16, 32):
        icon(size).save(os.path.join(icons, f"101_{size}.png"), "PNG", optimize=True)


if __name__ == "__main__":
    main()
