#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/: a few small valid inputs
each, in the input layout that the target's source describes."""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(n):
    return struct.pack(">H", n)


def datagrams(*items):
    """Records of fuzz_peer.h: two-byte length (bit 15 closes the batch), then the bytes."""
    return b"".join(u16(len(item)) + item for item in items)


def stranger(item):
    """A record of a datagram from another host (bit 14)."""
    return u16(len(item) | 0x4000) + item


def batches(*groups):
    """One batch of records per transfer."""
    out = b""
    for group in groups:
        for i, item in enumerate(group):
            last = i == len(group) - 1
            out += u16(len(item) | (0x8000 if last else 0)) + item
    return out


def oack(size, name=b"blksize"):
    return b"\x00\x06" + name + b"\x00" + str(size).encode() + b"\x00"


def data(block, payload):
    return b"\x00\x03" + u16(block) + payload


def ack(block):
    return b"\x00\x04" + u16(block)


def error(code, text):
    return b"\x00\x05" + u16(code) + text + b"\x00"


def tftp_packet():
    return {
        "data": data(1, b"hello"),
        "ack": ack(7),
        "error": error(1, b"File not found"),
        "oack": oack(1450),
        "oack_caps": b"\x00\x06BLKSIZE\x00\x0065532\x00",
        "oack_two": b"\x00\x06blksize\x00512\x00tsize\x00100\x00",
    }


def tftp_read():
    # setup byte: bits 0-2 block size 8 (index 3), bits 3-4 start offset
    return {
        "two_blocks": bytes([3]) + datagrams(oack(8), data(1, b"ABCDEFGH"), data(2, b"IJK")),
        "reordered": bytes([3]) + datagrams(oack(8), data(2, b"ijk"), data(1, b"abcdefgh")),
        "empty_last": bytes([3 | 8]) + datagrams(oack(8), data(1, b"12345678"), data(2, b"")),
        "error_first": bytes([6]) + datagrams(error(1, b"File not found")),
        "one_short": bytes([6]) + datagrams(oack(512), data(1, b"short")),
        "stranger": bytes([3]) + stranger(oack(8)) + datagrams(oack(8)) + stranger(data(1, b"XXXXXXXX"))
        + datagrams(data(1, b"abcdefgh"), data(2, b"")),
        "short_first": bytes([3]) + datagrams(oack(8), data(2, b"BBBBBBBB"), data(1, b"A")),
        "new_size": bytes([3]) + datagrams(oack(8), data(1, b"AAAAAAAA"), oack(4), data(2, b"BB")),
        "few_cycles": bytes([3 | 0x20]) + datagrams(oack(8), data(1, b"abcdefgh"), data(1, b"abcdefgh")),
    }


def tftp_write():
    # setup byte (block size index), two-byte stream length, then the answers
    return {
        "two_blocks": bytes([3]) + u16(12) + datagrams(oack(8), ack(1), ack(2)),
        "plain_ack": bytes([3]) + u16(5) + datagrams(ack(0), ack(1)),
        "empty": bytes([6]) + u16(0) + datagrams(oack(512), ack(1)),
        "exact": bytes([3]) + u16(16) + datagrams(oack(8), ack(1), ack(2), ack(3)),
        "error": bytes([6]) + u16(100) + datagrams(oack(512), error(3, b"Disk full")),
        "stranger_ack": bytes([3]) + u16(5) + datagrams(oack(8)) + stranger(ack(1)) + datagrams(ack(1)),
    }


def register_reply():
    # setup (bit 0 binary mode, then command count - 1 times 2), three commands of
    # (kind: 0 read, 1 write, 2 page; register; value), then one batch per transfer
    def cmds(*cs):
        out = b""
        for i in range(3):
            kind, reg, value = cs[i] if i < len(cs) else (0, 0, 0)
            out += bytes([kind, reg]) + u16(value)
        return out

    return {
        "binary_read": bytes([1]) + cmds((0, 122, 0))
        + batches([oack(1450), ack(1)], [oack(1450), data(1, b"\x0f\xb4")]),
        "binary_write": bytes([1]) + cmds((1, 5, 65535)) + batches([oack(1450), ack(1)]),
        "text_read": bytes([0]) + cmds((0, 123, 0)) + batches([oack(1450), data(1, b"\xf7\x65")]),
        "text_write": bytes([0]) + cmds((1, 78, 0)) + batches([oack(1450), data(1, b"")]),
        "page_then_read": bytes([1 | 2]) + cmds((2, 0, 3), (0, 122, 0))
        + batches([oack(1450), ack(1)], [oack(1450), ack(1)], [oack(1450), data(1, b"\x0f\xb4\x00")]),
    }


