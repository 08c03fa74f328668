#!/usr/bin/env python3
"""Traffic for the global-mode benchmark.

serve ADDR PORT: on each connection, reads a command line and answers:
  "get N\\n"      sends N bytes of the pattern, then closes;
  "put\\n"        reads to the end, then sends the count as a line;
  "many I N\\n"   waits until `hold` connections have sent theirs (or 30 s),
                 then sends N bytes of the pattern from offset I % 251.
  The `hold` count is the third argument (default 0).
get/put ADDR PORT BYTES [SOCKS]: one timed transfer; prints MB/s.
many ADDR PORT COUNT BYTES [PID]: COUNT connections at once, each reading
  BYTES checked against the pattern; prints the seconds, the failures, and
  the peak VmRSS growth of PID while they ran.
"""
import asyncio
import random
import socket
import struct
import sys
import time

# The same bytes in every process (server and client check each other);
# any offset below 2^20 has 1 MiB behind it.
PATTERN = random.Random(20261218).randbytes(1 << 20) * 2


def socks5(sock, host, port):
    sock.sendall(b"\x05\x01\x00")
    if sock.recv(2) != b"\x05\x00":
        raise OSError("socks5: method refused")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        chunk = sock.recv(10 - len(reply))
        if not chunk:
            raise OSError("socks5: closed")
        reply += chunk
    if reply[1] != 0:
        raise OSError("socks5: refused %d" % reply[1])


def dial(addr, port, socks):
    if socks:
        h, p = socks.rsplit(":", 1)
        s = socket.create_connection((h, int(p)), 10)
        socks5(s, addr, port)
    else:
        s = socket.create_connection((addr, port), 10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return s


def get(addr, port, n, socks=None):
    s = dial(addr, port, socks)
    s.sendall(b"get %d\n" % n)
    buf = bytearray(1 << 20)
    got = 0
    t = time.monotonic()
    while True:
        k = s.recv_into(buf)
        if not k:
            break
        got += k
    dt = time.monotonic() - t
    s.close()
    if got != n:
        raise SystemExit("get: %d of %d bytes" % (got, n))
    print("%.1f" % (n / dt / 1e6))


def put(addr, port, n, socks=None):
    s = dial(addr, port, socks)
    s.sendall(b"put\n")
    chunk = memoryview(PATTERN)[: 1 << 20]
    t = time.monotonic()
    left = n
    while left:
        k = min(left, len(chunk))
        s.sendall(chunk[:k])
        left -= k
    s.shutdown(socket.SHUT_WR)
    line = s.makefile().readline()
    dt = time.monotonic() - t
    s.close()
    if int(line or "-1") != n:
        raise SystemExit("put: server counted %r of %d" % (line, n))
    print("%.1f" % (n / dt / 1e6))


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def many(addr, port, count, n, pid):
    base = rss_kb(pid) if pid else 0
    peak = [base]
    done = asyncio.Event()

    async def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            await asyncio.sleep(0.05)

    async def one(i):
        r, w = await asyncio.open_connection(addr, port)
        w.write(b"many %d %d\n" % (i, n))
        await w.drain()
        want = memoryview(PATTERN)[i % 251 : i % 251 + n]
        got = 0
        ok = True
        while True:
            data = await r.read(1 << 16)
            if not data:
                break
            if want[got : got + len(data)] != data:
                ok = False
            got += len(data)
        w.close()
        if not ok or got != n:
            return "connection %d: %d of %d bytes%s" % (i, got, n, "" if ok else ", different")
        return True

    t = time.monotonic()
    sampler = asyncio.create_task(sample()) if pid else None
    results = await asyncio.gather(*(one(i) for i in range(count)), return_exceptions=True)
    done.set()
    if sampler:
        await sampler
    dt = time.monotonic() - t
    bad = [r for r in results if r is not True]
    if bad:
        print("first failure: %r" % (bad[0],), file=sys.stderr)
    print("%.2f %d %.1f" % (dt, len(bad), (peak[0] - base) / 1024))


async def serve(addr, port, hold):
    waiting = []
    ready = asyncio.Event()

    async def handle(r, w):
        try:
            line = (await r.readline()).decode().split()
            if line and line[0] == "get":
                n = int(line[1])
                view = memoryview(PATTERN)
                while n:
                    k = min(n, 1 << 20)
                    w.write(view[:k])
                    await w.drain()
                    n -= k
            elif line and line[0] == "put":
                total = 0
                while True:
                    data = await r.read(1 << 20)
                    if not data:
                        break
                    total += len(data)
                w.write(b"%d\n" % total)
                await w.drain()
            elif line and line[0] == "many":
                i, n = int(line[1]), int(line[2])
                waiting.append(i)
                if len(waiting) >= hold:
                    ready.set()
                try:
                    await asyncio.wait_for(ready.wait(), 30)
                except asyncio.TimeoutError:
                    pass
                w.write(memoryview(PATTERN)[i % 251 : i % 251 + n])
                await w.drain()
        finally:
            w.close()

    server = await asyncio.start_server(handle, addr, port, backlog=4096)
    async with server:
        await server.serve_forever()


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        asyncio.run(serve(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0))
    elif cmd == "get":
        get(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == "put":
        put(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == "many":
        asyncio.run(many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                         int(sys.argv[6]) if len(sys.argv) > 6 else 0))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
