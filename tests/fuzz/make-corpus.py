#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/TARGET/).

Each seed is an input in the target's own format (see the comments at the
top of each *_fuzz.cpp and read_message in fuzz.h): a mode byte, then raw
bytes or messages described field by field. Seeds added by hand (for
instance inputs that once found a fault) live beside these and are kept:
only the files named here are rewritten.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

MAGIC = 0x20180921
ANNOUNCE, WITHDRAW, QUERY, RELEASE = 1, 2, 3, 4
WATCHED, REPLY, LOG, PRIVATE = 200, 201, 34, 20481
# Indexes of read_message's id table; 7 takes the id from the input.
PICK = {ANNOUNCE: 0, WITHDRAW: 1, QUERY: 2, WATCHED: 3, REPLY: 4, LOG: 5, PRIVATE: 6}
DAMAGE = {name: i for i, name in enumerate([
    "magic", "version", "payload_len", "checksum", "byte_flip", "declared_longer",
    "declared_shorter", "declared_any", "pid", "truncated", "trailing", "nl_fields",
    "oversize"])}


def crc32_bzip2(data):
    c = 0xFFFFFFFF
    for b in data:
        c ^= b << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
            c &= 0xFFFFFFFF
    return c ^ 0xFFFFFFFF


def frame(src, dst, msg_id, payload):
    hdr = struct.pack("<IHHIIHH", MAGIC, 1, 0, src, dst, msg_id, len(payload))
    body = hdr + payload + b"\0\0\0\0"
    return hdr + payload + struct.pack("<I", crc32_bzip2(body))


def nl(frm, pid):
    fill = b"\0" * ((4 - len(frm) % 4) % 4)
    return struct.pack("<IHHII", len(frm), 30, 0, 0, pid) + frm + fill


