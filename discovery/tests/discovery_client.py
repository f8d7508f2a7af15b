#!/usr/bin/env python3
"""A discovery requester: sends requests to the group 233.187.241.1, UDP port
10001, out of the interface that holds the given local address, and prints
every answer as one line of hexadecimal digits.

    discovery_client.py LOCAL_ADDRESS REQUEST_HEX [--repeat N] [--wait SECONDS]
                        [--until-answer SECONDS] [--count-only]

--until-answer resends the request every 0.2 s until the first answer or the
deadline (for a responder that is still starting); --repeat sends the request
N times back to back; --wait is how long to collect answers after the last
send. --count-only prints just the number of answers.
"""
import argparse
import select
import socket
import sys
import time

GROUP, PORT = "233.187.241.1", 10001


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("local")
    ap.add_argument("request")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--wait", type=float, default=1.0)
    ap.add_argument("--until-answer", type=float, default=0.0)
    ap.add_argument("--count-only", action="store_true")
    args = ap.parse_args()
    request = bytes.fromhex(args.request)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.local, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.local))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)

    answers = []

    def collect(until):
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            r, _, _ = select.select([s], [], [], left)
            if not r:
                return
            data, _ = s.recvfrom(65536)
            answers.append(data)

    if args.until_answer > 0:
        deadline = time.monotonic() + args.until_answer
        while not answers and time.monotonic() < deadline:
            s.sendto(request, (GROUP, PORT))
            collect(min(deadline, time.monotonic() + 0.2))
        # Answers to the earlier attempts may still be on their way.
        collect(time.monotonic() + 0.3)
        answers[:] = answers[:1]
    else:
        for _ in range(args.repeat):
            s.sendto(request, (GROUP, PORT))
        collect(time.monotonic() + args.wait)

    if args.count_only:
        print(len(answers))
    else:
        for a in answers:
            print(a.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
