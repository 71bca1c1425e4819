"""6. Seeks through the LAN proxy from an HTTPS origin, on the LAN and 20 ms
away, against nginx set up as a user sets up a reverse proxy.

Two network namespaces made for the run: the origin's (nginx serving a
200 MB file over HTTPS, one port offering TLS 1.3 only and one TLS 1.2 and
1.3, a certificate from a throwaway CA) and the proxies' (the LAN proxy of
this build, optionally an earlier build's, and nginx with `upstream ...
keepalive 16`). They are joined twice: by a veth pair (the LAN) and through
two vde_switch instances with a wirefilter between that delays each
direction by 10 ms (20 ms round trip; the kernel has no netem). The device
side (seek_client.py) runs in the proxies' namespace and reaches every proxy
on loopback, each request on a new connection as a TV makes them.
"""
import json
import os
import shutil
import subprocess
import time

import nginx_setup
import relay
from rows import Row

NS_ORIGIN = "lwseeko%d" % os.getpid()
NS_PROXY = "lwseekp%d" % os.getpid()
LINKS = {"LAN": "10.77.1.2", "20 ms away": "10.77.2.2"}
ORIGINS = {"TLS 1.3 only": 8443, "TLS 1.2 and 1.3": 8444}
NGINX_PORT = 8080
SEEKS = 10
SEEK_BYTES = 256 * 1024
FIRST_BYTES = 1024 * 1024
FILE_BYTES = relay.FILE_MB * 1024 * 1024
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seek_client.py")

# The http blocks of the two nginx (nginx_setup.CONF holds the rest).
ORIGIN_HTTP = """    types {{ video/mp4 mp4; }}
    sendfile on;
    tcp_nopush on;
    ssl_certificate {dir}/seek-tls/origin.pem;
    ssl_certificate_key {dir}/seek-tls/origin.key;
    root {dir}/www;
    # /fresh/ closes every connection after its answer: each request a new
    # upstream connection, whatever the proxy keeps.
    server {{ listen 8443 ssl; ssl_protocols TLSv1.3;
             location /fresh/ {{ keepalive_requests 1; alias {dir}/www/; }} }}
    server {{ listen 8444 ssl; ssl_protocols TLSv1.2 TLSv1.3;
             location /fresh/ {{ keepalive_requests 1; alias {dir}/www/; }} }}"""

# As a user sets nginx up to relay video from an HTTPS origin: kept upstream
# connections, HTTP/1.1, the certificate verified, buffers as large as the
# LAN proxy's pieces, no buffering of the answer.
PROXY_HTTP = """{upstreams}
    server {{
        listen 127.0.0.1:{port};
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_ssl_protocols TLSv1.2 TLSv1.3;
        proxy_ssl_server_name on;
        proxy_ssl_verify on;
        proxy_ssl_trusted_certificate {dir}/seek-tls/ca.pem;
        proxy_ssl_session_reuse on;
        proxy_buffering off;
        proxy_buffer_size 64k;
        proxy_buffers 4 64k;
        proxy_busy_buffers_size 64k;
{locations}
    }}"""


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True, timeout=60)


def available():
    """'' when the benchmark can run, else why not."""
    if os.geteuid() != 0:
        return "benchmark 6 needs root (network namespaces); skipped"
    missing = [t for t in ("ip", "nginx", "openssl", "vde_switch", "vde_plug", "dpipe", "wirefilter")
               if not shutil.which(t)]
    if missing:
        return "benchmark 6 needs %s (vde2 for the vde tools); skipped" % ", ".join(missing)
    return ""


def combo_key(link, origin):
    return "%s%d" % ("lan" if link == "LAN" else "far", ORIGINS[origin])


