#!/usr/bin/python3
"""Writes the icons the Windows icon test loads from its own resources, and the resource
script naming them:

    test_icons.py OUT_DIR APP_ICON

- mono.ico: a 32 x 32 monochrome icon (one bit a pixel), which has no colour bitmap;
- plain.ico: a 32 x 32 icon of 24-bit colour, no alpha, (10, 200, 30) all over, whose mask
  keeps the left half and makes the right half transparent;
- test_icons.rc: APP_ICON as icon 32512 (the application's own), then the two above as 101
  and 102.
"""
import pathlib
import struct
import sys

SIZE = 32


def ico(bits, colours, rows_bottom_up, mask_bottom_up):
    """One BMP-based icon image: its header, palette, colour rows and mask rows."""
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, 2 * SIZE, 1, bits, 0, 0, 0, 0, len(colours), 0)
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in colours)
    image = header + palette + b''.join(rows_bottom_up) + b''.join(mask_bottom_up)
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', SIZE, SIZE, len(colours), 0, 1, bits,
                                                           len(image), 6 + 16)
    return directory + image


def one_bit_rows(bit_at):
    """Rows of one bit a pixel, top row last (bottom-up), each padded to 4 bytes."""
    rows = []
    for y in reversed(range(SIZE)):
        value = 0
        for x in range(SIZE):
            value = value << 1 | bit_at(x, y)
        rows.append(value.to_bytes(SIZE // 8, 'big'))
    return rows


def main():
    out, app_icon = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    mono = ico(1, [(0, 0, 0), (255, 255, 255)], one_bit_rows(lambda x, y: (x // 4 + y // 4) % 2),
               one_bit_rows(lambda x, y: 0))
    plain_rows = [bytes((30, 200, 10)) * SIZE for _ in range(SIZE)]  # blue, green, red
    plain = ico(24, [], plain_rows, one_bit_rows(lambda x, y: int(x >= SIZE // 2)))
    (out / 'mono.ico').write_bytes(mono)
    (out / 'plain.ico').write_bytes(plain)
    (out / 'test_icons.rc').write_text(
        '32512 ICON "%s"\n101 ICON "%s"\n102 ICON "%s"\n'
        % (app_icon.as_posix(), (out / 'mono.ico').as_posix(), (out / 'plain.ico').as_posix()))


if __name__ == '__main__':
    main()
