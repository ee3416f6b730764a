"""Ports, port keys and cells: the program counts each IPv4 frame under the
key in its bytes 36 and 37 (byte 36 the low byte), which a TCP or UDP
header fills with the destination port, most significant byte first; the
window paints a key's 2x2 cell at column high byte, row low byte.
"""


def key_of_bytes(byte36, byte37):
    """The key of a frame whose bytes 36 and 37 are these."""
    return byte36 + 256 * byte37


def key_of_port(port):
    """The key of a TCP or UDP destination port: its two bytes exchanged."""
    return (port >> 8) | ((port & 0xFF) << 8)


# Exchanging the bytes twice gives the port back.
port_of_key = key_of_port


def cell_of_key(key):
    """Top left pixel (x, y) of a key's 2x2 cell: column high byte, row low
    byte; for a port, column port mod 256, row port div 256."""
    return 2 * (key >> 8), 2 * (key & 0xFF)