PROBE = b"Quorvane_Velmira-KR4020"


def discovery_reply():
    mac = bytes([0x02, 0x00, 0x5E, 0x10, 0x00, 0x01])
    return {
        "reply": PROBE + b"\x01" + mac + bytes([192, 168, 1, 10]),
        "reply_tail": PROBE + b"\x01" + mac + bytes([10, 0, 0, 200]) + b"extra",
        "probe": PROBE + b"\x01",
        "type2": PROBE + b"\x02" + mac + bytes([10, 0, 0, 1]),
    }


def settings_file():
    return {
        "misc": b"[misc]\r\nlast_ip=192.168.1.10\r\n\r\n",
        "two": b"[misc]\nlast_ip=10.0.0.5\n[Main]\nab=1\nabc=2\nB=3\na=4\n",
        "empty_value": b"[misc]\r\nlast_ip=\r\n\r\n[x]\r\n\r\n",
        "caps": b"[MISC]\r\nlast_ip=10.0.0.7\r\n",
    }


def record(first, text):
    return (first + text + b"\x00" * 32)[:32]


def models_dat():
    header = record(b"MA\x00\x00", b"quorvane")
    rows = (record(struct.pack("<H", 4020) + b"\x00\x00", b"KR4020")
            + record(struct.pack("<H", 4030) + b"\x01\x00", b"KR4030-AI")
            + record(struct.pack("<H", 4040) + b"\x02\x00", b"KR4040-DN")
            + record(struct.pack("<H", 4065) + b"\x04\x00", b"X" * 28))
    return {
        "quorvane": b"\x00" + header + rows + b"\x00" * 32,
        "header_only": b"\x00" + header,
        "no_header": b"\x01" + record(b"XY\x00\x00", b"veskor"),
        "short_tail": b"\x01" + record(b"MA\x00\x00", b"veskor") + rows[:40],
    }


def image_trailer():
    # codec (bit 0) and block size 2904 (bit 1); model pick (bit 7: firmware as given); firmware; width; height; quality; resolution;
    # flags; [rectangle]; [quality]; sensor byte; [trailer length]; data length; data
    def image(codec, pick, firmware, width, height, flags, length, rectangle=b"", trailer=b""):
        return (bytes([codec, pick]) + u16(firmware) + u16(width) + u16(height) + bytes([10, 0, flags])
                + rectangle + bytes([0]) + trailer + u16(length) + bytes(range(1, 200)))

    return {
        "jpeg_4030": image(0, 2 | 0x80, 61705, 640, 480, 0, 2900),
        "jpeg_old": image(0, 1, 0, 320, 240, 0, 1000),
        "h264_4110": image(1, 8 | 0x80, 52108, 1600, 1200, 2 | 4 | 8, 3000),
        "h264_short": image(1, 9 | 0x80, 61705, 640, 480, 2 | 64, 1450, trailer=bytes([40])),
        "jpeg_2904": image(2, 3 | 0x80, 63333, 800, 600, 0, 6000),
        "multi_4070": image(0, 6 | 0x80, 62410, 1280, 1024, 16, 2000, u16(0) + u16(0) + u16(640) + u16(512)),
    }


def firmware_file():
    return {
        "lines": b"1a2b\n0x3C4D\n0XFFFF\n",
        "spread": b"  ab cd\tef\r\n\n12 34 \n",
        "empty": b"",
        "wide": b"ffffffff 0 10000\n",
    }


def state_file():
    lines = [b"%d, %d, %d" % (page, reg, (page * 7 + reg) & 0xFFFF)
             for page, last in ((0, 31), (3, 255)) for reg in (0, 1, last)]
    return {
        "saved": b"\n".join(lines) + b"\n",
        "blanks": b"3 , 10 , 5\n  4,0,65535\r\n",
        "no_end": b"6, 255, 1",
    }


