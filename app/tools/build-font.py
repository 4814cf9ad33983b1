#!/usr/bin/python3
"""Builds the page's pixel font from Debian's WenQuanYi bitmap strike.

The 12 px PCF strike is read glyph by glyph and every lit pixel becomes part of a
rectangle outline at 100 font units per pixel (1200 units per em), so that at the
page's 12 px the outlines land exactly on device pixels and the canvas renderer's
alpha threshold gives back the original bitmap.  Output: WOFF2 and the source
font's licence text, plus a small JSON of probe glyphs for the browser tests.
Usage: build-font.py PCF OUT_WOFF2 OUT_LICENCE OUT_PROBE LICENCE_SOURCE
"""
import json
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables import ttProgram
from fontTools.misc.timeTools import timestampSinceEpoch

PROPERTIES, ACCELERATORS, METRICS, BITMAPS = 1 << 0, 1 << 1, 1 << 2, 1 << 3
BDF_ENCODINGS, BDF_ACCELERATORS = 1 << 5, 1 << 8
UNIT = 100  # font units per pixel
# Every outline sits this many units left of and above its pixel's place. A text the layout puts
# at half a pixel (centred in a box of odd width) would have each stroke's edges exactly on pixel
# centres, and a rasteriser without smoothing lights both pixels: every glyph turns bold. Nudged
# by more than the rasterisers' 1/64 px, each edge falls on one side; at whole pixels nothing
# changes but a bleed of 3 % that smoothing may show and the canvas renderer's threshold drops.
NUDGE = 3


class Table:
    def __init__(self, data, offset):
        self.data = data
        self.fmt = struct.unpack_from('<I', data, offset)[0]
        self.pos = offset + 4
        self.big = bool(self.fmt & 4)

    def read(self, kind):
        order = '>' if self.big else '<'
        value = struct.unpack_from(order + kind, self.data, self.pos)[0]
        self.pos += struct.calcsize(kind)
        return value


