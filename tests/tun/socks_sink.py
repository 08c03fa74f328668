"""A SOCKS5 listener for the namespace test of global mode: accepts CONNECT
without authentication, logs each requested destination, and connects every
request to one fixed loopback address (port 53 requests to the DNS address)
instead of the destination itself."""
import socket
import sys
import threading

listen_port, sink_port, dns_port, log_path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
log_lock = threading.Lock()


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(c):
    try:
        recv_exact(c, 3)
        c.sendall(b"\x05\x00")
        head = recv_exact(c, 4)
        if head[3] == 1:
            host = socket.inet_ntop(socket.AF_INET, recv_exact(c, 4))
        elif head[3] == 4:
            host = "[" + socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16)) + "]"
        else:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode()
        port = int.from_bytes(recv_exact(c, 2), "big")
        with log_lock, open(log_path, "a") as f:
            f.write("CONNECT %s:%d\n" % (host, port))
        up = socket.create_connection(("127.0.0.1", dns_port if port == 53 else sink_port))
        c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        t = threading.Thread(target=pipe, args=(up, c), daemon=True)
        t.start()
        pipe(c, up)
        t.join(30)
    except (OSError, EOFError):
        pass
    finally:
        c.close()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", listen_port))
srv.listen(64)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
