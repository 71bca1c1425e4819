"""The LAN proxy benchmarks: relay throughput, ranged first byte, CPU time per
gigabyte relayed, and memory while relaying.

A 200 MB file is served by nginx on loopback (the origin) and fetched with
curl (a) directly, (b) through the host's LAN proxy (the proxy process,
`lumeway-host --lan-proxy`, with the file registered over its control
socket as a host registers it), and (c) through a second
nginx configured as a reverse proxy to the same origin. Each nginx runs as a
single process (master_process off), so its CPU time is that one process's.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import nginx_setup
from rows import Row

FILE_MB = 200
RANGE_START = FILE_MB * 1024 * 1024 // 2  # a ranged GET in the middle of the file
RANGE_BYTES = 1024 * 1024
TTFB_REPS = 20  # ranged first-byte probes per repetition and path (the spread is wide)
MEMORY_TRANSFERS = 4
MEMORY_RANGE_BYTES = 50 * 1024 * 1024
MEMORY_RATE = "25M"  # per transfer: a device that reads slower than the origin sends
CURL_LIMIT_S = 120

# The http block of each nginx here: one server on loopback.
NGINX_HTTP = """    types {{ video/mp4 mp4; }}
    sendfile on;
    tcp_nopush on;
    server {{
        listen 127.0.0.1:{port}{listen};
{body}
    }}"""

ORIGIN_BODY = "        root {dir}/www;"
# A reverse proxy as nginx is set up for it: HTTP/1.1 upstream, default buffering.
PROXY_BODY = """        location / {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
        }}"""
# As video CDNs are set up: TLS 1.3 (nginx 1.22 offers only up to 1.2 by
# default), session tickets on (nginx's default).
TLS_ORIGIN_BODY = """        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_certificate {dir}/tls/origin.pem;
        ssl_certificate_key {dir}/tls/origin.key;
        root {dir}/www;"""
# nginx relaying from an HTTPS upstream as it would be set up to stream video:
# HTTP/1.1, no buffering of the answer, 256k buffers, the upstream's
# certificate verified, TLS sessions reused (its default), the same TLS
# versions offered as libcurl offers.
TLS_PROXY_BODY = """        location / {{
            proxy_pass https://127.0.0.1:{origin};
            proxy_http_version 1.1;
            proxy_ssl_protocols TLSv1.2 TLSv1.3;
            proxy_buffering off;
            proxy_buffer_size 256k;
            proxy_buffers 4 256k;
            proxy_busy_buffers_size 256k;
            proxy_ssl_verify on;
            proxy_ssl_trusted_certificate {dir}/tls/ca.pem;
            proxy_ssl_name 127.0.0.1;
            proxy_ssl_session_reuse on;
        }}"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit_s=10):
    end = time.time() + limit_s
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def cpu_seconds(pid):
    """User plus system CPU time of a whole process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


class Nginx:
    def __init__(self, tmp, name, body_template, tls=False, **kw):
        self.port = free_port()
        body = body_template.format(dir=tmp, **kw)
        http = NGINX_HTTP.format(port=self.port, body=body, listen=" ssl" if tls else "")
        self.proc = nginx_setup.start(nginx_setup.write_conf(tmp, name, http))
        wait_port(self.port)

    def stop(self):
        nginx_setup.stop(self.proc)


class LanProxy:
    """The proxy process (lumeway-host --lan-proxy) of a fresh data folder,
    started directly so that its pid is known (in network namespace `ns` when
    one is named), with `upstreams` registered over its control socket for the
    device address 127.0.0.1."""

    def __init__(self, host, env, upstreams, ns=None):
        self.data_dir = tempfile.mkdtemp(prefix="lumeway-bench-proxy-")
        env = dict(env, LUMEWAY_DATA_DIR=self.data_dir)
        prefix = ["ip", "netns", "exec", ns] if ns else []
        self.proc = subprocess.Popen(prefix + [host, "--lan-proxy"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.sock = os.path.join(self.data_dir, "proxy.sock")
        try:
            self.urls = [self.register(u) for u in upstreams]
        except Exception:
            self.stop()
            raise

    def register(self, upstream, limit_s=10):
        deadline = time.time() + limit_s
        while True:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(5)
                    s.connect(self.sock)
                    s.sendall((json.dumps({"upstream": upstream, "tv_host": "127.0.0.1"}) + "\n").encode())
                    answer = json.loads(s.makefile().readline())
                if not answer.get("ok"):
                    raise RuntimeError("the proxy process refused %s: %r" % (upstream, answer))
                return answer["url"]
            except (FileNotFoundError, ConnectionRefusedError):
                if time.time() > deadline:
                    raise RuntimeError("the proxy process did not start")
                time.sleep(0.02)

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.data_dir, ignore_errors=True)


def curl(url, *extra):
    """One fetch: (bytes, seconds in total, seconds to the first byte, status)."""
    out = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "--max-time", str(CURL_LIMIT_S), "-w",
         "%{size_download} %{time_total} %{time_starttransfer} %{http_code}", *extra, url],
        check=True, capture_output=True, text=True, timeout=CURL_LIMIT_S + 10).stdout.split()
    return int(out[0]), float(out[1]), float(out[2]), int(out[3])


def first_bytes_one_client(url, range_spec, n, curl_opts=()):
    """n ranged fetches, one after another, by one client process (each on a
    new connection, as a TV opens one per seek): the time to the first byte
    of each, in ms."""
    args = ["curl", "-sS"]
    for i in range(n):
        args += [*curl_opts, "-o", "/dev/null", "--max-time", str(CURL_LIMIT_S), "-H", "Connection: close",
                 "-w", "%{time_starttransfer} %{http_code}\\n", "-r", range_spec, url]
        if i < n - 1:
            args.append("--next")
    out = subprocess.run(args, check=True, capture_output=True, text=True,
                         timeout=n * (CURL_LIMIT_S + 10)).stdout.split("\n")
    lines = [line.split() for line in out if line.strip()]
    if len(lines) != n or any(status != "206" for _, status in lines):
        raise RuntimeError("ranged fetches through %s: %r" % (url, lines[:3]))
    return [float(first) * 1e3 for first, _ in lines]


class TlsSetup:
    """An HTTPS origin serving the same file and nginx relaying from it."""

    def __init__(self, dir):
        self.ca = nginx_setup.make_ca(os.path.join(dir, "tls"), ["127.0.0.1"])
        self.origin = Nginx(dir, "tlsorigin", TLS_ORIGIN_BODY, tls=True)
        self.nginx_proxy = Nginx(dir, "tlsproxy", TLS_PROXY_BODY, origin=self.origin.port)
        self.upstream = "https://127.0.0.1:%d/video.mp4" % self.origin.port
        self.proxy_url = "http://127.0.0.1:%d/video.mp4" % self.nginx_proxy.port

    def stop(self):
        self.nginx_proxy.stop()
        self.origin.stop()


def make_file(path):
    block = os.urandom(1024 * 1024)
    with open(path, "wb") as f:
        for _ in range(FILE_MB):
            f.write(block)


class Setup:
    def __init__(self, bench):
        self.dir = os.path.join(bench.tmp, "relay")
        os.makedirs(os.path.join(self.dir, "www"))
        make_file(os.path.join(self.dir, "www", "video.mp4"))
        self.origin = Nginx(self.dir, "origin", ORIGIN_BODY)
        self.nginx_proxy = Nginx(self.dir, "nginxproxy", PROXY_BODY, origin=self.origin.port)
        self.upstream = "http://127.0.0.1:%d/video.mp4" % self.origin.port
        self._tls = None

    def nginx_url(self, url):
        return url.replace(str(self.origin.port), str(self.nginx_proxy.port))

    def tls(self):
        if self._tls is None:
            self._tls = TlsSetup(self.dir)
        return self._tls

    def stop(self):
        if self._tls is not None:
            self._tls.stop()
        self.nginx_proxy.stop()
        self.origin.stop()


def setup_for(bench):
    """The origin and nginx proxy, made once per run and shared by the figures."""
    if getattr(bench, "relay_setup", None) is None:
        bench.relay_setup = Setup(bench)
    return bench.relay_setup


def stop(bench):
    if getattr(bench, "relay_setup", None) is not None:
        bench.relay_setup.stop()
        bench.relay_setup = None


def measure(bench, paths, curl_opts=()):
    """Throughput, ranged first byte and CPU time per GB of each path's
    relaying process, the paths interleaved repetition by repetition."""
    size = FILE_MB * 1024 * 1024
    for url, _ in paths.values():  # warm the page cache and every path
        got = curl(url, *curl_opts)
        if got[0] != size:
            raise RuntimeError("short fetch from %s: %r" % (url, got))
    names = list(paths)
    fig = {k: {n: [] for n in names} for k in ("mbps", "cpu_gb", "ttfb", "ttfb_client")}
    end = "%d-%d" % (RANGE_START, RANGE_START + RANGE_BYTES - 1)
    for rep in range(bench.reps["relay"]):
        # Each path takes each place in a round in turn: a fetch right after
        # the direct one is slower, whatever it goes through.
        order = names[rep % len(names):] + names[:rep % len(names)]
        for name in order:
            url, pid = paths[name]
            before = cpu_seconds(pid)
            got, total, _, status = curl(url, *curl_opts)
            used = cpu_seconds(pid) - before
            if got != size or status != 200:
                raise RuntimeError("fetch through %s: %d bytes, status %d" % (name, got, status))
            fig["mbps"][name].append(got / total / 1e6)
            fig["cpu_gb"][name].append(used / (got / 1e9))
        for probe in range(TTFB_REPS):
            turn = probe % len(names)
            for name in names[turn:] + names[:turn]:
                got, _, first, status = curl(paths[name][0], *curl_opts, "-r", end)
                if got != RANGE_BYTES or status != 206:
                    raise RuntimeError("range through %s: %d bytes, status %d" % (name, got, status))
                fig["ttfb"][name].append(first * 1e3)
        for name in order:
            fig["ttfb_client"][name] += first_bytes_one_client(paths[name][0], end, TTFB_REPS,
                                                               curl_opts)
    return fig


def figure_rows(n, fig, names):
    """Rows of benchmark n: every path against nginx's reverse proxy."""
    rows = []
    proxies = [p for p in names if p not in ("direct", "nginx proxy")]
    specs = [
        ("throughput, 200 MB", "MB/s", "mbps", "{:.1f}", ">= 1.0x"),
        ("first byte of a 1 MB range mid-file", "ms", "ttfb", "{:.2f}", "<= 1.0x"),
        ("first byte, one client seeking (new connection each)", "ms", "ttfb_client", "{:.2f}",
         "<= 1.0x"),
        ("CPU time per GB", "s/GB", "cpu_gb", "{:.2f}", ""),
    ]
    for title, unit, key, fmt, goal in specs:
        label = (lambda p: p + " process") if key == "cpu_gb" else (lambda p: p)
        head = "%d. %s: " % (n, title)
        direct = Row(head + label("direct"), unit, fig[key]["direct"], short="direct", fmt=fmt)
        nginx = Row(head + label("nginx proxy"), unit, fig[key]["nginx proxy"], short="nginx proxy",
                    fmt=fmt)
        rows += [direct, nginx]
        for p in proxies:
            rows.append(Row(head + label(p), unit, fig[key][p], nginx, goal, fmt=fmt))
        if key == "mbps":
            for p in proxies:
                rows.append(Row(head + p + ", against the origin itself", unit, fig[key][p], direct,
                                fmt=fmt))
    return rows


