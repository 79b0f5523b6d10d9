"""Readers of the image files the server's end-to-end tests check, written with
Python's standard library: PNG (8 and 16 bits, grey, RGB, RGBA; no palette,
no interlacing), uncompressed 24- and 32-bit BMP, PFM, and binary PGM and
PPM (P5 and P6, 8 and 16 bits).

Each returns (width, height, channels, rows) where rows is a list of rows,
top row first, each a flat list of channel values.
"""

import struct
import zlib


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour_type, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    if interlace != 0 or depth not in (8, 16):
        raise ValueError("unsupported PNG layout")
    unit = channels * depth // 8
    stride = width * unit
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - unit] if i >= unit else 0
            up = previous[i]
            up_left = previous[i - unit] if i >= unit else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                row[i] = (row[i] + _paeth(left, up, up_left)) & 0xFF
        previous = row
        if depth == 8:
            rows.append(list(row))
        else:
            rows.append(list(struct.unpack(">%dH" % (stride // 2), bytes(row))))
    return width, height, channels, rows


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ValueError("not a BMP file")
    offset = struct.unpack("<I", data[10:14])[0]
    width, height, _, bits, compression = struct.unpack("<iiHHI", data[18:34])
    if bits not in (24, 32) or compression not in (0, 3):
        raise ValueError("unsupported BMP layout")
    unit = bits // 8
    stride = (width * unit + 3) & ~3
    rows = []
    for y in range(abs(height)):
        line = data[offset + y * stride:offset + y * stride + width * unit]
        row = []
        for x in range(width):
            pixel = line[x * unit:(x + 1) * unit]
            row += [pixel[2], pixel[1], pixel[0]] + ([pixel[3]] if unit == 4 else [])
        rows.append(row)
    if height > 0:
        rows.reverse()  # bottom-up
    return width, abs(height), unit, rows


def read_pfm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    kind, size, scale = parts[0].strip(), parts[1].split(), float(parts[2])
    channels = 3 if kind == b"PF" else 1
    width, height = int(size[0]), int(size[1])
    order = "<" if scale < 0 else ">"
    values = struct.unpack(order + "%df" % (width * height * channels), parts[3][:width * height * channels * 4])
    rows = [list(values[y * width * channels:(y + 1) * width * channels]) for y in range(height)]
    rows.reverse()  # bottom-up
    return width, height, channels, rows


def read_pnm(path):
    """Binary PGM or PPM; the file must hold exactly its header and pixels."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height, top = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic not in (b"P5", b"P6"):
        raise ValueError("not a binary PGM or PPM file")
    channels, unit = (1 if magic == b"P5" else 3), (1 if top < 256 else 2)
    body = data[at + 1:]
    if len(body) != width * height * channels * unit:
        raise ValueError("the file holds %d pixel bytes, not %d" % (len(body), width * height * channels * unit))
    count = width * channels
    form = ">%d%s" % (count, "B" if unit == 1 else "H")
    rows = [list(struct.unpack(form, body[y * count * unit:(y + 1) * count * unit])) for y in range(height)]
    return width, height, channels, rows


def uniform(rows, pixel):
    """Whether every pixel of the rows equals the given channel values."""
    n = len(pixel)
    return all(list(row[i:i + n]) == list(pixel) for row in rows for i in range(0, len(row), n))
