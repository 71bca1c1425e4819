"""Peers of the LAN proxy fault tests, run inside lab namespaces.

  fault_peers.py upstream PORT LOG
      A web server for the videos: /v/<name>.mp4 of the sizes in FILES, with
      byte ranges; "reset" announces its whole length, sends a quarter and
      resets the connection. One JSON line per request in LOG when it ends:
      path, range, bytes sent, complete or not.
  fault_peers.py renderer PORT RECORD
      A DLNA renderer that accepts every video: each CurrentURI it is given
      goes as one line into RECORD; it reports PLAYING after Play.
  fault_peers.py fetch URL MODE [ARG]
      A device fetching from the proxy; prints one JSON result:
        full           GET the whole file and check every byte
        cut N          read N bytes of the body, then close the connection
        load N         N connections at once, each GETs the whole file; none
                       reads its body before every one has its answer's head,
                       so the proxy must hold all N together
        slow SECONDS   read one byte a second for SECONDS, then close
        junk           malformed requests, one connection each
        stall N [LIMIT]  read N bytes of the body, then read nothing more and
                       wait (LIMIT s, default 150) for the proxy to close or
                       reset the connection
        flood N HOLD   N idle connections at once (nothing sent); counts how
                       many the proxy closes within 3 s, holds the rest HOLD s
  fault_peers.py webproxy PORT LOG
      A web proxy as the user's environment may name one: CONNECT is
      tunnelled, any other request is refused with 502. One JSON line per
      request in LOG: method and target.

Every socket has a time-out; nothing here waits without bound.
"""

import json
import select
import socket
import struct
import sys
import threading
import time
from html import unescape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KIB = 1024
MIB = 1024 * KIB
FILES = {"full": 4 * MIB, "small": 256 * KIB, "big": 64 * MIB, "reset": 4 * MIB}
PERIOD = 251
BLOCK = bytes(i % PERIOD for i in range(PERIOD * 1024))
TIMEOUT = 30


def content(offset, length):
    """The bytes of every video from `offset`: i % 251 at position i."""
    out = bytearray()
    while length > 0:
        start = offset % PERIOD
        take = min(length, len(BLOCK) - start)
        out += BLOCK[start:start + take]
        offset += take
        length -= take
    return bytes(out)


# -- upstream ------------------------------------------------------------------

class Upstream(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _note(self, **entry):
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _serve(self, head):
        name = self.path.rsplit("/", 1)[-1].split(".")[0]
        if name not in FILES:
            self.send_error(404)
            return
        size = FILES[name]
        start, status = 0, 200
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted[6:].endswith("-") and wanted[6:-1].isdigit():
            start, status = min(int(wanted[6:-1]), size), 206
        length = size - start
        self.send_response(status)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.end_headers()
        sent = 0
        if not head:
            limit = length // 4 if name == "reset" else length
            try:
                while sent < limit:
                    piece = content(start + sent, min(64 * KIB, limit - sent))
                    self.wfile.write(piece)
                    sent += len(piece)
                self.wfile.flush()
            except OSError:
                pass
            if name == "reset":
                # Abort: RST instead of FIN, in the middle of the body.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.close_connection = True
        self._note(path=self.path, range=wanted, sent=sent, length=length,
                   complete=head or sent == length)
        if name == "reset":
            self.connection.close()


def run_upstream(port, log):
    Upstream.log_path = log

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 256  # the listen backlog; set before the constructor listens

    server = Server(("0.0.0.0", int(port)), Upstream)
    server.serve_forever()


# -- renderer ------------------------------------------------------------------

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
DESCRIPTION = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
               "<friendlyName>Fault Renderer</friendlyName><serviceList><service>"
               "<serviceType>%s</serviceType><controlURL>/ctl</controlURL></service>"
               "</serviceList></device></root>" % AVT)


