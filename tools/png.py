"""Writing an 8-bit RGB PNG, for the pictures that tools/ draws or takes.
Standard library only."""
import os
import struct
import zlib


def write_png(path, width, height, rows):
    """Writes rows (height rows of width RGB pixels each, as bytes, from the
    top down) to path as an 8-bit RGB PNG without interlace, making its
    folder if need be."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))
    # Filter type 0 on every row: the pictures are mostly flat and compress
    # well enough, and the file stays the same from run to run.
    raw = b''.join(b'\x00' + bytes(row) for row in rows)
    png = (b'\x89PNG\r\n\x1a\n'
           + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
           + chunk(b'IDAT', zlib.compress(raw, 9))
           + chunk(b'IEND', b''))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(png)
