#!/usr/bin/env python3
"""What the cloud relay adds to a request: the real zervad attached to the fake relay of the end-to-end tests
(tests/e2e/relay_support.py) on loopback, a paired test phone, and the median round trip of GET /health
sealed through the relay against the same request sent directly. Goal: the relayed one adds under 1 ms.

Usage: bench/relay_overhead.py <zervad> [requests]
"""
import http.client
import os
import statistics
import sys
import time

from relay_gateway import relay_gateway


def main():
    zervad = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with relay_gateway(zervad, "zerva-relay-bench-") as gateway:
        port, relay, phone = gateway.port, gateway.relay, gateway.phone
        direct = []
        for _ in range(count):
            start = time.perf_counter()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            c.request("GET", "/health")
            c.getresponse().read()
            c.close()
            direct.append(time.perf_counter() - start)

        relayed = []
        for i in range(count):
            frame = {"id": "b%d" % i, "kind": "http_req", "path": "/health"}
            before = len(relay.sends)
            start = time.perf_counter()
            relay.push(phone.message(frame))
            relay.wait(lambda: len(relay.sends) > before, "reply %d" % i)
            reply = phone.open(relay.sends[before][1]["envelope"])
            relayed.append(time.perf_counter() - start)
            assert reply["status"] == 200, reply

        d, r = statistics.median(direct) * 1000, statistics.median(relayed) * 1000
        print("direct  GET /health median %.3f ms" % d)
        print("relayed GET /health median %.3f ms (phone sealing and opening in Python included)" % r)
        print("relay overhead %.3f ms (goal < 1 ms)" % (r - d))


if __name__ == "__main__":
    main()