def ids(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def message(msg_id, payload=b"", src=0, dst=0, damage=None, damage_args=b"", pattern=None):
    """One message as read_message reads it. With `pattern`, payload is a
    length and the pattern repeats to fill it."""
    how = 0x80 | DAMAGE[damage] if damage else 0
    out = bytes([how])
    if msg_id in PICK:
        out += bytes([PICK[msg_id]])
    else:
        out += bytes([7]) + struct.pack("<H", msg_id)
    out += struct.pack("<II", src, dst)
    if pattern is not None:
        out += struct.pack("<H", 0x8000 | payload) + pattern
    else:
        out += struct.pack("<H", len(payload)) + payload
    return out + damage_args


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame_control():
    t = "frame_control"
    # The worked frame: 0 -> 5000, id 34, "abc".
    write(t, "verify-abc", b"\x00" + frame(0, 5000, LOG, b"abc"))
    write(t, "verify-empty-misaligned", b"\x04" + frame(7, 0, 40, b""))
    write(t, "verify-short", b"\x00" + frame(7, 0, 40, b"")[:19])
    write(t, "build", b"\x01" + struct.pack("<III", 5, 70000, 9) + b"hello")
    write(t, "announce", b"\x02\x01\x00" + ids(200, 300, 1))
    write(t, "announce-zero-id", b"\x02\x02\x00" + ids(5, 0) + b"\x01")
    write(t, "announce-no-memory", b"\x02\x03\x81" + ids(7, 8))
    # Receive: mode, fault byte, then (sender, message) pairs.
    write(t, "receive-control", b"\x03\x00"
          + b"\x01" + message(ANNOUNCE, ids(200, 201), src=1)
          + b"\x02" + message(QUERY, src=2)
          + b"\x01" + message(WATCHED, b"ping", src=1)
          + b"\x01" + message(WITHDRAW, src=1))
    write(t, "receive-largest", b"\x03\x00\x01" + message(WATCHED, 8192, pattern=b"ab\0c"))
    # A payload given byte by byte may be longer than any frame may carry:
    # the receiver refuses it, and rightly.
    write(t, "receive-literal-above-largest", b"\x03\x00\x01" + message(WATCHED, b"\x42" * 8193))
    # Release notices: forged by a user (sender 1), then the kernel's.
    write(t, "receive-release", b"\x03\x00"
          + b"\x01" + message(ANNOUNCE, ids(200), src=1)
          + b"\x02" + message(ANNOUNCE, ids(201), src=2)
          + b"\x01" + message(RELEASE, ids(2), src=1)
          + b"\x00" + message(RELEASE, ids(1, 77, 9)))
    write(t, "receive-damaged", b"\x03\x00"
          + b"\x01" + message(WATCHED, b"x", damage="oversize", damage_args=b"\x05")
          + b"\x01" + message(WATCHED, b"yy", damage="declared_shorter", damage_args=b"\x01\x00")
          + b"\x01" + message(WATCHED, b"zzz", damage="checksum", damage_args=b"\x01\0\0\0"))
    write(t, "receive-no-memory", b"\x03\x80"
          + b"\x01" + message(ANNOUNCE, ids(50)) + b"\x02" + message(QUERY))


def kernel_input():
    t = "kernel_input"
    # Described: mode, then (socket, message) pairs. Sockets 0 to 3 have
    # ports 100, 4097, 0x80001000 and 5000.
    write(t, "control", b"\x01"
          + b"\x00" + message(ANNOUNCE, ids(200, 201, 300), src=100)
          + b"\x01" + message(QUERY, src=4097)
          + b"\x02" + message(WATCHED, b"ping", src=0x80001000)
          + b"\x00" + message(WITHDRAW, src=100))
    write(t, "largest", b"\x01\x00" + message(WATCHED, 8192, pattern=b"\x11\x22\x33\x44"))
    write(t, "damaged", b"\x01"
          + b"\x00" + message(WATCHED, b"a", damage="pid", damage_args=b"\x01\0\0\0")
          + b"\x01" + message(WATCHED, b"bb", damage="truncated", damage_args=b"\x20\x00")
          + b"\x02" + message(WATCHED, b"ccc", damage="oversize", damage_args=b"\x07")
          + b"\x00" + message(WATCHED, b"dddd", damage="trailing", damage_args=b"\x03xyz")
          + b"\x01" + message(ANNOUNCE, ids(9, 0), damage="nl_fields",
                              damage_args=b"\x01\x02\x03\x04\x05\x06\x07\x08"))
    # Socket byte with bit 7: that socket is closed and its port taken again.
    write(t, "port-reused", b"\x01"
          + b"\x00" + message(ANNOUNCE, ids(200))
          + b"\x80" + message(ANNOUNCE, ids(300))
          + b"\x80" + message(WATCHED, b"new owner"))
    # Socket 3 is port 5000; bit 6 sends as an unprivileged user. Records
    # go to a 5000 whose last announce was privileged, never to a squatter.
    write(t, "log-service", b"\x01"
          + b"\x00" + message(ANNOUNCE, ids(LOG), src=100)
          + b"\x03" + message(ANNOUNCE, ids(2500), src=5000)
          + b"\x43" + message(ANNOUNCE, ids(LOG), src=5000)
          + b"\x03" + message(ANNOUNCE, ids(2500), src=5000)
          + b"\xc3" + message(ANNOUNCE, ids(LOG), src=5000)
          + b"\x43" + message(WATCHED, b"silent squatter", src=5000))
    # A user's release notice to the kernel, naming a peer it knows.
    write(t, "release-forged", b"\x01"
          + b"\x00" + message(ANNOUNCE, ids(200), src=100)
          + b"\x01" + message(RELEASE, ids(100), src=4097))
    # Raw: mode 0, socket, the message's bytes.
    write(t, "raw-query", b"\x00\x00" + nl(frame(100, 0, QUERY, b""), 100))
    write(t, "raw-short", b"\x00\x01" + b"\x0f" * 15)
    # With a platform fault: mode 0x41, the fault (kind, calls before it).
    write(t, "fault-alloc", b"\x41\x00\x00" + message(ANNOUNCE, ids(300)))
    write(t, "fault-nlmsg", b"\x41\x01\x01" + message(WATCHED, b"echo"))
    # A port released while work items cannot be queued, and no delivery
    # after it in the input: the next one drops the old owner's entry.
    write(t, "fault-queue-port-reused", b"\x41\x03\x80"
          + message(ANNOUNCE, ids(5), damage="truncated", damage_args=b"\x05\x00"))


def user_recv():
    t = "user_recv"
    # Sim, described: mode, then (wrap, group, message); wrap's low bits pick
    # the sender (0, 1000, 1001, 0xfffff000), bits 4-6 the descriptors sent
    # along (modulo 7), bit 7 an operation of the input's.
    write(t, "sim-control", b"\x01"
          + b"\x01\x01" + message(ANNOUNCE, ids(200, 77), src=1000)
          + b"\x00\x00" + message(WATCHED, b"hi")
          + b"\x02\x03" + message(QUERY, src=1001)
          + b"\x01\x02" + message(WITHDRAW, src=1000))
    write(t, "sim-largest", b"\x01\x03\x00" + message(WATCHED, 8192, pattern=b"\xfe"))
    write(t, "sim-descriptors", b"\x01\x11\x00" + message(WATCHED, b"fd")
          + b"\x20\x00" + message(WATCHED, b"two", damage="checksum", damage_args=b"\x01\0\0\0")
          + b"\x60\x00" + message(ANNOUNCE, ids(6)))
    write(t, "sim-bad-op", b"\x01\x80\x04\0\0\0\x00" + message(WATCHED, b"op"))
    # Sim, raw: mode 0, then (wrap, u16 length, packet).
    packet = struct.pack("<IIIi", 5, 1000, 0, 0) + nl(frame(1000, 0, WATCHED, b"raw"), 1000)
    write(t, "sim-raw", b"\x00\x00" + struct.pack("<H", len(packet)) + packet)
    write(t, "sim-raw-short", b"\x00\x00\x05\x00\x05\0\0\0\x01")
    # Netlink: mode 0x11 described, 0x10 raw (u16 length, message).
    write(t, "netlink-described", b"\x11"
          + message(WATCHED, b"nl")
          + message(WATCHED, b"long", damage="declared_longer", damage_args=b"\x40")
          + message(QUERY, damage="truncated", damage_args=b"\x10\x00"))
    m = nl(frame(5, 0, WATCHED, b"x" * 300)[:200], 5)
    write(t, "netlink-raw", b"\x10" + struct.pack("<H", len(m)) + m)


def sim_daemon():
    """Packets of one client on its connection to klumo-sim (see
    sim_daemon_fuzz.cpp): kind, port pick, group, flags, body length, body."""
    t = "sim_daemon"
    own = 0x5100

    def packet(kind, port_pick=0, group=0, flags=0, body=b"", port=None):
        out = bytes([kind, port_pick])
        if port_pick % 5 == 4:
            out += struct.pack("<I", port)
        return out + bytes([group, flags]) + struct.pack("<H", len(body)) + body

    sock, pipe, two = 0x08, 0x10, 0x18
    bind_own = packet(0 | sock, 1, 0, 1)
    announce = nl(frame(own, 0, ANNOUNCE, ids(200)), own)
    write(t, "bind-send", bytes([3]) + bind_own
          + packet(1, 2, body=nl(frame(own, own, WATCHED, b"me"), own))
          + packet(2, 1, body=nl(frame(own, 100, WATCHED, b"peer"), own)))
    write(t, "kernel", bytes([3]) + bind_own + packet(1, 0, body=announce)
          + packet(1, 0, body=nl(frame(own, 0, QUERY, b""), own)))
    write(t, "group", bytes([2]) + packet(0 | sock, 0, 1)
          + packet(1, 0, 1, body=nl(frame(own, 0, WATCHED, b"all"), own)))
    write(t, "tap", bytes([2]) + packet(3 | sock) + packet(1, 1, body=b"\0" * 40))
    write(t, "bad-descriptors", bytes([4]) + packet(0 | pipe) + packet(0 | two)
          + packet(3 | pipe) + packet(4 | sock))
    write(t, "short", bytes([2]) + bind_own + packet(5 | sock))
    write(t, "any-port", bytes([2]) + bind_own + packet(1, 4, 0, 0, announce, port=0x80000001))


def main():
    frame_control()
    kernel_input()
    user_recv()
    sim_daemon()
    return 0


if __name__ == "__main__":
    sys.exit(main())
