"""Capture on interfaces whose frames are not Ethernet, in a private network
namespace, each run checked against tcpdump's record of the same interface.

- "any" (Linux cooked frames) and lo, captured at the same time by two runs of
  the program: UDP datagrams and a TCP session on 127.0.0.1 give the same
  exit report on both, and the one that tcpdump's records give;
- a tun device made in the namespace (raw IP): IPv4 and IPv6 packets written
  to its descriptor arrive on it and go nowhere; only the IPv4 ones are
  counted, as tcpdump's record says;
- a tun device that says it carries IEEE 802.15.4 frames, which hold no IP
  header at a fixed place: refused with its line; nflog, which the capture
  right alone cannot open, even in a run by root: libpcap's message; either
  way the window stays and the ordered stop follows.

The program's console lines are read tolerantly: other threads' whole lines
may stand between any two of them.

Needs root and tcpdump: the file runs itself again inside `unshare -n`.
Without them it reports itself skipped (exit status 77).

    python3 tests/e2e/test_links.py --binary PATH
"""

import collections
import fcntl
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import harness
import xserver
from console import SHUTDOWN_LINES
from keys import key_of_port
from processes import run_tool, stop
from scenario import PROBE, expected_counts, send_until_lit, start_answered, wait_grey
from waiting import wait_for
from window import BLACK, cell_colours, find_window, watch_heartbeat

# One X server for each of two programs that run at once: their windows
# would lie on top of each other on one screen, and a covered window cannot
# be read back.
XVFB, XVFB2 = xserver.Xvfb(), xserver.Xvfb()
setUpModule, tearDownModule = xserver.module_fixture(XVFB, XVFB2)

# The program's snapshot length: it sees at most this much of a frame.
SNAPLEN = 100


# ----------------------------------------------------------------------------
# The independent reader: tcpdump records the interface to a file, which is
# read back here.