class Net:
    """The two namespaces, the LAN link and the far link."""

    def __init__(self, dir):
        self.dir = dir
        self.procs = []
        sh("ip", "netns", "add", NS_ORIGIN)
        sh("ip", "netns", "add", NS_PROXY)
        for ns in (NS_ORIGIN, NS_PROXY):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", NS_PROXY, "link", "add", "lwlan", "type", "veth", "peer", "name", "lwlan",
           "netns", NS_ORIGIN)
        for ns, addr in ((NS_PROXY, "10.77.1.1/24"), (NS_ORIGIN, "10.77.1.2/24")):
            sh("ip", "-n", ns, "addr", "add", addr, "dev", "lwlan")
            sh("ip", "-n", ns, "link", "set", "lwlan", "up")
        for ns, side in ((NS_PROXY, "p"), (NS_ORIGIN, "o")):
            sock = os.path.join(dir, "vde-" + side)
            pidfile = sock + ".pid"
            sh("ip", "netns", "exec", ns, "vde_switch", "-s", sock, "-t", "lwfar", "-d", "-p", pidfile)
            self.procs.append(pidfile)
        time.sleep(0.3)
        self.wire = subprocess.Popen(
            ["dpipe", "vde_plug", os.path.join(dir, "vde-p"), "=", "wirefilter", "-d", "10", "=",
             "vde_plug", os.path.join(dir, "vde-o")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # dpipe leads a process group of its own (it fails when already a
        # session leader), and its children stop with it.
        for ns, addr in ((NS_PROXY, "10.77.2.1/24"), (NS_ORIGIN, "10.77.2.2/24")):
            sh("ip", "-n", ns, "addr", "add", addr, "dev", "lwfar")
            sh("ip", "-n", ns, "link", "set", "lwfar", "up")

    def stop(self):
        try:
            os.killpg(self.wire.pid, 15)
            self.wire.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        for pidfile in self.procs:
            try:
                with open(pidfile) as f:
                    os.kill(int(f.read()), 15)
            except (OSError, ValueError):
                pass
        for ns in (NS_PROXY, NS_ORIGIN):
            sh("ip", "netns", "del", ns, check=False)


def client(*args):
    out = subprocess.run(["ip", "netns", "exec", NS_PROXY, "/usr/bin/python3", CLIENT, *map(str, args)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("seek_client %r: %s" % (args, out.stderr.strip()[-500:]))
    return json.loads(out.stdout)


def wait_reachable(addr, port, limit_s=20):
    end = time.time() + limit_s
    while True:
        try:
            return client("rtt", addr, port, 1)
        except RuntimeError:
            if time.time() > end:
                raise
            time.sleep(0.2)


def run(bench):
    why = available()
    if why:
        return [], [why]
    dir = os.path.join(bench.tmp, "seek")
    os.makedirs(os.path.join(dir, "www"))
    relay.make_file(os.path.join(dir, "www", "video.mp4"))
    ca = nginx_setup.make_ca(os.path.join(dir, "seek-tls"), LINKS.values(),
                             "lumeway seek bench CA", "origin")
    net = Net(dir)
    started = []
    lans = []
    try:
        conf = nginx_setup.write_conf(dir, "seek-origin", ORIGIN_HTTP.format(dir=dir))
        started.append(nginx_setup.start(conf, NS_ORIGIN))
        upstreams, locations = [], []
        for link, addr in LINKS.items():
            for origin, port in ORIGINS.items():
                key = combo_key(link, origin)
                upstreams.append("    upstream %s { server %s:%d; keepalive 16; }" % (key, addr, port))
                locations.append("        location /%s/ { proxy_pass https://%s/; proxy_ssl_name %s; }"
                                 % (key, key, addr))
                locations.append("        location /%sf/ { proxy_pass https://%s/fresh/; "
                                 "proxy_ssl_name %s; }" % (key, key, addr))
        conf = nginx_setup.write_conf(dir, "seek-proxy", PROXY_HTTP.format(
            dir=dir, port=NGINX_PORT, upstreams="\n".join(upstreams),
            locations="\n".join(locations)))
        started.append(nginx_setup.start(conf, NS_PROXY))
        for addr in LINKS.values():
            wait_reachable(addr, 8443)
        combos = [(link, origin) for link in LINKS for origin in ORIGINS]
        upstream_urls = ["https://%s:%d/video.mp4" % (LINKS[l], ORIGINS[o]) for l, o in combos]
        upstream_urls += ["https://%s:%d/fresh/video.mp4" % (LINKS[l], ORIGINS[o]) for l, o in combos]
        env = dict(bench.env, SSL_CERT_FILE=ca)
        # path name -> combo -> (port, path)
        paths = {"nginx proxy": {c: (NGINX_PORT, "/%s/video.mp4" % combo_key(*c)) for c in combos}}
        paths["nginx proxy"].update({(c, "fresh"): (NGINX_PORT, "/%sf/video.mp4" % combo_key(*c))
                                     for c in combos})
        pids = {"nginx proxy": started[-1].pid}
        for name, host in bench.proxies.items():
            lans.append(relay.LanProxy(host, env, upstream_urls, NS_PROXY))
            paths[name] = {}
            pids[name] = lans[-1].proc.pid
            for c, url in zip(combos + [(c, "fresh") for c in combos], lans[-1].urls):
                rest = url.split("://", 1)[1]
                hostport, path = rest.split("/", 1)
                paths[name][c] = (int(hostport.rsplit(":", 1)[1]), "/" + path)
        return measure(bench, paths, pids, combos), []
    finally:
        for lan in lans:
            lan.stop()
        for proc in started:
            nginx_setup.stop(proc)
        net.stop()


def measure(bench, paths, pids, combos):
    names = list(paths)
    kinds = ("first", "seeks", "dropped", "fresh", "fresh_cpu", "mbps")
    fig = {(k, c, n): [] for k in kinds for c in combos for n in names}
    rtt = {link: client("rtt", addr, 8443, 20) for link, addr in LINKS.items()}
    for c in combos:  # every path's first connection, and the page cache
        for n in names:
            port, path = paths[n][c]
            client("first", "127.0.0.1", port, path, 0, FIRST_BYTES)
    reps = bench.reps["relay"]
    for rep in range(reps):
        for c in combos:
            order = names[rep % len(names):] + names[:rep % len(names)]
            for n in order:
                port, path = paths[n][c]
                time.sleep(0.5)  # a ranged request after a pause, as a TV's first
                start = (rep * 7919 * 4096) % (FILE_BYTES - FIRST_BYTES)
                fig[("first", c, n)] += client("first", "127.0.0.1", port, path, start, FIRST_BYTES)
                fig[("seeks", c, n)] += client("seeks", "127.0.0.1", port, path, rep, SEEKS,
                                               SEEK_BYTES, FILE_BYTES)
                fig[("dropped", c, n)] += client("dropped", "127.0.0.1", port, path, rep, SEEKS,
                                                 SEEK_BYTES, FILE_BYTES)
                fport, fpath = paths[n][(c, "fresh")]
                cpu = relay.cpu_seconds(pids[n])
                fig[("fresh", c, n)] += client("seeks", "127.0.0.1", fport, fpath, rep, SEEKS,
                                               SEEK_BYTES, FILE_BYTES)
                fig[("fresh_cpu", c, n)].append((relay.cpu_seconds(pids[n]) - cpu) / SEEKS * 1e3)
                if rep < max(1, reps // 2):
                    fig[("mbps", c, n)] += client("throughput", "127.0.0.1", port, path)
    rows = []
    for link in LINKS:
        rt = Row("6. TCP round trip to the origin, %s" % link, "ms", rtt[link], fmt="{:.2f}")
        rows.append(rt)
        for origin in ORIGINS:
            c = (link, origin)
            specs = [
                ("first", "first byte of a 1 MB range after a pause", "ms", "<= 1.0x"),
                ("seeks", "ten seeks on new device connections, first byte", "ms", "<= 1.0x"),
                ("dropped", "ten seeks each after an open range dropped at its head, first byte",
                 "ms", ""),
                ("fresh", "ten seeks, the origin closing every connection (each a new upstream "
                 "connection, TLS resumed), first byte", "ms", ""),
                ("fresh_cpu", "CPU time of the proxy process per seek on a new upstream "
                 "connection (256 KB relayed)", "ms", ""),
                ("mbps", "throughput of the 200 MB file (bytes=0-)", "MB/s", ">= 1.0x"),
            ]
            for kind, title, unit, goal in specs:
                head = "6. %s, %s, %s: " % (title, link, origin)
                fmt = "{:.1f}" if kind == "mbps" else "{:.2f}"
                nginx = Row(head + "nginx proxy", unit, fig[(kind, c, "nginx proxy")],
                            short="nginx proxy", fmt=fmt)
                rows.append(nginx)
                mine = {}
                for n in names[1:]:
                    mine[n] = Row(head + n, unit, fig[(kind, c, n)], nginx, goal, fmt=fmt, short=n)
                    rows.append(mine[n])
                if "proxy before" in mine:
                    rows.append(Row(head + "lumeway proxy against proxy before", unit,
                                    fig[(kind, c, "lumeway proxy")], mine["proxy before"], fmt=fmt))
                if kind not in ("mbps", "fresh_cpu") and link != "LAN":
                    trip = rt.median
                    for n in names:
                        rows.append(Row(head + n + ", in round trips", "RTT",
                                        [v / trip for v in fig[(kind, c, n)]],
                                        goal={"dropped": "<= 1.5", "fresh": "<= 3"}.get(kind, "")
                                        if n == "lumeway proxy" else "", fmt="{:.2f}"))
    return rows