def run(bench):
    """3. Relay from a plain-HTTP origin."""
    if not shutil.which("nginx") or not shutil.which("curl"):
        return []
    setup = setup_for(bench)
    lans = []
    try:
        paths = {"direct": (setup.upstream, setup.origin.proc.pid),
                 "nginx proxy": (setup.nginx_url(setup.upstream), setup.nginx_proxy.proc.pid)}
        for name, program in bench.proxies.items():
            lans.append(LanProxy(program, bench.env, [setup.upstream]))
            paths[name] = (lans[-1].urls[0], lans[-1].proc.pid)
        return figure_rows(3, measure(bench, paths), list(paths))
    finally:
        for lan in lans:
            lan.stop()


def run_tls(bench):
    """5. Relay from an HTTPS origin, its certificate from a throwaway CA."""
    if not shutil.which("nginx") or not shutil.which("curl") or not shutil.which("openssl"):
        return []
    setup = setup_for(bench)
    tls = setup.tls()
    lans = []
    try:
        paths = {"direct": (tls.upstream, tls.origin.proc.pid),
                 "nginx proxy": (tls.proxy_url, tls.nginx_proxy.proc.pid)}
        env = dict(bench.env, SSL_CERT_FILE=tls.ca)
        for name, program in bench.proxies.items():
            lans.append(LanProxy(program, env, [tls.upstream]))
            paths[name] = (lans[-1].urls[0], lans[-1].proc.pid)
        return figure_rows(5, measure(bench, paths, ("--cacert", tls.ca)), list(paths))
    finally:
        for lan in lans:
            lan.stop()