class Renderer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    record = None
    state = "STOPPED"

    def log_message(self, *args):
        pass

    def _answer(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._answer(DESCRIPTION)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        action = self.headers.get("SOAPACTION", "").strip('"').rpartition("#")[2]
        if action == "SetAVTransportURI":
            uri = body.split("<CurrentURI>", 1)[1].split("</CurrentURI>", 1)[0]
            with open(self.record, "a") as f:
                f.write(unescape(uri) + "\n")
            Renderer.state = "STOPPED"
        elif action == "Play":
            Renderer.state = "PLAYING"
        elif action == "Stop":
            Renderer.state = "STOPPED"
        self._answer('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
                     'envelope/"><s:Body><u:%sResponse xmlns:u="%s">'
                     "<CurrentTransportState>%s</CurrentTransportState></u:%sResponse>"
                     "</s:Body></s:Envelope>" % (action, AVT, Renderer.state, action))


def run_renderer(port, record):
    Renderer.record = record
    server = ThreadingHTTPServer(("0.0.0.0", int(port)), Renderer)
    server.daemon_threads = True
    server.serve_forever()


# -- devices -------------------------------------------------------------------

def split_url(url):
    rest = url.split("://", 1)[1]
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.partition(":")
    return host, int(port or 80), "/" + path


def connect(url):
    host, port, path = split_url(url)
    s = socket.create_connection((host, port), timeout=TIMEOUT)
    return s, host, path


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("connection closed before the head ended")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, rest


def get(sock, host, path, keep_alive=False):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: FaultDevice/1\r\n%s\r\n"
                  % (path, host, "" if keep_alive else "Connection: close\r\n")).encode())


def read_body(sock, rest, length, check=True):
    """Reads up to `length` body bytes; returns (count, all bytes right, ended early)."""
    got, right = 0, True
    data = rest
    while True:
        if data:
            if check and data != content(got, len(data)):
                right = False
            got += len(data)
        if got >= length:
            return got, right, False
        data = sock.recv(min(256 * KIB, length - got))
        if not data:
            return got, right, True


def fetch_full(url):
    sock, host, path = connect(url)
    with sock:
        get(sock, host, path)
        status, headers, rest = read_head(sock)
        length = int(headers.get("content-length", "-1"))
        got, right, early = read_body(sock, rest, length)
        return {"status": status, "length": length, "got": got, "right": right, "early": early}


def fetch_cut(url, n):
    sock, host, path = connect(url)
    with sock:
        get(sock, host, path)
        status, headers, rest = read_head(sock)
        got, right, _ = read_body(sock, rest, int(n))
    return {"status": status, "got": got, "right": right}


def fetch_load(url, n):
    n = int(n)
    conns = [connect(url) for _ in range(n)]  # every connection open before any request
    results = [None] * n
    heads = threading.Barrier(n, timeout=TIMEOUT)

    def one(i):
        sock, host, path = conns[i]
        try:
            get(sock, host, path, keep_alive=True)
            status, headers, rest = read_head(sock)
            heads.wait()
            length = int(headers.get("content-length", "-1"))
            got, right, early = read_body(sock, rest, length)
            results[i] = status == 200 and right and not early and got == length
        except (OSError, EOFError, ValueError, threading.BrokenBarrierError):
            heads.abort()  # one that failed cannot be waited for
            results[i] = False

    started = time.time()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    seconds = time.time() - started
    for sock, _, _ in conns:
        sock.close()
    return {"connections": n, "ok": sum(1 for r in results if r), "seconds": round(seconds, 2)}


def fetch_slow(url, seconds):
    sock, host, path = connect(url)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    with sock:
        get(sock, host, path)
        status, headers, rest = read_head(sock)
        got = len(rest)
        for _ in range(int(seconds)):
            time.sleep(1)
            got += len(sock.recv(1))
    return {"status": status, "got": got}


