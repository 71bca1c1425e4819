"""Pieces shared by the fault and load tests (tests/lab/test_faults_*.py).

- ServingHost: the real lumeway-host over its pipes, with a view through
  /proc of the host process (threads, memory), the proxy process it starts
  for a proxied cast (proxy_pid), and a check
  of its standard error for sanitizer reports.
- RawHttpServer: a loopback HTTP server whose handler writes raw bytes, for
  renderers and web servers that misbehave.
- FakeCastReceiver: a TLS server speaking framed Cast messages, whose
  behaviour after the receiver status request the test chooses.
- Cast message encoding and decoding, DLNA description and SOAP texts.

Everything here listens on 127.0.0.1 (or inside a lab namespace when run from
fault_peers.py) and every wait is bounded.
"""

import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from conftest import host_binary
from hostchannel import Host

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")


# -- the host and its proxy process -------------------------------------------

def helper_times_env(**seconds):
    """The environment that gives the host and its helper processes shorter
    time limits (README, "Test setting"): helper_times_env(idle=3, stall=2)."""
    return {"LUMEWAY_TEST_TIMES": ",".join("%s=%g" % item for item in sorted(seconds.items()))}


def alive(pid):
    """True while `pid` runs (a zombie waiting for its reaper does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def proxy_pid(data_dir, timeout=10):
    """The pid of the proxy process serving `data_dir`, once it runs."""
    path = os.path.join(data_dir, "proxy.lock")
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path) as f:
                pid = int(f.read().strip() or 0)
            if pid and alive(pid):
                return pid
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.02)
    raise AssertionError("no proxy process for " + data_dir)


def end_proxy(data_dir):
    """Kills the proxy process of `data_dir`, if one runs."""
    try:
        pid = proxy_pid(data_dir, timeout=0.05)
    except AssertionError:
        return
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


class ServingHost:
    """lumeway-host started as the browser does."""

    def __init__(self, env=None, prefix_cmd=(), data_dir=None):
        """data_dir: the host's data folder (default: a fresh one). Its
        standard error goes to a folder of its own either way."""
        env = dict(env or {})
        if data_dir:
            env["LUMEWAY_DATA_DIR"] = data_dir
        self.scratch = tempfile.mkdtemp(prefix="lumeway-fault-")
        self.host = Host(host_binary(), prefix_cmd=prefix_cmd, env=env, data_dir=self.scratch)
        self._child = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    # channel
    def send(self, obj):
        self.host.send(obj)

    def recv(self, timeout=30):
        return self.host.recv(timeout)

    def request(self, obj, timeout=30):
        return self.host.request(obj, timeout)

    def replies(self, count, timeout):
        """`count` replies by id, whatever their order; fails on a missing one."""
        deadline = time.time() + timeout
        out = {}
        while len(out) < count:
            reply = self.host.recv(max(0.1, deadline - time.time()))
            key = json.dumps(reply["id"])
            assert key not in out, "two replies for id %s" % key
            out[key] = reply
        return {json.loads(k): v for k, v in out.items()}

    def stderr(self):
        return self.host.stderr()

    def kill(self):
        self.host.kill()
        end_proxy(self.host.data_dir)
        shutil.rmtree(self.scratch, ignore_errors=True)

    # the serving processes: the host itself, and the proxy process it
    # starts for a proxied cast (its pid is in the lock file it holds)
    def child(self, timeout=10):
        """The process the figures below look at: the host the browser
        started, or its proxy process after watch_proxy()."""
        return self._child or self.host.proc.pid

    def watch_proxy(self):
        """Looks at the proxy process from here on (threads, memory)."""
        self._child = self.proxy_pid()

    def proxy_pid(self, timeout=10):
        return proxy_pid(self.host.data_dir, timeout)

    def status(self, pid=None):
        fields = {}
        with open("/proc/%d/status" % (pid or self.child())) as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        return fields

    def threads(self):
        return int(self.status()["Threads"])

    def rss_mb(self):
        return int(self.status()["VmRSS"].split()[0]) / 1024.0

    def peak_mb(self):
        return int(self.status()["VmHWM"].split()[0]) / 1024.0

    def tsan(self):
        with open("/proc/%d/maps" % self.child()) as f:
            return "libtsan" in f.read()

    def sanitized(self):
        """True for an ASan or TSan build, whose memory figures mean little."""
        with open("/proc/%d/maps" % self.child()) as f:
            maps = f.read()
        return "libasan" in maps or "libtsan" in maps

    def idle_threads(self, within=5.0):
        """The thread count once it has held still for half a second (a worker
        ends just after sending its reply). TSan's runtime starts a thread of
        its own with the first worker (a "ping" needs none): one request
        through a worker first, so that thread counts as idle too."""
        if self._child is None and self.tsan():
            self.request({"type": "warm-up", "id": "warm-up"})
        deadline = time.time() + within
        last, steady = self.threads(), 0
        while steady < 10 and time.time() < deadline:
            time.sleep(0.05)
            now = self.threads()
            steady = steady + 1 if now == last else 0
            last = now
        return last

    def wait_threads(self, at_most, within=20.0):
        """Waits until the child runs no more than `at_most` threads."""
        deadline = time.time() + within
        seen = self.threads()
        while seen > at_most and time.time() < deadline:
            time.sleep(0.1)
            seen = self.threads()
        assert seen <= at_most, "host still runs %d threads, idle was %d" % (seen, at_most)
        return seen

    def peak_threads_during(self, action, poll=0.02):
        """Runs action() on this thread while sampling the thread count."""
        peak = [self.threads()]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], self.threads())
                except (FileNotFoundError, ProcessLookupError):
                    return
                time.sleep(poll)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            result = action()
        finally:
            done.set()
            sampler.join(5)
        return result, peak[0]

    def assert_clean(self):
        """No sanitizer report and no crash on standard error."""
        err = self.stderr()
        for mark in SANITIZER_MARKS:
            assert mark not in err, "sanitizer report from the host:\n" + err[-6000:]


def settle_memory(host, idle_mb, grow_mb, label):
    """The child's resident memory is back within grow_mb of idle_mb.

    Freed memory is not always handed back at once (malloc arenas, cached
    thread stacks); the bound is generous and only checked on plain builds.
    """
    if host.sanitized():
        return
    deadline = time.time() + 10
    rss = host.rss_mb()
    while rss > idle_mb + grow_mb and time.time() < deadline:
        time.sleep(0.2)
        rss = host.rss_mb()
    assert rss <= idle_mb + grow_mb, "%s: resident %.1f MB, idle was %.1f MB" % (label, rss, idle_mb)


def figures(**values):
    """One line of figures for the closing note, shown by pytest -s or -rA."""
    print("FIGURES " + json.dumps(values, sort_keys=True))


# -- a loopback HTTP server with raw answers ----------------------------------

class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def soap_action(self):
        return self.header("soapaction").strip('"').rpartition("#")[2]


class RawHttpServer:
    """Reads one request per connection and hands it to handler(req, sock).

    The handler writes whatever bytes it likes; the connection is closed after
    it returns (unless the handler already did).
    """

    MAX_HEAD = 64 * 1024

    def __init__(self, handler, host="127.0.0.1", port=0, backlog=1024):
        self.handler = handler
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.host = host
        self.hits = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def close(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < self.MAX_HEAD:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0") or 0)
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            req = Request(method, target, headers, body)
            with self.lock:
                self.hits.append(req)
            self.handler(req, conn)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def paths(self):
        with self.lock:
            return [h.target for h in self.hits]


def http_answer(status, body, content_type="text/xml", extra=""):
    if isinstance(body, str):
        body = body.encode()
    reason = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}.get(status, "X")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
            "%s\r\n" % (status, reason, content_type, len(body), extra))
    return head.encode() + body


def send_quietly(sock, data):
    """Sends what the peer takes; False once it has gone."""
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


# -- DLNA texts ----------------------------------------------------------------

AVT = "urn:schemas-upnp-org:service:AVTransport:1"


def description(control="/ctl", name="Fault Renderer", doctype="", name_text=None):
    return ('<?xml version="1.0"?>\n%s'
            '<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
            "<friendlyName>%s</friendlyName><manufacturer>Lab</manufacturer>"
            "<modelName>F1</modelName><serviceList><service><serviceType>%s</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
            "<controlURL>%s</controlURL></service></serviceList></device></root>"
            % (doctype, name_text if name_text is not None else name, AVT, control))


def transport_info(state):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:GetTransportInfoResponse xmlns:u="%s">'
            "<CurrentTransportState>%s</CurrentTransportState>"
            "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
            "</u:GetTransportInfoResponse></s:Body></s:Envelope>" % (AVT, state))


def soap_ok(action):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:%sResponse xmlns:u="%s"/></s:Body></s:Envelope>' % (action, AVT))


# -- Cast messages -------------------------------------------------------------

NS_CONN = "urn:x-cast:com.google.cast.tp.connection"
NS_HEART = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECV = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def cast_frame(src, dst, ns, payload):
    def text(num, s):
        b = s.encode()
        return varint(num * 8 + 2) + varint(len(b)) + b
    body = (b"\x08\x00" + text(2, src) + text(3, dst) + text(4, ns) + b"\x28\x00"
            + text(6, json.dumps(payload)))
    return struct.pack(">I", len(body)) + body


def cast_decode(body):
    fields, i = {}, 0

    def read_varint(i):
        value, shift = 0, 0
        while True:
            b = body[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value, i
    while i < len(body):
        key, i = read_varint(i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            _, i = read_varint(i)
        elif wire == 2:
            n, i = read_varint(i)
            fields[num] = body[i:i + n].decode("utf-8", "replace")
            i += n
        else:
            break
    try:
        payload = json.loads(fields.get(6, ""))
    except ValueError:
        payload = {}
    return fields.get(2, ""), fields.get(3, ""), fields.get(4, ""), payload


def make_cert(directory):
    key = os.path.join(directory, "cast.key")
    cert = os.path.join(directory, "cast.pem")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=Fault Cast", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
    return cert, key


class FakeCastReceiver:
    """A Cast receiver on 127.0.0.1 that misbehaves as `mode` says.

    Modes, applied when the receiver status request arrives (or at connection
    for the ones about the handshake):
      answer    answers with a receiver status listing no application
      close     closes the connection instead of answering
      silent    never answers (heartbeats included)
      huge      announces a frame of 100 MB and sends its bytes until refused
      garbage   sends a frame whose bytes are no Cast message
      flood     sends 5000 unrelated messages, then the answer
      no_tls    accepts TCP and never starts TLS
      tls_eof   completes TLS, then closes at once
      deaf      floods heartbeat PINGs and never reads (for 30 s at most)
      scripted  answers every message with what script(ns, payload) returns:
                payloads (dicts or any JSON value) or raw bytes of a frame body
    """

    HUGE = 100 * 1024 * 1024

    def __init__(self, cert, key, mode, script=None):
        self.mode = mode
        self.script = script
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.location = "cast://127.0.0.1:%d" % self.port
        self.conns = []
        self.huge_sent = 0
        self.requests = 0
        self.lock = threading.Lock()
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.drop_connections()

    def drop_connections(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass

    def _accept(self):
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(raw)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _recv_exact(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _serve(self, raw):
        try:
            if self.mode == "no_tls":
                raw.settimeout(60)
                while raw.recv(4096):
                    pass
                return
            raw.settimeout(60)
            conn = self.ctx.wrap_socket(raw, server_side=True)
            with self.lock:
                self.conns.append(conn)
            if self.mode == "tls_eof":
                conn.close()
                return
            if self.mode == "deaf":
                self._flood_pings(conn)
                return
            while True:
                (n,) = struct.unpack(">I", self._recv_exact(conn, 4))
                src, _, ns, payload = cast_decode(self._recv_exact(conn, n))
                kind = payload.get("type")
                if self.mode == "silent":
                    continue
                if ns == NS_HEART and kind == "PING":
                    conn.sendall(cast_frame("receiver-0", src, NS_HEART, {"type": "PONG"}))
                    continue
                if self.mode == "scripted":
                    for answer in self.script(ns, payload):
                        if isinstance(answer, bytes):
                            conn.sendall(struct.pack(">I", len(answer)) + answer)
                        else:
                            conn.sendall(cast_frame("receiver-0", src, ns, answer))
                    continue
                if ns != NS_RECV or kind != "GET_STATUS":
                    continue
                with self.lock:
                    self.requests += 1
                if not self._misbehave(conn, src, payload.get("requestId")):
                    return
        except (OSError, EOFError, ValueError, ssl.SSLError):
            pass

    def _flood_pings(self, conn):
        burst = cast_frame("Tr@n$p0rt-0", "sender-0", NS_HEART, {"type": "PING"}) * 1000
        conn.settimeout(1)
        deadline = time.time() + 30
        while time.time() < deadline and not self.stopping:
            try:
                conn.sendall(burst)
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def _misbehave(self, conn, src, request_id):
        """Answers one status request as the mode says; False ends the connection."""
        answer = cast_frame("receiver-0", src, NS_RECV, {
            "type": "RECEIVER_STATUS", "requestId": request_id,
            "status": {"applications": [], "volume": {"level": 1.0, "muted": False}}})
        mode = self.mode
        if mode == "answer":
            conn.sendall(answer)
        elif mode == "close":
            conn.close()
            return False
        elif mode == "huge":
            conn.sendall(struct.pack(">I", self.HUGE))
            piece = b"\x32" * 65536
            while self.huge_sent < self.HUGE:
                if not send_quietly(conn, piece):
                    return False
                self.huge_sent += len(piece)
        elif mode == "garbage":
            # A varint that runs past the end of its frame.
            conn.sendall(struct.pack(">I", 6) + b"\x12\xff\xff\xff\xff\xff")
        elif mode == "flood":
            noise = cast_frame("receiver-0", src, NS_MEDIA, {
                "type": "MEDIA_STATUS", "requestId": 0, "status": []})
            conn.sendall(noise * 5000)
            conn.sendall(answer)
        return True
