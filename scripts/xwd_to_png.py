#!/usr/bin/env python3
"""Turns an X window dump (xwd, ZPixmap, 24 or 32 bits per pixel) into a PNG,
optionally cropped: xwd_to_png.py in.xwd out.png [x0,y0,x1,y1]."""
import struct, sys, zlib
def xwd_to_png(src, dst, crop=None):
    data = open(src, 'rb').read()
    hdr = struct.unpack('>25I', data[:100])
    header_size, _, fmt, depth, w, h, _, byte_order, _, _, _, bpp, bpl = hdr[:13]
    ncolors = hdr[19]
    off = header_size + ncolors * 12
    assert fmt == 2 and bpp in (24, 32), (fmt, bpp)
    n = bpp // 8
    x0, y0, x1, y1 = crop or (0, 0, w, h)
    rows = []
    for y in range(y0, y1):
        line = data[off + y * bpl: off + y * bpl + w * n]
        out = bytearray(b'\x00')
        for x in range(x0, x1):
            p = line[x*n:x*n+n]
            if byte_order == 0: b, g, r = p[0], p[1], p[2]
            else: r, g, b = p[n-3], p[n-2], p[n-1]
            out += bytes((r, g, b))
        rows.append(bytes(out))
    def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', zlib.crc32(k + d))
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', x1-x0, y1-y0, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
    open(dst, 'wb').write(png)
crop = tuple(map(int, sys.argv[3].split(','))) if len(sys.argv) > 3 else None
xwd_to_png(sys.argv[1], sys.argv[2], crop)
