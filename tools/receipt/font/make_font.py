#!/usr/bin/env python3
"""Writes receipt_font.cpp: the receipt renderer's built-in fonts.

Font A (12x24 dots) is one face across scripts: the 24-dot fixed fonts of
ETL (Debian's xfonts-intl-european and xfonts-intl-asian: Latin 1 to 5,
Greek, Cyrillic, Hebrew, Vietnamese; "You can use, copy, modify, distribute
these files for free"), with katakana from Sony's 12x24rk (xfonts-base, the
Sony licence in COPYING.fonts beside this script), Thai from thai24 by Manop
Wongsaisuwan (xfonts-intl-asian, free to use, copy, modify and distribute)
and what they lack from misc-fixed 10x20 (public domain), set in the middle of
the cell. Font B (9x17 dots) is misc-fixed 9x18 (public domain) without its
top row. The box-drawing, block and graphic characters of both are drawn here
so that they join across cells as a printer's do. The glyphs kept are those
of every ESC t table (Python's codecs, and code_tables.cpp for the tables
written there) and of the ESC R sets. Run it again after changing a table:

    tools/receipt/font/make_font.py [FONT-DIR] > tools/receipt/receipt_font.cpp

FONT-DIR defaults to /usr/share/fonts/X11/misc.
"""
import gzip
import math
import os
import re
import struct
import subprocess
import sys
import unicodedata

# ESC t n: the code tables of the first page of the command reference, with
# Python's codec for each (kept in kCodePages for tools).
CODE_PAGES = [
    (0, "cp437"), (2, "cp850"), (3, "cp860"), (4, "cp863"), (5, "cp865"),
    (16, "cp1252"), (17, "cp866"), (18, "cp852"), (19, "cp858"),
]
# Every other ESC t table's codec; those Python lacks come from code_tables.cpp
# or are left to the renderer's run-time fonts.
MORE_CODECS = ["cp857", "cp737", "iso8859_7", "tis_620", "cp874", "cp720", "cp775", "cp855", "cp861", "cp862",
               "cp864", "cp869", "iso8859_2", "iso8859_15", "cp1125", "cp1250", "cp1251", "cp1253", "cp1254",
               "cp1255", "cp1256", "cp1257", "cp1258", "kz1048"]
# The characters the ESC R sets put at 0x23..0x7E.
NATIONAL = "£§°ÄÅÆÉÑÖØÜßàäåæçèéìíñòóöøùúüĐđŠšŽžČčĆć¡¿¥₩₧₫¤¨"

# Font A's face: each ETL font with the charset it is encoded in, first first.
ETL_FACES = [("lt1-24-etl", "latin_1"), ("lt2-24-etl", "iso8859_2"), ("lt3-24-etl", "iso8859_3"),
             ("lt4-24-etl", "iso8859_4"), ("lt5-24-etl", "iso8859_9"), ("grk24-etl", "iso8859_7"),
             ("cyr24-etl", "iso8859_5"), ("heb24-etl", "iso8859_8"), ("visc24-etl", "VISCII")]

PCF_ACCELERATORS, PCF_METRICS, PCF_BITMAPS, PCF_BDF_ENCODINGS, PCF_BDF_ACCELERATORS = 1 << 1, 1 << 2, 1 << 3, 1 << 5, 1 << 8