def read_pcf(path):
    data = open(path, 'rb').read()
    if data[:4] != b'\x01fcp':
        raise SystemExit('not a PCF font: ' + path)
    count = struct.unpack_from('<I', data, 4)[0]
    tables = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from('<IIII', data, 8 + 16 * i)
        tables[kind] = offset

    t = Table(data, tables[PROPERTIES])
    nprops = t.read('i')
    props = []
    for _ in range(nprops):
        name, is_string, value = t.read('i'), t.read('b'), t.read('i')
        props.append((name, is_string, value))
    t.pos += (4 - (nprops & 3)) & 3 if nprops & 3 else 0
    string_size = t.read('i')
    strings = data[t.pos:t.pos + string_size]

    def cstr(off):
        return strings[off:strings.index(b'\0', off)].decode('latin-1')

    properties = {}
    for name, is_string, value in props:
        properties[cstr(name)] = cstr(value) if is_string else value

    t = Table(data, tables[BDF_ACCELERATORS if BDF_ACCELERATORS in tables else ACCELERATORS])
    t.pos += 8  # flags
    ascent, descent = t.read('i'), t.read('i')

    t = Table(data, tables[METRICS])
    metrics = []
    if t.fmt & 0x100:
        n = t.read('h')
        for _ in range(n):
            lsb, rsb, width, asc, desc = [t.read('B') - 0x80 for _ in range(5)]
            metrics.append((lsb, rsb, width, asc, desc))
    else:
        n = t.read('i')
        for _ in range(n):
            lsb, rsb, width, asc, desc, _attr = [t.read('h') for _ in range(6)]
            metrics.append((lsb, rsb, width, asc, desc))

    t = Table(data, tables[BITMAPS])
    n = t.read('i')
    offsets = [t.read('i') for _ in range(n)]
    sizes = [t.read('i') for _ in range(4)]
    base = t.pos
    pad = 1 << (t.fmt & 3)
    msbit = bool(t.fmt & 8)
    if (t.fmt >> 4) & 3:
        raise SystemExit('unsupported PCF scan unit')

    def bitmap(i):
        lsb, rsb, width, asc, desc = metrics[i]
        w, h = rsb - lsb, asc + desc
        stride = ((w + 7) // 8 + pad - 1) // pad * pad
        rows = []
        for y in range(h):
            row = data[base + offsets[i] + y * stride: base + offsets[i] + (y + 1) * stride]
            bits = []
            for x in range(w):
                byte = row[x >> 3]
                bit = (byte >> (7 - (x & 7))) & 1 if msbit else (byte >> (x & 7)) & 1
                bits.append(bit)
            rows.append(bits)
        return rows

    t = Table(data, tables[BDF_ENCODINGS])
    min2, max2, min1, max1, _default = [t.read('h') for _ in range(5)]
    cmap = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            index = t.read('H')
            if index != 0xFFFF:
                cmap[b1 * 256 + b2] = index
    del sizes
    return properties, ascent, descent, metrics, bitmap, cmap


def rectangles(rows):
    """Lit pixels as non-overlapping rectangles: horizontal runs merged downwards."""
    open_runs, done = {}, []
    for y, row in enumerate(rows + [[]]):
        runs, x = [], 0
        while x < len(row):
            if row[x]:
                start = x
                while x < len(row) and row[x]:
                    x += 1
                runs.append((start, x))
            else:
                x += 1
        still = {}
        for run in runs:
            if run in open_runs:
                still[run] = open_runs.pop(run)
            else:
                still[run] = y
        for (x0, x1), y0 in open_runs.items():
            done.append((x0, y0, x1, y))
        open_runs = still
    return done


def main():
    pcf, out_woff2, out_licence, out_probe, licence_source = sys.argv[1:6]
    properties, ascent, descent, metrics, bitmap, cmap = read_pcf(pcf)
    family = properties.get('FAMILY_NAME', 'WenQuanYi Bitmap Song')
    size = int(properties.get('PIXEL_SIZE', 12))
    glyph_order = ['.notdef']
    glyphs, advances, char_map = {}, {}, {}
    pen = TTGlyphPen(None)
    glyphs['.notdef'] = pen.glyph()
    advances['.notdef'] = (size * UNIT // 2, 0)
    by_index = {}
    probes = {}
    probe_chars = '國練團靜AB'
    for code in sorted(cmap):
        if code < 0x20 or 0xD800 <= code <= 0xDFFF:
            continue
        index = cmap[code]
        if index in by_index:
            char_map[code] = by_index[index]
            continue
        name = 'g%d' % index
        by_index[index] = name
        lsb, rsb, width, asc, desc = metrics[index]
        rows = bitmap(index)
        pen = TTGlyphPen(None)
        rects = rectangles(rows)
        for x0, y0, x1, y1 in rects:
            left, right = (lsb + x0) * UNIT - NUDGE, (lsb + x1) * UNIT - NUDGE
            top, bottom = (asc - y0) * UNIT + NUDGE, (asc - y1) * UNIT + NUDGE
            pen.moveTo((left, bottom))
            pen.lineTo((left, top))
            pen.lineTo((right, top))
            pen.lineTo((right, bottom))
            pen.closePath()
        glyphs[name] = pen.glyph()
        # the rasteriser places the outline's left edge at the hmtx bearing
        x_min = min((lsb + r[0] for r in rects), default=0)
        advances[name] = (width * UNIT, x_min * UNIT - NUDGE if rects else 0)
        glyph_order.append(name)
        char_map[code] = name
        if chr(code) in probe_chars:
            probes[chr(code)] = {'advance': width, 'left': lsb, 'ascent': asc,
                                 'rows': [''.join('#' if b else '.' for b in r) for r in rows]}

    fb = FontBuilder(size * UNIT, isTTF=True)
    fb.setupGlyphOrder(glyph_order)
    fb.setupCharacterMap(char_map)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(advances)
    fb.setupHorizontalHeader(ascent=ascent * UNIT, descent=-descent * UNIT)
    copyright_text = properties.get('COPYRIGHT')
    if not copyright_text:
        lines = [l for l in open(licence_source, encoding='utf-8') if l.startswith('Copyright:')]
        copyright_text = lines[0].split(':', 1)[1].strip() if lines else family
    fb.setupNameTable({
        'copyright': copyright_text,
        'familyName': family,
        'styleName': 'Regular',
        'uniqueFontIdentifier': family + ' 12px',
        'fullName': family,
        'psName': family.replace(' ', '') + '-12px',
        'licenseDescription': 'GNU GPL v2 with font embedding exception; see the licence text beside this file',
    })
    fb.setupOS2(sTypoAscender=ascent * UNIT, sTypoDescender=-descent * UNIT, sTypoLineGap=0,
                usWinAscent=ascent * UNIT, usWinDescent=descent * UNIT, fsType=0)
    fb.setupPost()
    fb.font['head'].flags |= 1 << 3  # integer ppem scaling
    # the strike's own date, not the build's: the same strike gives the same font file
    fb.font['head'].created = fb.font['head'].modified = timestampSinceEpoch(int(os.stat(pcf).st_mtime))
    # A font without any TrueType program is handed to FreeType's auto-hinter (WebKitGTK's
    # default hinting), which snaps the outlines' edges to its own grid: dense CJK glyphs lose
    # their gaps and 團 becomes a filled box. A control program that does nothing makes FreeType
    # run the font's own (empty) hinting instead, so the pixel outlines stay where they are.
    prep = newTable('prep')
    prep.program = ttProgram.Program()
    prep.program.fromAssembly(['PUSHB[ ]', '0', 'POP[ ]'])
    fb.font['prep'] = prep
    fb.font.flavor = 'woff2'
    fb.save(out_woff2)
    with open(licence_source, 'rb') as src, open(out_licence, 'wb') as dst:
        dst.write(src.read())
    with open(out_probe, 'w') as f:
        json.dump({'family': family, 'ascent': ascent, 'descent': descent,
                   'glyphs': len(glyph_order), 'probes': probes}, f, ensure_ascii=False)


if __name__ == '__main__':
    main()
