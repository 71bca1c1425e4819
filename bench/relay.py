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

from rows import Row

FILE_MB = 200
RANGE_START = FILE_MB * 1024 * 1024 // 2  # a ranged GET in the middle of the file
RANGE_BYTES = 1024 * 1024
TTFB_REPS = 20  # ranged first-byte probes per repetition and path (the spread is wide)
MEMORY_TRANSFERS = 4
MEMORY_RANGE_BYTES = 50 * 1024 * 1024
MEMORY_RATE = "25M"  # per transfer: a device that reads slower than the origin sends
CURL_LIMIT_S = 120

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/{name}.pid;
error_log {dir}/{name}-error.log error;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {dir}/{name}-tmp/body;
    proxy_temp_path {dir}/{name}-tmp/proxy;
    fastcgi_temp_path {dir}/{name}-tmp/fastcgi;
    uwsgi_temp_path {dir}/{name}-tmp/uwsgi;
    scgi_temp_path {dir}/{name}-tmp/scgi;
    types {{ video/mp4 mp4; }}
    sendfile on;
    tcp_nopush on;
    server {{
        listen 127.0.0.1:{port};
{body}
    }}
}}
"""

ORIGIN_BODY = "        root {dir}/www;"
# A reverse proxy as nginx is set up for it: HTTP/1.1 upstream, default buffering.
PROXY_BODY = """        location / {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_http_version 1.1;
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
    def __init__(self, tmp, name, body_template, **kw):
        self.port = free_port()
        os.makedirs(os.path.join(tmp, name + "-tmp"), exist_ok=True)
        conf = os.path.join(tmp, name + ".conf")
        body = body_template.format(dir=tmp, **kw)
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=tmp, name=name, port=self.port, body=body))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


class LanProxy:
    """The proxy process (lumeway-host --lan-proxy) of a fresh data folder,
    started directly so that its pid is known, with `upstreams` registered
    over its control socket for the device address 127.0.0.1."""

    def __init__(self, bench, upstreams):
        self.data_dir = tempfile.mkdtemp(prefix="lumeway-bench-proxy-", dir=bench.tmp)
        env = dict(bench.env, LUMEWAY_DATA_DIR=self.data_dir)
        self.proc = subprocess.Popen([bench.host, "--lan-proxy"], stdin=subprocess.DEVNULL,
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


def curl(url, *extra):
    """One fetch: (bytes, seconds in total, seconds to the first byte, status)."""
    out = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "--max-time", str(CURL_LIMIT_S), "-w",
         "%{size_download} %{time_total} %{time_starttransfer} %{http_code}", *extra, url],
        check=True, capture_output=True, text=True, timeout=CURL_LIMIT_S + 10).stdout.split()
    return int(out[0]), float(out[1]), float(out[2]), int(out[3])


def first_bytes_one_client(url, range_spec, n):
    """n ranged fetches, one after another, by one client process (each on a
    new connection, as a TV opens one per seek): the time to the first byte
    of each, in ms."""
    args = ["curl", "-sS"]
    for i in range(n):
        args += ["-o", "/dev/null", "--max-time", str(CURL_LIMIT_S), "-H", "Connection: close",
                 "-w", "%{time_starttransfer} %{http_code}\\n", "-r", range_spec, url]
        if i < n - 1:
            args.append("--next")
    out = subprocess.run(args, check=True, capture_output=True, text=True,
                         timeout=n * (CURL_LIMIT_S + 10)).stdout.split("\n")
    lines = [line.split() for line in out if line.strip()]
    if len(lines) != n or any(status != "206" for _, status in lines):
        raise RuntimeError("ranged fetches through %s: %r" % (url, lines[:3]))
    return [float(first) * 1e3 for first, _ in lines]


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

    def stop(self):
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


