"""The device side of benchmark 6, run inside the bench's namespace: times
requests to a proxy as a TV makes them, each on a new connection, and
prints the figures as JSON.

    seek_client.py rtt HOST PORT N
    seek_client.py first HOST PORT PATH FROM BYTES
    seek_client.py seeks HOST PORT PATH SEED N BYTES SIZE
    seek_client.py dropped HOST PORT PATH SEED N BYTES SIZE
    seek_client.py throughput HOST PORT PATH
"""
import json
import random
import socket
import sys
import time

LIMIT_S = 60  # on every socket operation


def connect(host, port):
    s = socket.create_connection((host, port), timeout=LIMIT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def request(s, path, range_value):
    s.sendall(("GET %s HTTP/1.1\r\nHost: tv\r\nUser-Agent: bench-tv\r\nRange: %s\r\n\r\n"
               % (path, range_value)).encode())


def read_head(s):
    """The head's status and Content-Length, the body bytes after it, and the
    time its first byte came."""
    data = b""
    first = None
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the head: %r" % data[:200])
        if first is None:
            first = time.perf_counter()
        data += chunk
        if len(data) > 65536:
            raise RuntimeError("head too long")
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return status, length, rest, first


def read_body(s, length, rest):
    got = len(rest)
    while got < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise RuntimeError("short body: %d of %d" % (got, length))
        got += len(chunk)
    return got


def ranged(host, port, path, start, count):
    """ms to the first byte of a ranged answer, on a new connection, read to its end."""
    t0 = time.perf_counter()
    with connect(host, port) as s:
        request(s, path, "bytes=%d-%d" % (start, start + count - 1))
        status, length, rest, first = read_head(s)
        if status != 206 or length != count:
            raise RuntimeError("answer %d, length %r" % (status, length))
        read_body(s, length, rest)
    return (first - t0) * 1e3


def dropped(host, port, path, start):
    """An open range left right after its head, as a TV leaves it to seek."""
    with connect(host, port) as s:
        request(s, path, "bytes=%d-" % start)
        status, _, _, _ = read_head(s)
        if status != 206:
            raise RuntimeError("open range answered %d" % status)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


def main():
    kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out = []
    if kind == "rtt":
        for _ in range(int(sys.argv[4])):
            t0 = time.perf_counter()
            socket.create_connection((host, port), timeout=LIMIT_S).close()
            out.append((time.perf_counter() - t0) * 1e3)
            time.sleep(0.02)
    elif kind == "first":
        out.append(ranged(host, port, sys.argv[4], int(sys.argv[5]), int(sys.argv[6])))
    elif kind in ("seeks", "dropped"):
        path, seed, n, count, size = sys.argv[4], *map(int, sys.argv[5:9])
        rnd = random.Random(seed)
        for _ in range(n):
            if kind == "dropped":
                dropped(host, port, path, rnd.randrange(0, size // 2))
            out.append(ranged(host, port, path, rnd.randrange(0, size - count), count))
    elif kind == "throughput":
        t0 = time.perf_counter()
        with connect(host, port) as s:
            request(s, sys.argv[4], "bytes=0-")
            status, length, rest, _ = read_head(s)
            if status != 206 or length is None:
                raise RuntimeError("whole file answered %d" % status)
            got = read_body(s, length, rest)
        out.append(got / (time.perf_counter() - t0) / 1e6)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
