#!/usr/bin/env python3
"""Loopback servers for the tests of the HTTP client and the Cast TLS stream.

    python3 http_test_servers.py DIR
    python3 http_test_servers.py start DIR    (in the background; ctest's fixture)
    python3 http_test_servers.py stop DIR     (ends it and removes DIR)

Makes a throwaway CA, a certificate for 127.0.0.1 signed by it, a second,
unrelated CA and a self-signed certificate (as Cast receivers have) in DIR,
starts the servers on 127.0.0.1 and, once they listen, writes DIR/ports
("http https closed cast_tls silent full"). Runs until killed, or for ten
minutes at most.

cast_tls is a TLS server whose client's first byte picks what it does (see
CastTlsServer); silent accepts TCP connections (the system does) and never
speaks; full has a full accept queue, so connecting to it never completes.
"""

import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# Not ASCII, with NUL bytes: the client must keep every byte as it came.
BYTES = b"caf\xc3\xa9 \x00 \xff\xfe end\x00"
BIG = bytes(range(256)) * 400
LIFETIME = 600  # seconds
STALL = 20  # seconds a stalled answer waits before giving up


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    def path(name):
        return os.path.join(folder, name)

    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN=Lumeway test {ca}", "-keyout", path(f"{ca}.key"),
            "-out", path(f"{ca}.pem"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", path("server.key"), "-out", path("server.csr"))
    with open(path("server.ext"), "w") as ext:
        # An address belongs in an IP entry; Wine's name check reads only
        # the DNS ones: the address is in both.
        ext.write("subjectAltName=DNS:127.0.0.1,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                  "keyUsage=digitalSignature,keyEncipherment\n")
    run("openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
        "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "2",
        "-extfile", path("server.ext"), "-out", path("server.pem"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Lumeway test Cast receiver", "-keyout", path("receiver.key"),
        "-out", path("receiver.pem"))
    return path("server.pem"), path("server.key")


class TlsStats:
    """What the HTTPS server received: finished connections and request bytes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.request_bytes = 0


class CountingReader:
    def __init__(self, inner, counter):
        self.inner = inner
        self.counter = counter

    def _count(self, data):
        self.counter[0] += len(data)
        return data

    def read(self, *args):
        return self._count(self.inner.read(*args))

    def readline(self, *args):
        return self._count(self.inner.readline(*args))

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(http.server.BaseHTTPRequestHandler):
    timeout = 10  # a silent client is dropped

    def log_message(self, *args):
        pass

    def setup(self):
        self.received = [0]
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(self.timeout)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                pass  # the client refused us; handle() reads nothing then
        super().setup()
        self.rfile = CountingReader(self.rfile, self.received)

    def finish(self):
        try:
            super().finish()
        finally:
            stats = getattr(self.server, "tls_stats", None)
            if stats:
                with stats.lock:
                    stats.connections += 1
                    stats.request_bytes += self.received[0]

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/bytes":
            self.answer(200, BYTES, [("X-Lumeway-Test", "present")])
        elif self.path == "/big":
            self.answer(200, BIG)
        elif self.path.startswith("/redirect-"):
            # The Location as a full URL, an absolute path or a relative one.
            host, port = self.server.server_address[:2]
            location = {"url": f"http://{host}:{port}/bytes", "path": "/bytes",
                        "relative": "bytes?from=relative"}.get(self.path[10:], "/none")
            self.answer(302, b"moved", [("Location", location)])
        elif self.path == "/to-https":
            host, port = self.server.server_address[0], self.server.https_port
            self.answer(302, b"moved", [("Location", f"https://{host}:{port}/bytes")])
        elif self.path.startswith("/bytes?"):
            self.answer(200, BYTES, [("X-Lumeway-Test", "present")])
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"first")
            self.wfile.flush()
            self.server.stopping.wait(STALL)
        elif self.path == "/tls-stats":
            stats = self.server.peer_stats
            with stats.lock:
                text = f"{stats.connections} {stats.request_bytes}"
            self.answer(200, text.encode())
        else:
            self.answer(404, b"none")

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        self.answer(200, self.rfile.read(length))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.stopping = threading.Event()
        if context:
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)


class CastTlsServer:
    """TLS on a bare socket for the Cast TLS stream's tests. The client's first
    byte picks the behaviour: e echoes every byte until the client closes, g
    sends "bye" and a TLS goodbye, d sends "bye" and drops the connection
    without one, q neither reads nor writes (until STALL)."""

    def __init__(self, context, stopping):
        self.context = context
        self.stopping = stopping
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def serve_forever(self):
        while not self.stopping.is_set():
            raw, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(raw,), daemon=True).start()

    def handle(self, raw):
        raw.settimeout(STALL)
        try:
            with self.context.wrap_socket(raw, server_side=True) as tls:
                mode = tls.recv(1)
                if mode == b"e":
                    while data := tls.recv(65536):
                        tls.sendall(data)
                elif mode in (b"g", b"d"):
                    tls.sendall(b"bye")
                    if mode == b"g":
                        tls.settimeout(2)  # the goodbye goes out at once; the client's may never come
                        tls.unwrap()
                elif mode == b"q":
                    self.stopping.wait(STALL)
        except (ssl.SSLError, OSError):
            pass
        finally:
            raw.close()


def main():
    folder = sys.argv[1]
    cert, key = make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    plain = Server()
    secure = Server(context)
    secure.tls_stats = TlsStats()
    plain.peer_stats = secure.tls_stats
    plain.https_port = secure.server_address[1]
    # Bound and never listening: a connection to it is refused.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))

    receiver_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    receiver_context.load_cert_chain(os.path.join(folder, "receiver.pem"),
                                     os.path.join(folder, "receiver.key"))
    cast_tls = CastTlsServer(receiver_context, plain.stopping)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    # Linux queues one connection more than the backlog; the rest of the
    # SYNs are dropped, as towards an address where nothing answers.
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(full.getsockname())
        fillers.append(filler)

    for server in (plain, secure, cast_tls):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = (plain.server_address[1], secure.server_address[1], closed.getsockname()[1],
             cast_tls.port, silent.getsockname()[1], full.getsockname()[1])
    with open(os.path.join(folder, "ports.tmp"), "w") as out:
        out.write(" ".join(map(str, ports)) + "\n")
    os.replace(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports"))
    time.sleep(LIFETIME)
    for server in (plain, secure):
        server.stopping.set()


def start_in_background(folder):
    """Starts the servers in a session of their own (their output to
    DIR/log, so that nothing holds the caller's pipes) and returns once
    DIR/ports is written."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "log"), "w") as log:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), folder],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
    with open(os.path.join(folder, "pid"), "w") as out:
        out.write("%d\n" % child.pid)
    deadline = time.time() + 60
    while time.time() < deadline and child.poll() is None:
        if os.path.exists(os.path.join(folder, "ports")):
            return 0
        time.sleep(0.05)
    with open(os.path.join(folder, "log")) as log:
        sys.stderr.write(log.read())
    sys.stderr.write("the test servers did not start\n")
    stop(folder)
    return 1


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass  # not running
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "start":
        sys.exit(start_in_background(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "stop":
        sys.exit(stop(sys.argv[2]))
    main()
