#!/usr/bin/env python3
"""Writes NotchLC frames for the test clips: FFmpeg decodes NotchLC but has no encoder.

Each frame uses the uncompressed layout (format 2) that FFmpeg's decoder reads, with every
offset counted from the start of the frame:

    header      "NLC1" tag, frame size, frame size again, format 2          16 bytes
    fields      width, height, then in 4-byte units the offsets of the chroma offset table,
                the luma control words, the alpha control words and the chroma records;
                the luma data size in bytes; the alpha data offset and count in 4-byte
                units; the end of the data in bytes                       40 bytes
    row table   one luma data offset per strip of 4 rows
    luma ctl    one word per 4x4 block: 12-bit minimum, 12-bit maximum, 2 bits per row
    chroma tbl  one offset (4-byte units, from the chroma records) per 16x16 block
    alpha ctl   per 16x16 block a word of 2-bit modes (0 clear, 1 opaque) and a data offset;
                an opaque frame has none, which the decoder reads from the alpha control
                offset being equal to the luma data offset minus the alpha data offset
    chroma      12-byte records: two flags, two 8-bit (u, v) end points, 2-bit selectors
    alpha data  8 bytes that the 0/1 modes never read
    luma data   the per-pixel bits of the luma blocks

The picture is built from constant 4x4 luma blocks with neutral chroma, so it is exact in any
matrix: the top half is a grey ramp from black on the left to white on the right, the bottom
half bars of 16 pixels, black and white in turn. The alpha variant clears every other 4x4
block in a checkerboard.

Usage: notchlc_frames.py WIDTH HEIGHT COUNT OUTPUT_DIR [--alpha]
Writes OUTPUT_DIR/frame-0001.nlc and on; WIDTH and HEIGHT must be multiples of 16.
"""

import struct
import sys
from pathlib import Path

MAX_12BIT = 4095
NEUTRAL_CHROMA = 128  # expands to 2048, the middle of the 12-bit range
RECORD = struct.pack("<HHBBBBI", 0, 0, NEUTRAL_CHROMA, NEUTRAL_CHROMA, NEUTRAL_CHROMA, NEUTRAL_CHROMA, 0)


def luma_level(width: int, height: int, x: int, y: int) -> int:
    """The 12-bit luma of the 4x4 block whose top-left pixel is (x, y)."""
    if y < height // 2:
        last_block = max(width // 4 - 1, 1)
        return round(MAX_12BIT * (x // 4) / last_block)
    return MAX_12BIT if (x // 16) % 2 else 0


def alpha_modes(bx16: int, by16: int) -> int:
    """The sixteen 2-bit modes of one 16x16 block, first row of 4x4 blocks in the low bits."""
    word = 0
    for i in range(16):
        by, bx = divmod(i, 4)
        opaque = (bx16 * 4 + bx + by16 * 4 + by) % 2 == 0
        word |= (1 if opaque else 0) << (2 * i)
    return word


def frame(width: int, height: int, alpha: bool) -> bytes:
    strips, blocks_x = height // 4, width // 4
    blocks16 = (height // 16) * (width // 16)

    # Every strip's bits can share one run of zero bytes: a constant block ignores its bits.
    luma_bits = bytes(blocks_x * 2 + 8)
    row_table = struct.pack(f"<{strips}I", *([0] * strips))
    luma_ctl = b"".join(
        struct.pack("<I", level | (level << 12))
        for y in range(0, height, 4)
        for x in range(0, width, 4)
        for level in [luma_level(width, height, x, y)]
    )
    chroma_table = struct.pack(f"<{blocks16}I", *([0] * blocks16))
    alpha_ctl = b""
    if alpha:
        alpha_ctl = b"".join(
            struct.pack("<II", alpha_modes(bx, by), 0)
            for by in range(height // 16)
            for bx in range(width // 16)
        )
    alpha_data = bytes(8)

    at = 16 + 40
    row_at = at
    at += len(row_table)
    luma_ctl_at = at
    at += len(luma_ctl)
    chroma_table_at = at
    at += len(chroma_table)
    alpha_ctl_at = at
    at += len(alpha_ctl)
    chroma_at = at
    at += len(RECORD)
    alpha_data_at = at
    at += len(alpha_data)
    luma_at = at
    end = luma_at + len(luma_bits)

    if alpha:
        # Block offsets count from the chroma records plus this offset: 0 is the alpha data.
        alpha_offset = alpha_data_at - chroma_at
    else:
        alpha_offset = luma_at - alpha_ctl_at

    body = row_table + luma_ctl + chroma_table + alpha_ctl + RECORD + alpha_data + luma_bits
    assert row_at == 56 and len(body) + 56 == end
    fields = struct.pack(
        "<10I",
        width,
        height,
        chroma_table_at // 4,
        luma_ctl_at // 4,
        alpha_ctl_at // 4,
        chroma_at // 4,
        len(luma_bits),
        alpha_offset // 4,
        len(alpha_ctl) // 4,
        end,
    )
    header = b"1CLN" + struct.pack("<III", end, end, 2)  # "NLC1" read as a little-endian word
    return header + fields + body


def main(argv: list[str]) -> int:
    if len(argv) not in (5, 6) or (len(argv) == 6 and argv[5] != "--alpha"):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    width, height, count = int(argv[1]), int(argv[2]), int(argv[3])
    if width <= 0 or height <= 0 or width % 16 or height % 16 or count <= 0:
        print("notchlc_frames: WIDTH and HEIGHT must be positive multiples of 16", file=sys.stderr)
        return 2
    out = Path(argv[4])
    data = frame(width, height, alpha=len(argv) == 6)
    for n in range(1, count + 1):
        (out / f"frame-{n:04d}.nlc").write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