class Recorder:
    """tcpdump writing everything on one interface to a file."""

    def __init__(self, testcase, ifname):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-links-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "frames.pcap")
        # Appending: tcpdump's writes stay whole while the test reads.
        self.log = open(os.path.join(self.dir, "tcpdump.log"), "a+")
        testcase.addCleanup(self.log.close)
        # -U: each frame goes to the file once libpcap hands it over. (Not
        # --immediate-mode: with it this tcpdump loses frames on "any".)
        self.proc = subprocess.Popen(
            ["tcpdump", "-i", ifname, "-U", "-w", self.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        testcase.addCleanup(stop, self.proc, 0)
        if not wait_for(lambda: "listening on" in self.messages() or self.proc.poll() is not None):
            raise AssertionError("tcpdump never listened on %s" % ifname)
        if self.proc.poll() is not None:
            raise AssertionError("tcpdump on %s ended:\n%s" % (ifname, self.messages()))

    def messages(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self, last):
        """Waits until the file holds an IPv4 frame of key `last`, then ends
        tcpdump; gives the link type and the frames of its file."""
        if not wait_for(lambda: last in ipv4_keys(*read_pcap(self.path))):
            raise AssertionError("tcpdump never recorded key %d:\n%s" % (last, self.messages()))
        stop(self.proc)
        return read_pcap(self.path)


def read_pcap(path):
    """A pcap file's link type and its frames as captured."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 1, []
    if len(data) < 24:
        return 1, []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise AssertionError("%s is not a pcap file" % path)
    linktype = struct.unpack(order + "I", data[20:24])[0] & 0x0FFFFFFF
    frames, pos = [], 24
    while pos + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[pos + 8:pos + 12])[0]
        if pos + 16 + caplen > len(data):
            break  # still being written
        frames.append(data[pos + 16:pos + 16 + caplen])
        pos += 16 + caplen
    return linktype, frames


# For each link type of a pcap file: where the two bytes that tell IPv4 lie
# (None: the IP version in the first byte does) and where the IPv4 header
# starts.
LINKTYPES = {
    1: (12, 14),      # Ethernet
    113: (14, 16),    # Linux cooked capture
    276: (0, 20),     # Linux cooked capture, version 2
    101: (None, 0),   # raw IP
    228: (None, 0),   # IPv4
}


def ipv4_keys(linktype, frames):
    """{key: count} over the IPv4 frames, the key being bytes 22 and 23 of
    the IPv4 header (the first the low byte), of frames cut to the program's
    snapshot length that still hold those bytes."""
    if linktype not in LINKTYPES:
        raise AssertionError("no reading for link type %d" % linktype)
    test_at, ip_at = LINKTYPES[linktype]
    counts = collections.Counter()
    for f in frames:
        f = f[:SNAPLEN]
        if len(f) < ip_at + 24:
            continue
        if test_at is None:
            if f[0] >> 4 != 4:
                continue
        elif f[test_at:test_at + 2] != b"\x08\x00":
            continue
        counts[f[ip_at + 22] + 256 * f[ip_at + 23]] += 1
    return dict(counts)


# ----------------------------------------------------------------------------
# The program's console, read tolerantly


def stop_lines(program):
    """The stop lines among standard output's lines after the quit line."""
    return [line for line in program.tail_after_quit().split("\n") if line in SHUTDOWN_LINES]


def start_on(testcase, ifname, xvfb=XVFB):
    """Starts the program on xvfb, waits for its window and answers with the
    number of interface `ifname`. Gives the program and its window, as
    (xvfb, window id)."""
    program, window = start_answered(testcase, xvfb, ifname)
    return program, (xvfb, window)


def probe_until_shown(programs, send):
    """Sends the probe with send() until its cell shows in every window:
    then every capture is open. Gives the number of probes sent."""
    return send_until_lit(programs[0][0], send, [w for _, w in programs])


def stop_all(programs):
    for program, _ in programs:
        program.terminate()
    for program, _ in programs:
        status = program.wait()
        if status != 0:
            program.fail("exit status %d" % status)


# Sent last and once; no other frame carries this key. Once its cell is grey,
# every frame before it has been counted.
LAST_PORT = 0xFF80
LAST = key_of_port(LAST_PORT)


# ----------------------------------------------------------------------------


def tcp_states():
    """The state codes of the namespace's TCP sockets."""
    states = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            states += [line.split()[3] for line in f.readlines()[1:]]
    return states


class AnyAndLoTest(unittest.TestCase):
    """Two runs at once, one on "any" and one on lo, each with tcpdump on
    its interface; then UDP datagrams and a TCP session on 127.0.0.1: both
    report what tcpdump recorded."""

    UDP = [(80, 5), (0x1234, 2)]   # (port, datagrams)
    TCP_PORT = 8080

    def udp(self, port, count=1):
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            # Bound first, or the kernel answers with ICMP.
            receiver.bind(("127.0.0.1", port))
            for _ in range(count):
                sender.sendto(b"x", ("127.0.0.1", port))
                receiver.recv(16)
        finally:
            sender.close()
            receiver.close()

    def tcp_session(self):
        """A whole session: connect, a request, a reply, both sides closed;
        returns once no segment of it is still to come."""
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", self.TCP_PORT))
        server.listen(1)
        client = socket.create_connection(("127.0.0.1", self.TCP_PORT))
        peer, _ = server.accept()
        server.close()
        client.sendall(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(peer.recv(64), b"GET / HTTP/1.0\r\n\r\n")
        peer.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        self.assertEqual(client.recv(64), b"HTTP/1.0 200 OK\r\n\r\n")
        client.close()
        self.assertEqual(peer.recv(64), b"")
        peer.close()
        # Every FIN sent and acknowledged: only TIME_WAIT (06) is left.
        if not wait_for(lambda: set(tcp_states()) <= {"06"}):
            raise AssertionError("TCP session not closed: states %r" % tcp_states())

    def test_any_reports_what_lo_reports_and_tcpdump_records(self):
        recorders = {name: Recorder(self, name) for name in ("lo", "any")}
        programs = [start_on(self, "lo"), start_on(self, "any", XVFB2)]

        probes = probe_until_shown(programs, lambda: self.udp(PROBE))
        for port, count in self.UDP:
            self.udp(port, count)
        self.tcp_session()
        self.udp(LAST_PORT)
        for program, window in programs:
            wait_grey(program, *window, [LAST])
        stop_all(programs)
        records = {name: r.stop(LAST) for name, r in recorders.items()}

        self.assertEqual(records["lo"][0], 1, "lo is not recorded as Ethernet")
        self.assertIn(records["any"][0], (113, 276), "any is not recorded as Linux cooked")
        found = {name: ipv4_keys(*record) for name, record in records.items()}
        # tcpdump listened before the first probe: it has every one.
        for name in found:
            self.assertEqual(found[name].pop(PROBE), probes, name)

        # The scenario as sent: the datagrams, and TCP segments to the server.
        for port, count in self.UDP:
            self.assertEqual(found["lo"][key_of_port(port)], count)
        self.assertGreaterEqual(found["lo"][key_of_port(self.TCP_PORT)], 3)
        self.assertEqual(found["lo"][LAST], 1)

        self.assertEqual(found["any"], found["lo"], "tcpdump's records of any and lo differ")
        # What tcpdump recorded, probes aside, less what the kernel said it
        # dropped (scenario.expected_counts).
        for (program, _), name in zip(programs, ("lo", "any")):
            self.assertEqual(program.report_counts(),
                             expected_counts(program, found[name], probes), program.describe())
            self.assertEqual(stop_lines(program), SHUTDOWN_LINES, program.describe())


# ----------------------------------------------------------------------------
# A tun device: raw IP


TUNSETIFF = 0x400454CA
# Sets the link type (an ARPHRD_ value) of a tun device that is down.
TUNSETLINK, ARPHRD_IEEE802154 = 0x400454CD, 804
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
TUN_NAME = "tnw0"


def ipv4(dport, payload=b"", options=b"", sport=40000):
    """An IPv4 UDP packet from 10.99.0.1 to 10.99.0.2 (an address nobody
    has: it goes nowhere)."""
    ihl = 5 + len(options) // 4
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    total = 4 * ihl + len(udp)
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 1, 0, 64, 17, 0,
                       bytes([10, 99, 0, 1]), bytes([10, 99, 0, 2])) + options
    s = sum(struct.unpack("!%dH" % (len(head) // 2), head))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    head = head[:10] + struct.pack("!H", ~s & 0xFFFF) + head[12:]
    return head + udp


def ipv6(dport, src_tail=b"\x00\x01"):
    """An IPv6 UDP packet to 2001:db8::2; its bytes 22 and 23 are the last
    two bytes of the source address, src_tail."""
    udp = struct.pack("!HHHH", 40000, dport, 8, 0)
    src = b"\x20\x01\x0d\xb8" + bytes(10) + src_tail
    dst = b"\x20\x01\x0d\xb8" + bytes(11) + b"\x02"
    return struct.pack("!IHBB", 0x60000000, len(udp), 17, 64) + src + dst + udp


class TunTest(unittest.TestCase):
    """A tun device made in the namespace (raw IP); packets written to its
    descriptor are captured as received on it: only the IPv4 ones are
    counted, as tcpdump's record says, and the others' cells stay black."""

    # (packet, times written)
    IPV4 = [
        (ipv4(80), 3),
        (ipv4(0x1234, b"payload"), 1),
        # Options NOP NOP, then 0x07 0x00: header bytes 22 and 23.
        (ipv4(80, options=b"\x01\x01\x07\x00"), 2),
        (ipv4(0x0BAD)[:24], 1),        # the shortest packet that holds the key
    ]
    SKIPPED = [
        ipv4(0x0ACE)[:23],             # byte 23 missing
        ipv6(80, b"\x66\x77"),
        ipv6(0x0F0F, b"\x66\x78"),
    ]
    # Keys that must not be counted or shown: the skipped packets' and every
    # sent key with its bytes exchanged.
    NEVER = [0xCE0A, 0x7766, 0x7866, 0x0050, 0x1234, 0x0700, 0x0BAD]
    # The keys of IPV4, and the last packet's.
    COUNTED = {0x5000: 3, 0x3412: 1, 0x0007: 2, 0xAD0B: 1, LAST: 1}

    def test_only_ipv4_packets_are_counted(self):
        tun = os.open("/dev/net/tun", os.O_RDWR)
        self.addCleanup(os.close, tun)
        fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH14x", TUN_NAME.encode(), IFF_TUN | IFF_NO_PI))
        run_tool(["ip", "link", "set", TUN_NAME, "up"])

        recorder = Recorder(self, TUN_NAME)
        program, window = start_on(self, TUN_NAME)
        probes = probe_until_shown([(program, window)], lambda: os.write(tun, ipv4(PROBE)))
        for packet, times in self.IPV4:
            for _ in range(times):
                os.write(tun, packet)
        for packet in self.SKIPPED:
            os.write(tun, packet)
        os.write(tun, ipv4(LAST_PORT))
        image = wait_grey(program, *window, [LAST])
        stop_all([(program, window)])
        linktype, frames = recorder.stop(LAST)

        self.assertIn(linktype, (101, 228), "the tun device is not recorded as raw IP")
        found = ipv4_keys(linktype, frames)
        self.assertEqual(found.pop(PROBE), probes)
        self.assertEqual(found, self.COUNTED, "tcpdump's record differs from what was written")
        self.assertEqual(program.report_counts(), expected_counts(program, found, probes),
                         program.describe())
        self.assertEqual([k for k in self.NEVER if cell_colours(image, k) != {BLACK}], [])
        self.assertEqual(stop_lines(program), SHUTDOWN_LINES, program.describe())


# ----------------------------------------------------------------------------


class RefusedTest(unittest.TestCase):
    """An interface that cannot be used fails with its line on standard
    error; the window stays, and the ordered stop follows. A tun device made
    to say it carries IEEE 802.15.4 frames opens with the capture right
    alone and is refused for its link type; nflog, whose open needs
    CAP_NET_ADMIN, fails with libpcap's message even in a run by root, which
    keeps no more than the capture right for the thread that opens."""

    def check_refused(self, ifname, wait_for_text, line):
        program, window = start_on(self, ifname)
        program.wait_stderr(wait_for_text)

        # The window stays, and the display goes on.
        self.assertEqual((XVFB, find_window(XVFB, program)), window)
        states, _ = watch_heartbeat(*window)
        self.assertTrue({"white", "black"} <= set(states), "display stopped: %r" % states)

        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        self.assertEqual(stop_lines(program), SHUTDOWN_LINES[1:], program.describe())
        self.assertEqual(program.report_counts(), {}, program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())
        self.assertRegex(program.stderr(), "^%s$" % line, program.describe())

    def test_other_link_type_is_refused(self):
        tun = os.open("/dev/net/tun", os.O_RDWR)
        self.addCleanup(os.close, tun)
        fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH14x", b"tnw154", IFF_TUN | IFF_NO_PI))
        fcntl.ioctl(tun, TUNSETLINK, ARPHRD_IEEE802154)
        run_tool(["ip", "link", "set", "tnw154", "up"])
        line = ("Error opening adapter: tnw154 delivers frames of link type IEEE802_15_4_NOFCS, "
                "in which Tarnwick finds no IPv4 frames\n")
        self.check_refused("tnw154", line, re.escape(line))

    def test_nflog_fails_without_cap_net_admin(self):
        # libpcap's words differ between its versions ("Operation not
        # permitted", "You don't have permission ..."); the line leaves in
        # one write, so it is whole once it begins.
        self.check_refused("nflog", "Error opening adapter: nflog: ",
                           r"Error opening adapter: nflog: [^\n]*"
                           r"(Operation not permitted|permission)[^\n]*\n")


def skip_reason():
    if shutil.which("tcpdump") is None:
        return "tcpdump is not available"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is not available"
    return None


if __name__ == "__main__":
    harness.run_in_private_network("live capture needs root")
    harness.main(skip_reason)