def pss_kb(pid):
    """Proportional set size: shared pages split among the processes mapping them."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return -1


def memory(bench):
    """Peak resident memory of the proxy's process idle and while relaying four
    ranged transfers at once, each read by a client slower than the origin."""
    if not shutil.which("nginx") or not shutil.which("curl"):
        return []
    setup = setup_for(bench)
    rows = []
    mb = dict(scale=1 / 1024, fmt="{:.2f}")
    for name, host in bench.proxies.items():
        idle, anon, pss, busy, per, registered = [], [], [], [], [], []
        for _ in range(bench.reps["memory"]):
            lan = LanProxy(host, bench.env, [setup.upstream] * MEMORY_TRANSFERS)
            try:
                pid = lan.proc.pid
                time.sleep(0.3)
                registered.append(status_kb(pid, "VmRSS"))
                curl(lan.urls[0], "-r", "0-65535")  # the server thread pool and first relay
                time.sleep(0.3)
                before = status_kb(pid, "VmHWM")
                anon.append(status_kb(pid, "RssAnon"))
                pss.append(pss_kb(pid))
                rng = "0-%d" % (MEMORY_RANGE_BYTES - 1)
                fetches = [subprocess.Popen(
                    ["curl", "-sS", "-o", "/dev/null", "--max-time", str(CURL_LIMIT_S), "--limit-rate",
                     MEMORY_RATE, "-r", rng, "-w", "%{size_download}", url],
                    stdout=subprocess.PIPE, text=True) for url in lan.urls]
                outs = [f.communicate(timeout=CURL_LIMIT_S + 10)[0] for f in fetches]
                if any(int(o or 0) != MEMORY_RANGE_BYTES for o in outs):
                    raise RuntimeError("short transfers while measuring memory: %r" % outs)
                peak = status_kb(pid, "VmHWM")
                idle.append(before)
                busy.append(peak)
                per.append((peak - before) / MEMORY_TRANSFERS)
            finally:
                lan.stop()
        rows += [
            Row("4. %s process idle, upstreams registered, nothing relayed yet: RSS" % name, "MB",
                registered, goal="< 8", **mb),
            Row("4. %s process after one relay: peak RSS" % name, "MB", idle, goal="< 8", **mb),
            Row("4. %s process after one relay: anonymous (private) RSS" % name, "MB", anon, **mb),
            Row("4. %s process after one relay: PSS (shared pages split)" % name, "MB", pss, **mb),
            Row("4. %s relaying 4 transfers at once: peak RSS" % name, "MB", busy, **mb),
            Row("4. %s relaying 4 transfers at once: added peak RSS per transfer" % name, "MB", per,
                goal="< 1", **mb),
        ]
    return rows
