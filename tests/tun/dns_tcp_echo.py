"""A DNS-over-TCP server for the namespace test: answers every framed query
with the same message, the response bit set.

Usage: dns_tcp_echo.py PORT [ADDRESS] (default 127.0.0.1)"""
import socket
import sys
import threading


def serve(c):
    try:
        while True:
            h = c.recv(2)
            if len(h) < 2:
                break
            n = int.from_bytes(h, "big")
            q = b""
            while len(q) < n:
                d = c.recv(n - len(q))
                if not d:
                    return
                q += d
            r = q[:2] + bytes([q[2] | 0x80]) + q[3:]
            c.sendall(len(r).to_bytes(2, "big") + r)
    finally:
        c.close()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", int(sys.argv[1])))
srv.listen(16)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
