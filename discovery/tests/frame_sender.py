#!/usr/bin/env python3
"""Sends hand-made Ethernet frames out of a link with an AF_PACKET socket:
IPv4 ICMP frames of a chosen kind, for the reset mode's filter and checks.

    frame_sender.py LINK SRC_MAC DST_MAC SRC_IP DST_IP KIND [KIND...]

KIND is one of
  reset            echo request of IP total length 1028 (the reset length)
  short            echo request of IP total length 1027
  reply            echo reply of the reset length
  udp              UDP datagram of the reset length
  later-fragment   echo request of the reset length with fragment offset 8
  first-fragment   echo request of the reset length with only more-fragments set
"""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def frame(src_mac, dst_mac, src_ip, dst_ip, kind):
    total = 1027 if kind == "short" else 1028
    proto = 17 if kind == "udp" else 1
    frag = {"later-fragment": 1, "first-fragment": 0x2000}.get(kind, 0)
    payload_len = total - 20
    if proto == 1:
        icmp_type = 0 if kind == "reply" else 8
        body = struct.pack("!BBHHH", icmp_type, 0, 0, 0x1234, 1) + bytes(payload_len - 8)
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    else:
        body = struct.pack("!HHHH", 40000, 40001, payload_len, 0) + bytes(payload_len - 8)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0x4321, frag, 64, proto, 0,
                     socket.inet_aton(src_ip), socket.inet_aton(dst_ip))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    mac = lambda m: bytes(int(x, 16) for x in m.split(":"))
    return mac(dst_mac) + mac(src_mac) + b"\x08\x00" + ip + body


def main():
    link, src_mac, dst_mac, src_ip, dst_ip = sys.argv[1:6]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((link, 0))
    for kind in sys.argv[6:]:
        s.send(frame(src_mac, dst_mac, src_ip, dst_ip, kind))
    return 0


if __name__ == "__main__":
    sys.exit(main())
