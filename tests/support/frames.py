"""Frames for the wire: one Ethernet frame builder, and a raw packet socket
on an interface to send them.
"""

import socket

IPV4, ARP, IPV6 = b"\x08\x00", b"\x08\x06", b"\x86\xdd"


def frame(key, ethertype=IPV4, length=60, tagged=False):
    """An Ethernet frame with zeroed addresses, the given EtherType and the
    port key in bytes 36 (low) and 37 (high), cut to length bytes. The rest
    is zero, so an IPv4 or IPv6 header has version 0: the kernel drops the
    frame without answering, and the wire carries exactly what the test
    sends. tagged puts a VLAN tag in front of the EtherType."""
    f = bytearray(max(length, 38))
    if tagged:
        f[12:14] = b"\x81\x00"
        f[16:18] = ethertype
    else:
        f[12:14] = ethertype
    f[36], f[37] = key & 0xFF, key >> 8
    return bytes(f[:length])


def raw_socket(ifname):
    """A raw packet socket bound to ifname: send(frame) puts the frame on it."""
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))
    return raw