# rtnetlink, as the kernel lays out its messages (little-endian host order).
def nlmsg(kind, seq, body, flags=0x2):
    """A message: header (length, type, flags, sequence, port 0), then the body padded to four."""
    return struct.pack("<IHHII", 16 + len(body), kind, flags, seq, 0) + body + b"\0" * (-len(body) % 4)


def rta(kind, payload):
    return struct.pack("<HH", 4 + len(payload), kind) + payload + b"\0" * (-len(payload) % 4)


def ip4(text):
    return bytes(int(part) for part in text.split("."))


def done(seq, error=0, flags=0x2):
    return nlmsg(3, seq, struct.pack("<i", error), flags=flags)


def nlerror(seq, error, kind=0):
    return nlmsg(2, seq, struct.pack("<i", error) + struct.pack("<IHHII", 16, kind, 5, seq, 0), flags=0)


def link(seq, index, name, flags):
    return nlmsg(16, seq, struct.pack("<BBHiII", 0, 0, 1, index, flags, 0)
                 + rta(3, name + b"\0") + rta(4, struct.pack("<I", 1500)) + rta(16, bytes([6]))
                 + rta(1, bytes([2, 0, 0, 0, 0, index])))


def address(seq, index, local, prefix, proto=None, valid=0xFFFFFFFF):
    body = (struct.pack("<BBBBI", 2, prefix, 0x80, 0, index) + rta(1, ip4(local)) + rta(2, ip4(local))
            + rta(4, ip4(local)[:3] + b"\xff") + rta(3, b"qa\0") + rta(8, struct.pack("<I", 0x80))
            + rta(6, struct.pack("<IIII", valid, valid, 1234, 5678)))
    if proto is not None:
        body += rta(11, bytes([proto]))
    return nlmsg(20, seq, body)


def neighbour(seq, index, dst, state, flags=0, ext=None, updated=250, header=0x2):
    body = (struct.pack("<BBHiHBB", 2, 0, 0, index, state, flags, 1) + rta(1, ip4(dst))
            + rta(2, bytes([2, 0, 0, 0, 0, 9])) + rta(3, struct.pack("<IIII", 100, 100, updated, 1))
            + rta(4, struct.pack("<I", 0)))
    if ext is not None:
        body += rta(15, struct.pack("<I", ext))
    return nlmsg(28, seq, body, flags=header)


def route(seq, table, dst, prefix, gateway=None, hops=(), nhid=None):
    body = struct.pack("<BBBBBBBBI", 2, prefix, 0, 0, min(table, 255), 4, 0, 1, 0) + rta(15, struct.pack("<I", table))
    if prefix:
        body += rta(1, ip4(dst))
    if gateway:
        body += rta(5, ip4(gateway)) + rta(4, struct.pack("<i", 2))
    if hops:
        nested = b""
        for via, index in hops:
            inner = rta(5, ip4(via))
            nested += struct.pack("<HBBi", 8 + len(inner), 0, 0, index) + inner
        body += rta(9, nested)
    if nhid is not None:
        body += rta(30, struct.pack("<I", nhid))
    return nlmsg(24, seq, body)


def nexthop(seq, ident, gateway, index):
    return nlmsg(104, seq, struct.pack("<BBBBI", 2, 0, 4, 0, 0) + rta(1, struct.pack("<I", ident))
                 + rta(5, struct.pack("<I", index)) + rta(6, ip4(gateway)))


# sock_diag's answers (SOCK_DIAG_BY_FAMILY): a listening unix socket, and a UDP socket with its
# memory figures.
def unix_listener(seq, inode, name, uid):
    body = (struct.pack("<BBBBIII", 1, 1, 10, 0, inode, 0, 0) + rta(0, b"\0" + name)
            + rta(7, struct.pack("<I", uid)))
    return nlmsg(20, seq, body)


def udp_socket(seq, inode, uid, rcvbuf, queued):
    sockid = struct.pack(">HH", 40000, 0) + ip4("0.0.0.0") + b"\0" * 12 + b"\0" * 16 + struct.pack("<III", 0, 0, 0)
    body = (struct.pack("<BBBB", 2, 7, 0, 0) + sockid + struct.pack("<IIIII", 0, queued, 0, uid, inode)
            + rta(7, struct.pack("<9I", queued, rcvbuf, 0, 212992, 0, 0, 0, 0, 0)))
    return nlmsg(20, seq, body)