def closed_by_peer(sock, limit):
    """Waits up to `limit` s, reading nothing, until the peer closes or
    resets `sock`; the seconds it took, or None."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    started = time.time()
    while time.time() - started < limit:
        if poller.poll(200):
            return round(time.time() - started, 1)
    return None


def fetch_stall(url, n, limit=150):
    sock, host, path = connect(url)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    with sock:
        get(sock, host, path)
        status, headers, rest = read_head(sock)
        got, right, _ = read_body(sock, rest, int(n))
        # A paused TV: the window fills and stays full.
        closed_after = closed_by_peer(sock, float(limit))
    return {"status": status, "got": got, "right": right, "closed_after": closed_after}


def fetch_flood(url, n, hold):
    host, port, _ = split_url(url)
    conns = []
    for _ in range(int(n)):
        try:
            conns.append(socket.create_connection((host, port), timeout=TIMEOUT))
        except OSError:
            break
    time.sleep(3)
    poller = select.poll()
    for s in conns:
        poller.register(s, select.POLLIN | select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    closed = len(poller.poll(0))
    time.sleep(float(hold))
    for s in conns:
        s.close()
    return {"opened": len(conns), "closed_at_once": closed}


JUNK = [
    b"\r\n\r\n",
    b"GET\r\n\r\n",
    b"GET / HTTP/9.9\r\n\r\n",
    b"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST /x.mp4 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\n" + b"X-Pad: 1\r\n" * 2000 + b"\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=\x00\x01\r\n\r\n",
    b"GET /nokeyhere.mp4 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET http://evil.example/x.mp4 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /%s.mp4 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"\xff\xfe\xfd\x00" * 1000,
    bytes(range(256)) * 16 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\n",  # a head that never ends
]


def fetch_junk(url):
    """Each malformed request on a connection of its own, all at once; the
    first line of each answer (or how the connection ended)."""
    host, port, _ = split_url(url)
    answers = [None] * len(JUNK)

    def one(i):
        try:
            s = socket.create_connection((host, port), timeout=TIMEOUT)
        except OSError as e:
            answers[i] = "no connection: %s" % e.__class__.__name__
            return
        with s:
            try:
                s.sendall(JUNK[i])
            except OSError:
                pass
            try:
                first = s.recv(64)
                while s.recv(65536):  # until the proxy closes the connection
                    pass
                answers[i] = first.split(b"\r\n")[0].decode("latin-1") or "closed"
            except socket.timeout:
                answers[i] = "no end"
            except OSError as e:
                answers[i] = "reset: %s" % e.__class__.__name__

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(JUNK))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    return {"tried": len(JUNK), "answers": answers}


# -- a web proxy from the environment -------------------------------------------

def pump(a, b, limit=120):
    """Copies both ways between sockets a and b until either side closes."""
    deadline = time.time() + limit
    pair = {a: b, b: a}
    while time.time() < deadline:
        ready, _, _ = select.select(list(pair), [], [], 1)
        for src in ready:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            pair[src].sendall(data)


def proxy_client(conn, log, lock):
    with conn:
        conn.settimeout(TIMEOUT)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        method, target = (data.split(b"\r\n", 1)[0].decode("latin-1").split(" ") + ["", ""])[:2]
        with lock, open(log, "a") as f:
            f.write(json.dumps({"method": method, "target": target}) + "\n")
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        name, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((name, int(port)), timeout=TIMEOUT)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            pump(conn, upstream)


def run_webproxy(port, log):
    lock = threading.Lock()
    listener = socket.create_server(("0.0.0.0", int(port)), backlog=64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy_client, args=(conn, log, lock), daemon=True).start()


def main(argv):
    if argv[0] == "upstream":
        run_upstream(argv[1], argv[2])
    elif argv[0] == "renderer":
        run_renderer(argv[1], argv[2])
    elif argv[0] == "webproxy":
        run_webproxy(argv[1], argv[2])
    elif argv[0] == "fetch":
        url, mode, args = argv[1], argv[2], argv[3:]
        modes = {"full": fetch_full, "cut": fetch_cut, "load": fetch_load, "slow": fetch_slow,
                 "junk": fetch_junk, "stall": fetch_stall, "flood": fetch_flood}
        print(json.dumps(modes[mode](url, *args)), flush=True)
    else:
        sys.exit("unknown command " + argv[0])


if __name__ == "__main__":
    main(sys.argv[1:])
