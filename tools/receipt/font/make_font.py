#!/usr/bin/env python3
"""Writes receipt_font.cpp: the receipt renderer's built-in fonts and code pages.

Font A (12x24 dots) comes from the X11 misc-fixed 12x24 font, which holds
Latin-1 only; its other characters come from misc-fixed 10x20, set in the
middle of the cell, except the box-drawing and block characters, which are
drawn here so that they join across cells as a printer's do. Font B (9x17 dots)
comes from misc-fixed 9x18. The misc-fixed fonts are public domain and shipped
by Debian's xfonts-base package as PCF files. Only the glyphs that the code
pages below can reach are kept. Run it again after changing the code pages:

    tools/receipt/font/make_font.py [FONT-DIR] > tools/receipt/receipt_font.cpp

FONT-DIR defaults to /usr/share/fonts/X11/misc.
"""
import gzip
import struct
import sys
import unicodedata

# ESC t n: the code tables the renderer knows, with Python's codec for each.
CODE_PAGES = [
    (0, "cp437"), (2, "cp850"), (3, "cp860"), (4, "cp863"), (5, "cp865"),
    (16, "cp1252"), (17, "cp866"), (18, "cp852"), (19, "cp858"),
]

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

    if name.startswith("BOX DRAWINGS "):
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
        cx, cy, t, d = width // 2 - 1, height // 2 - 1, 2, 3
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
    elif cp == 0x2588:
        fill(0, 0, width, height)
    elif cp == 0x2580:
        fill(0, 0, width, height // 2)
    elif cp == 0x2584:
        fill(0, height // 2, width, height)
    elif cp == 0x258C:
        fill(0, 0, width // 2, height)
    elif cp == 0x2590:
        fill(width // 2, 0, width, height)
    elif cp in (0x2591, 0x2592, 0x2593):
        for y in range(height):
            for x in range(width):
                light = (x % 4 == 0 and y % 4 == 0) or (x % 4 == 2 and y % 4 == 2)
                medium = (x + y) % 2 == 0
                grid[y][x] = int(light if cp == 0x2591 else medium if cp == 0x2592 else not light)
    else:
        return None
    return [sum(bit << (15 - x) for x, bit in enumerate(row)) for row in grid]


def main():
    font_dir = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc"
    font_a = Pcf(gzip.open(font_dir + "/12x24.pcf.gz").read())
    font_a_more = Pcf(gzip.open(font_dir + "/10x20.pcf.gz").read())
    font_b = Pcf(gzip.open(font_dir + "/9x18.pcf.gz").read())

    def cell_a(c):
        # 10x20 glyphs sit one dot in from the left and on the cell's bottom.
        return font_a.cell(c, 12, 24, 0) or box_glyph(c, 12, 24) or font_a_more.cell(c, 12, 24, -4, -1)

    pages = []
    wanted = set(range(0x20, 0x7F))
    for n, codec in CODE_PAGES:
        upper = []
        for b in range(0x80, 0x100):
            try:
                cp = ord(bytes([b]).decode(codec))
            except UnicodeDecodeError:
                cp = 0
            upper.append(cp)
            if cp:
                wanted.add(cp)
        pages.append((n, codec, upper))

    codes = sorted(c for c in wanted if cell_a(c) and c in font_b.encoding)
    # Font B: 9x18 has one row more than the 9x17 cell; its top row is dropped.
    out = sys.stdout
    out.write("// Generated by tools/receipt/font/make_font.py from the X11 misc-fixed fonts 12x24\n"
              "// (font A) and 9x18 (font B), public domain, as shipped by xfonts-base. Do not edit.\n"
              '#include "receipt_font.hpp"\n\nnamespace receipt_font {\n\n')
    out.write("const size_t kGlyphCount = %d;\n\n" % len(codes))
    out.write("const uint16_t kCodePoints[] = {")
    for i, c in enumerate(codes):
        out.write(("\n    " if i % 12 == 0 else " ") + "0x%04x," % c)
    out.write("\n};\n\n")
    for name, cell, h in (("kFontA", cell_a, 24), ("kFontB", lambda c: font_b.cell(c, 9, 17, 1), 17)):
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