class Pcf:
    def __init__(self, data):
        if data[:4] != b"\x01fcp":
            raise SystemExit("not a PCF font")
        (count,) = struct.unpack_from("<i", data, 4)
        self.data = data
        self.tables = {}
        for i in range(count):
            kind, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
            self.tables[kind] = (fmt, offset)
        self.metrics = self._metrics()
        self.bitmaps = self._bitmaps()
        self.encoding = self._encodings()
        self.ascent, self.descent = self._accelerators()

    def _table(self, kind):
        _, offset = self.tables[kind]
        (fmt,) = struct.unpack_from("<i", self.data, offset)
        return fmt, offset + 4, ">" if fmt & 4 else "<"

    def _metrics(self):
        fmt, pos, e = self._table(PCF_METRICS)
        out = []
        if fmt & 0x100:  # compressed: five unsigned bytes, each offset by 0x80
            (n,) = struct.unpack_from(e + "h", self.data, pos)
            pos += 2
            for i in range(n):
                lsb, rsb, w, asc, desc = (b - 0x80 for b in self.data[pos + 5 * i:pos + 5 * i + 5])
                out.append((lsb, rsb, w, asc, desc))
        else:
            (n,) = struct.unpack_from(e + "i", self.data, pos)
            pos += 4
            for i in range(n):
                out.append(struct.unpack_from(e + "hhhhh", self.data, pos + 12 * i))
        return out

    def _bitmaps(self):
        fmt, pos, e = self._table(PCF_BITMAPS)
        if not fmt & 8 or not fmt & 4:
            raise SystemExit("only PCF bitmaps with the most significant byte and bit first are read")
        (n,) = struct.unpack_from(e + "i", self.data, pos)
        offsets = struct.unpack_from(e + "%di" % n, self.data, pos + 4)
        start = pos + 4 + 4 * n + 16
        pad = 1 << (fmt & 3)
        glyphs = []
        for i, off in enumerate(offsets):
            lsb, rsb, _, asc, desc = self.metrics[i]
            width, rows = rsb - lsb, asc + desc
            stride = ((width + 7) // 8 + pad - 1) // pad * pad
            bits = []
            for r in range(rows):
                row = self.data[start + off + r * stride:start + off + (r + 1) * stride]
                bits.append([(row[x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
            glyphs.append(bits)
        return glyphs

    def _encodings(self):
        _, pos, e = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, _ = struct.unpack_from(e + "hhhhh", self.data, pos)
        cols = max2 - min2 + 1
        n = cols * (max1 - min1 + 1)
        idx = struct.unpack_from(e + "%dH" % n, self.data, pos + 10)
        out = {}
        for i, g in enumerate(idx):
            if g != 0xFFFF:
                out[(min1 + i // cols) << 8 | (min2 + i % cols)] = g
        return out

    def _accelerators(self):
        kind = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.tables else PCF_ACCELERATORS
        _, pos, e = self._table(kind)
        return struct.unpack_from(e + "ii", self.data, pos + 8)

    def cell(self, code, width, height, top, left=0):
        """The glyph of `code` in a width x height cell, rows from font row `top`, moved `left`."""
        g = self.encoding.get(code)
        if g is None:
            return None
        lsb, _, _, asc, _ = self.metrics[g]
        rows = [0] * height
        for r, bits in enumerate(self.bitmaps[g]):
            y = self.ascent - asc + r - top
            for x, bit in enumerate(bits):
                cx = lsb + x - left
                if bit and 0 <= y < height and 0 <= cx < width:
                    rows[y] |= 1 << (15 - cx)
        return rows


def box_glyph(cp, width, height):
    """Box-drawing (U+2500..U+257F) and block (U+2580..U+259F) characters, or None."""
    name = unicodedata.name(chr(cp), "")
    grid = [[0] * width for _ in range(height)]

    def fill(x0, y0, x1, y1):
        for y in range(max(0, y0), min(height, y1)):
            for x in range(max(0, x0), min(width, x1)):
                grid[y][x] = 1

    def line(x0, y0, x1, y1):
        steps = max(abs(x1 - x0), abs(y1 - y0)) * 2
        for i in range(steps + 1):
            x = round(x0 + (x1 - x0) * i / steps)
            y = round(y0 + (y1 - y0) * i / steps)
            fill(x, y, x + 2, y + 1)

    cx, cy = width // 2 - 1, height // 2 - 1
    if name.startswith("BOX DRAWINGS LIGHT DIAGONAL"):
        if "UPPER RIGHT TO LOWER LEFT" in name or "CROSS" in name: line(width - 2, 0, 0, height - 1)
        if "UPPER LEFT TO LOWER RIGHT" in name or "CROSS" in name: line(0, 0, width - 2, height - 1)
    elif name.startswith("BOX DRAWINGS LIGHT ARC "):
        # A corner whose arms meet in a quarter circle of radius r.
        down, right = "DOWN" in name, "RIGHT" in name
        r = min(width, height) // 3
        ox, oy = cx + (r if right else -r), cy + (r if down else -r)  # the circle's centre
        if right: fill(ox, cy, width, cy + 2)
        else: fill(0, cy, ox + 2, cy + 2)
        if down: fill(cx, oy, cx + 2, height)
        else: fill(cx, 0, cx + 2, oy + 1)
        for i in range(0, 91, 3):
            a = math.radians(i)
            x = ox - round(r * math.cos(a)) if right else ox + round(r * math.cos(a))
            y = oy - round(r * math.sin(a)) if down else oy + round(r * math.sin(a))
            fill(x, y, x + 2, y + 2)
    elif name.startswith("BLACK ") and name.endswith(" TRIANGLE") and len(name.split()) == 4:
        vertical, horizontal = name.split()[1:3]
        for y in range(height):
            for x in range(width):
                u = x / (width - 1) if horizontal == "RIGHT" else 1 - x / (width - 1)
                v = y / (height - 1) if vertical == "LOWER" else 1 - y / (height - 1)
                if u + v >= 1:
                    grid[y][x] = 1
    elif name.startswith("BOX DRAWINGS "):
        rest = name[len("BOX DRAWINGS "):]
        arms = {}
        words = rest.split(" ")
        if words[0] in ("LIGHT", "DOUBLE", "HEAVY"):
            weight = "LIGHT" if words[0] == "HEAVY" else words[0]
            for part in " ".join(words[1:]).split(" AND "):
                for d in {"HORIZONTAL": ["LEFT", "RIGHT"], "VERTICAL": ["UP", "DOWN"]}.get(part, [part]):
                    arms[d] = weight
        else:
            for part in rest.split(" AND "):
                d, weight = part.split(" ")
                weight = "DOUBLE" if weight == "DOUBLE" else "LIGHT"
                for dd in {"HORIZONTAL": ["LEFT", "RIGHT"], "VERTICAL": ["UP", "DOWN"]}.get(d, [d]):
                    arms[dd] = weight
        if not set(arms) <= {"LEFT", "RIGHT", "UP", "DOWN"}:
            return None
        t, d = 2, 3
        up, down, left, right = (arms.get(a) == "DOUBLE" for a in ("UP", "DOWN", "LEFT", "RIGHT"))
        for arm, weight in arms.items():
            if weight == "LIGHT":
                if arm == "LEFT": fill(0, cy, cx + t, cy + t)
                if arm == "RIGHT": fill(cx, cy, width, cy + t)
                if arm == "UP": fill(cx, 0, cx + t, cy + t)
                if arm == "DOWN": fill(cx, cy, cx + t, height)
                continue
            # Two lines; where they stop depends on the double arms beside them.
            if arm == "RIGHT":
                fill(cx + d if up else cx - d, cy - d, width, cy - d + 1)
                fill(cx + d if down else cx - d, cy + d, width, cy + d + 1)
            if arm == "LEFT":
                fill(0, cy - d, (cx - d if up else cx + d) + 1, cy - d + 1)
                fill(0, cy + d, (cx - d if down else cx + d) + 1, cy + d + 1)
            if arm == "DOWN":
                fill(cx - d, cy + d if left else cy - d, cx - d + 1, height)
                fill(cx + d, cy + d if right else cy - d, cx + d + 1, height)
            if arm == "UP":
                fill(cx - d, 0, cx - d + 1, (cy - d if left else cy + d) + 1)
                fill(cx + d, 0, cx + d + 1, (cy - d if right else cy + d) + 1)
    elif name.endswith(" BLOCK") and name != "FULL BLOCK" or cp == 0x2588:
        eighths = {"ONE EIGHTH": 1, "ONE QUARTER": 2, "THREE EIGHTHS": 3, "HALF": 4, "FIVE EIGHTHS": 5,
                   "THREE QUARTERS": 6, "SEVEN EIGHTHS": 7}
        side, _, amount = name[:-len(" BLOCK")].partition(" ")
        n = 8 if cp == 0x2588 else eighths.get(amount)
        if n is None or side not in ("LOWER", "UPPER", "LEFT", "RIGHT", "FULL"):
            return None
        h, w = height * n // 8, width * n // 8
        if side in ("LOWER", "FULL"): fill(0, height - h, width, height)
        if side == "UPPER": fill(0, 0, width, h)
        if side == "LEFT": fill(0, 0, w, height)
        if side == "RIGHT": fill(width - w, 0, width, height)
    elif cp in (0x2591, 0x2592, 0x2593):
        for y in range(height):
            for x in range(width):
                light = (x % 4 == 0 and y % 4 == 0) or (x % 4 == 2 and y % 4 == 2)
                medium = (x + y) % 2 == 0
                grid[y][x] = int(light if cp == 0x2591 else medium if cp == 0x2592 else not light)
    else:
        return None
    return [sum(bit << (15 - x) for x, bit in enumerate(row)) for row in grid]


def byte_codec(codec):
    """Byte to character of an 8-bit charset: Python's codec, else iconv's."""
    try:
        bytes([0x41]).decode(codec)
        return lambda b: bytes([b]).decode(codec, errors="ignore")
    except LookupError:
        pass
    table = {}
    for b in range(0x20, 0x100):
        r = subprocess.run(["iconv", "-f", codec, "-t", "UTF-8"], input=bytes([b]), capture_output=True)
        if r.returncode == 0:
            table[b] = r.stdout.decode()
    return lambda b: table.get(b, "")


def own_tables(path):
    """The code points of the tables written in code_tables.cpp."""
    text = open(path).read()
    return {int(h, 16) for h in re.findall(r"0x([0-9A-F]{4})", text)} - {0}


def wanted_characters(code_tables):
    wanted = set(range(0x20, 0x7F)) | {ord(c) for c in NATIONAL} | own_tables(code_tables)
    for codec in [c for _, c in CODE_PAGES] + MORE_CODECS:
        for b in range(0x80, 0x100):
            try:
                wanted |= {ord(c) for c in bytes([b]).decode(codec)}
            except (UnicodeDecodeError, LookupError):
                pass
    return {c for c in wanted if c >= 0x20 and not 0x7F <= c < 0xA0}


class FaceA:
    """Font A's glyph of a code point: ETL's face, Sony's katakana, thai24, then 10x20."""

    def __init__(self, font_dir):
        def load(name):
            return Pcf(gzip.open(os.path.join(font_dir, name + ".pcf.gz")).read())
        self.by_code = {}  # code point -> (font, byte)
        for name, codec in ETL_FACES:
            font, decode = load(name), byte_codec(codec)
            for b in range(0x20, 0x100):
                ch = decode(b)
                if len(ch) == 1 and b in font.encoding:
                    self.by_code.setdefault(ord(ch), (font, b, 0))
        kana = load("12x24rk")
        for b in range(0xA1, 0xE0):
            self.by_code.setdefault(0xFF61 + b - 0xA1, (kana, b, 0))
        # thai24 has its baseline at row 19: two rows down puts it near the others' (22).
        thai = load("thai24")
        for b in range(0xA1, 0xFC):
            ch = bytes([b]).decode("tis_620", errors="ignore")
            if ch and b in thai.encoding:
                self.by_code.setdefault(ord(ch), (thai, b, -2))
        self.more = load("10x20")

    def cell(self, c):
        box = box_glyph(c, 12, 24)
        if box:
            return box
        if c in self.by_code:
            font, b, top = self.by_code[c]
            return font.cell(b, 12, 24, top)
        # 10x20 glyphs sit one dot in from the left and on the cell's bottom.
        return self.more.cell(c, 12, 24, -4, -1)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    font_dir = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc"
    face_a = FaceA(font_dir)
    font_b = Pcf(gzip.open(font_dir + "/9x18.pcf.gz").read())

    def cell_b(c):
        # Font B: 9x18 has one row more than the 9x17 cell; its top row is dropped.
        return box_glyph(c, 9, 17) or font_b.cell(c, 9, 17, 1)

    pages = []
    for n, codec in CODE_PAGES:
        upper = []
        for b in range(0x80, 0x100):
            try:
                cp = ord(bytes([b]).decode(codec))
            except UnicodeDecodeError:
                cp = 0
            upper.append(cp)
        pages.append((n, codec, upper))
    wanted = wanted_characters(os.path.join(here, "..", "code_tables.cpp"))
    codes = sorted(c for c in wanted if c <= 0xFFFF and face_a.cell(c) and cell_b(c))
    out = sys.stdout
    out.write("// Generated by tools/receipt/font/make_font.py from Debian's bitmap fonts: font A\n"
              "// from ETL's 24-dot fixed fonts (free to use, copy, modify and distribute), Sony's\n"
              "// 12x24rk (the Sony licence in font/COPYING.fonts), thai24 by Manop Wongsaisuwan (free\n"
              "// to use, copy, modify and distribute) and misc-fixed 10x20, font B from misc-fixed\n"
              "// 9x18 (public domain). Do not edit.\n"
              '#include "receipt_font.hpp"\n\nnamespace receipt_font {\n\n')
    out.write("const size_t kGlyphCount = %d;\n\n" % len(codes))
    out.write("const uint16_t kCodePoints[] = {")
    for i, c in enumerate(codes):
        out.write(("\n    " if i % 12 == 0 else " ") + "0x%04x," % c)
    out.write("\n};\n\n")
    for name, cell, h in (("kFontA", face_a.cell, 24), ("kFontB", cell_b, 17)):
        out.write("// Each row: bit 15 is the leftmost dot.\nconst uint16_t %s[][%d] = {\n" % (name, h))
        for c in codes:
            rows = cell(c)
            out.write("    {" + ",".join("0x%x" % r for r in rows) + "},  // U+%04X\n" % c)
        out.write("};\n\n")
    out.write("const CodePage kCodePages[] = {\n")
    for n, codec, upper in pages:
        out.write("    {%d, \"%s\", {" % (n, codec.upper().replace("CP1252", "WPC1252").replace("CP", "PC")))
        out.write(",".join("0x%x" % cp for cp in upper))
        out.write("}},\n")
    out.write("};\nconst size_t kCodePageCount = %d;\n\n}  // namespace receipt_font\n" % len(pages))


main()
