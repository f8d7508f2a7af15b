#!/usr/bin/env python3
"""A peer for the throughput tester's tests: it plays what a genuine client
never does (hostile hellos and greetings, silent connections, forged
greetings) and counts datagrams on a link. Every mode ends by itself."""
import socket
import struct
import sys
import time

HDR = struct.Struct('>BHHBQI')


def hdr(dst, src, typ, seq=0, seed=0):
    return HDR.pack(1, dst, src, typ, seq, seed)


def family(host):
    return socket.AF_INET6 if ':' in host else socket.AF_INET


def tcp_send(host, port, hexdata, hold):
    """Connect, send the bytes, then wait for the server to close."""
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.connect((host, int(port)))
    if hexdata:
        s.sendall(bytes.fromhex(hexdata))
    s.settimeout(float(hold))
    got = 0
    try:
        while True:
            d = s.recv(65536)
            if not d:
                print('closed by server after %d bytes' % got, flush=True)
                return
            got += len(d)
    except socket.timeout:
        print('still open after %d bytes' % got, flush=True)


def udp_send(host, port, hexdata, wait):
    """One datagram; then count what comes back."""
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.connect((host, int(port)))
    s.send(bytes.fromhex(hexdata))
    s.settimeout(float(wait))
    n = 0
    try:
        while True:
            s.recv(65536)
            n += 1
    except (socket.timeout, ConnectionRefusedError):
        pass
    print('replies=%d' % n, flush=True)


def udp_forged(host, port, seconds):
    """A greeting repeated every 100 ms from a source that never sends
    anything else; every answer is recorded."""
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.connect((host, int(port)))
    line = (b'hello server_send=1 bit_rate=-1 pkt_rate=-1 stat_interval=1 test_duration=30 '
            b'write_delay=1 server_ka_send=1 server_ka_req=0 server_ka_tmout=2000000 '
            b'server_ka_delay=1 pause_duration=1 password=\n')
    greeting = hdr(0xFFFF, 0, 1) + line
    s.setblocking(False)
    end = time.time() + float(seconds)
    nxt = 0.0
    sizes, types = [], []
    while time.time() < end:
        now = time.time()
        if now >= nxt:
            s.send(greeting)
            nxt = now + 0.1
        try:
            d = s.recv(65536)
            sizes.append(len(d))
            types.append(d[5] if len(d) > 5 else -1)
        except (BlockingIOError, ConnectionRefusedError):
            time.sleep(0.01)
    print('received=%d sizes=%s types=%s' % (len(sizes), sorted(set(sizes)), sorted(set(types))), flush=True)


def count_packets(iface, seconds, mode):
    """UDP datagrams seen on iface: 'random-addr' checks every destination's
    first and last octet (odd, below 32); 'any' only counts."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((iface, 0))
    s.settimeout(0.2)
    print('counting', flush=True)
    end = time.time() + float(seconds)
    n = bad = 0
    while time.time() < end:
        try:
            frame = s.recv(65536)
        except socket.timeout:
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[9] != 17:
            continue
        dst = ip[16:20]
        if dst[0] == 10 and mode == 'random-addr':
            continue  # the link's own traffic
        n += 1
        if mode == 'random-addr' and not (dst[0] & 1 and dst[0] < 32 and dst[3] & 1 and dst[3] < 32):
            bad += 1
    print('count=%d bad=%d' % (n, bad), flush=True)


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    {'tcp-send': tcp_send, 'udp-send': udp_send, 'udp-forged': udp_forged,
     'count-packets': count_packets}[mode](*args)