def kernel_reply():
    # One byte picks the call (Links, Addresses, Neighbours, Gateways, PutAddress, DeleteAddress,
    # DeleteNeighbour, the listening unix sockets, the UDP sockets), one says where the cut copy of
    # the replies ends (in 256ths of their bytes), then the datagrams of fuzz_peer.h; a fresh
    # reader's first request is sequence 1.
    up, loop = 0x1 | 0x40 | 0x1000 | 0x2, 0x1 | 0x8 | 0x40

    def call(which, cut=0x80):
        return bytes([which, cut])

    return {
        "links": call(0) + datagrams(link(1, 1, b"lo", loop) + link(1, 2, b"qa", up) + link(1, 3, b"qb", up),
                                     done(1)),
        "addresses": call(1) + datagrams(address(1, 2, "192.168.77.1", 24)
                                         + address(1, 2, "1.1.1.4", 24, proto=0x51, valid=6), done(1)),
        "neighbours": call(2) + datagrams(neighbour(1, 2, "192.168.77.10", 0x04)
                                          + neighbour(1, 2, "192.168.77.11", 0x80, flags=0x10)
                                          + neighbour(1, 2, "192.168.77.12", 0x08, ext=1), done(1)),
        # Marked interrupted (NLM_F_DUMP_INTR), then read again.
        "neighbours_interrupted": call(2) + datagrams(neighbour(1, 2, "192.168.77.10", 0x04, header=0x12)
                                                      + done(1, flags=0x12),
                                                      neighbour(2, 2, "192.168.77.11", 0x04) + done(2)),
        "gateways": call(3) + datagrams(route(1, 254, "0.0.0.0", 0, gateway="192.168.77.12")
                                        + route(1, 254, "198.51.100.0", 24,
                                                hops=(("192.168.77.14", 2), ("192.168.77.15", 3)))
                                        + route(1, 254, "198.51.101.0", 24, nhid=7), done(1),
                                        nexthop(2, 7, "192.168.77.16", 2), done(2)),
        "gateways_no_nexthops": call(3) + datagrams(route(1, 100, "0.0.0.0", 0, gateway="10.0.0.1") + done(1),
                                                    nlerror(2, -95, 106)),
        "put_address": call(4) + datagrams(nlerror(1, 0, 20)),
        "put_address_exists": call(4) + datagrams(nlerror(1, -17, 20)),
        "delete_address": call(5) + datagrams(nlerror(1, -99, 21)),
        "delete_neighbour": call(6) + datagrams(neighbour(1, 2, "192.168.77.10", 0x04), nlerror(1, 0, 29)),
        "unix_listeners": call(7) + datagrams(unix_listener(1, 4001, b"quillbeam-netadmin.1000.00ff", 1000)
                                              + unix_listener(1, 4002, b"other", 1001), done(1)),
        # A hop longer than its route's attribute, and a neighbour's address of two bytes.
        "gateways_hop_too_long": call(3) + datagrams(
            nlmsg(24, 1, struct.pack("<BBBBBBBBI", 2, 24, 0, 0, 254, 4, 0, 1, 0)
                  + rta(9, struct.pack("<HBBi", 64, 0, 0, 2))), done(1), done(2)),
        "neighbour_short_address": call(2) + datagrams(
            nlmsg(28, 1, struct.pack("<BBHiHBB", 2, 0, 0, 2, 4, 0, 1) + rta(1, b"\xc0\xc0")) + done(1)),
        "udp_sockets": call(8) + datagrams(udp_socket(1, 5001, 1000, 16777216, 0)
                                           + udp_socket(1, 5002, 1001, 425984, 1024), done(1)),
    }


def main():
    targets = {f.__name__: f for f in (tftp_packet, tftp_read, tftp_write, register_reply, discovery_reply,
                                        settings_file, models_dat, image_trailer, firmware_file, state_file, kernel_reply)}
    for name, make in targets.items():
        folder = os.path.join(ROOT, name)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            if old.startswith("seed-"):
                os.remove(os.path.join(folder, old))
        for seed, content in make().items():
            with open(os.path.join(folder, "seed-" + seed), "wb") as f:
                f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