def run(bench):
    if not shutil.which("nginx") or not shutil.which("curl"):
        return []
    setup = setup_for(bench)
    lan = None
    try:
        lan = LanProxy(bench, [setup.upstream])
        paths = {
            "direct": (setup.upstream, setup.origin.proc.pid),
            "lumeway proxy": (lan.urls[0], lan.proc.pid),
            "nginx proxy": (setup.upstream.replace(str(setup.origin.port), str(setup.nginx_proxy.port)),
                            setup.nginx_proxy.proc.pid),
        }
        size = FILE_MB * 1024 * 1024
        for url, _ in paths.values():  # warm the page cache and every path
            got = curl(url)
            if got[0] != size:
                raise RuntimeError("short fetch from %s: %r" % (url, got))
        mbps = {k: [] for k in paths}
        cpu_gb = {k: [] for k in paths}
        ttfb = {k: [] for k in paths}
        ttfb_client = {k: [] for k in paths}
        end = "%d-%d" % (RANGE_START, RANGE_START + RANGE_BYTES - 1)
        for rep in range(bench.reps["relay"]):
            for name, (url, pid) in paths.items():
                before = cpu_seconds(pid)
                got, total, _, status = curl(url)
                used = cpu_seconds(pid) - before
                if got != size or status != 200:
                    raise RuntimeError("fetch through %s: %d bytes, status %d" % (name, got, status))
                mbps[name].append(got / total / 1e6)
                cpu_gb[name].append(used / (got / 1e9))
            names = list(paths)
            for probe in range(TTFB_REPS):
                # Each path takes each place in the round in turn: a fetch right
                # after the direct one is slower, whatever it goes through.
                turn = probe % len(names)
                for name in names[turn:] + names[:turn]:
                    url = paths[name][0]
                    got, _, first, status = curl(url, "-r", end)
                    if got != RANGE_BYTES or status != 206:
                        raise RuntimeError("range through %s: %d bytes, status %d" % (name, got, status))
                    ttfb[name].append(first * 1e3)
            for name in names[rep % len(names):] + names[:rep % len(names)]:
                ttfb_client[name] += first_bytes_one_client(paths[name][0], end, TTFB_REPS)
        rows = []
        base = {}
        for name in paths:
            base[name] = Row("3. throughput, 200 MB: " + name, "MB/s", mbps[name], short=name)
        rows.append(base["direct"])
        rows.append(Row("3. throughput, 200 MB: lumeway proxy", "MB/s", mbps["lumeway proxy"],
                        base["direct"], note="against the origin itself"))
        rows.append(base["nginx proxy"])
        rows.append(Row("3. throughput, 200 MB: lumeway proxy against nginx proxy", "MB/s",
                        mbps["lumeway proxy"], base["nginx proxy"], ">= 1.0x"))
        t = {n: Row("3. first byte of a 1 MB range mid-file: " + n, "ms", ttfb[n], short=n, fmt="{:.2f}")
             for n in paths}
        rows += [t["direct"], t["nginx proxy"]]
        rows.append(Row("3. first byte of a 1 MB range mid-file: lumeway proxy", "ms", ttfb["lumeway proxy"],
                        t["nginx proxy"], "<= 1.0x", fmt="{:.2f}"))
        t = {n: Row("3. first byte, one client seeking (new connection each): " + n, "ms",
                    ttfb_client[n], short=n, fmt="{:.2f}") for n in paths}
        rows += [t["direct"], t["nginx proxy"]]
        rows.append(Row("3. first byte, one client seeking (new connection each): lumeway proxy", "ms",
                        ttfb_client["lumeway proxy"], t["nginx proxy"], "<= 1.0x", fmt="{:.2f}"))
        c = {n: Row("3. CPU time per GB: " + n + " process", "s/GB", cpu_gb[n], short=n, fmt="{:.2f}")
             for n in paths}
        rows += [c["direct"], c["nginx proxy"]]
        rows.append(Row("3. CPU time per GB: lumeway proxy process", "s/GB", cpu_gb["lumeway proxy"],
                        c["nginx proxy"], fmt="{:.2f}"))
        return rows
    finally:
        if lan:
            lan.stop()


def memory(bench):
    """Peak resident memory of the proxy's process idle and while relaying four
    ranged transfers at once, each read by a client slower than the origin."""
    if not shutil.which("nginx") or not shutil.which("curl"):
        return []
    setup = setup_for(bench)
    idle, anon, busy, per, registered = [], [], [], [], []
    for _ in range(bench.reps["memory"]):
        lan = LanProxy(bench, [setup.upstream] * MEMORY_TRANSFERS)
        try:
            pid = lan.proc.pid
            time.sleep(0.3)
            registered.append(status_kb(pid, "VmRSS"))
            curl(lan.urls[0], "-r", "0-65535")  # the server thread pool and first relay
            time.sleep(0.3)
            before = status_kb(pid, "VmHWM")
            anon.append(status_kb(pid, "RssAnon"))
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
    mb = dict(scale=1 / 1024, fmt="{:.2f}")
    return [
        Row("4. proxy process idle, upstreams registered, nothing relayed yet: RSS", "MB",
            registered, goal="< 8", **mb),
        Row("4. proxy process after one relay: peak RSS", "MB", idle, **mb),
        Row("4. proxy process after one relay: anonymous (private) RSS", "MB", anon, **mb),
        Row("4. relaying 4 transfers at once: peak RSS", "MB", busy, **mb),
        Row("4. relaying 4 transfers at once: added peak RSS per transfer", "MB", per, goal="< 1", **mb),
    ]
