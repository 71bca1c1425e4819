"""The LAN proxy under faults and load, through the real host binary.

Three namespaces on one bridge:
  host    lumeway-host over its pipes
  origin  nginx with a throwaway CA answering as the X syndication host, and a
          web server for the videos (fault_peers.py upstream) on port 8080
  tv      a DLNA renderer that accepts every video (fault_peers.py renderer);
          the test's devices (fault_peers.py fetch) run here too

A "cast" to the renderer registers each video with the proxy; the devices
then fetch the proxy addresses: an upstream that resets in the middle of a
transfer, a device that leaves in the middle of one, 16 devices at once (the
most one address holds), a flood of idle connections, a device that reads one
byte a second, malformed requests. After each the host serves on, and its
threads and memory are back at their idle level. Hosts of their own meet a
device that stops reading (the process must still end) and web proxies named
in the environment (never used for the TV).

The hosts here run with shorter helper times (FAULT_TIMES, STALL_TIMES): the
proxy's head time-out, device stall and idle end are tested in seconds. The
same tests at the real times are in test_real_times_lab.py, run once rather
than again under each sanitizer.
"""

import contextlib
import json
import os
import shutil
import time

import pytest

import labnet
import origin as origin_mod
from faultkit import ServingHost, alive, figures, helper_times_env, settle_memory

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(LAB_DIR, "fault_peers.py")
PYTHON = "/usr/bin/python3"
UPSTREAM_PORT = 8080
RENDERER_PORT = 49152
MIB = 1024 * 1024
MAX_DEVICE_CONNECTIONS = 64  # per proxy server
# The proxy's real limits (src/proxy) and the shorter ones the hosts here
# run with: a head must be whole within `head`, a device that takes nothing
# for `stall` loses its transfer, the process ends `idle` after the last
# activity (looked at every `idle_check`), a thread without a connection
# ends after `thread_idle`.
REAL_TIMES = {"head": 20, "stall": 60, "idle": 90, "idle_check": 5, "thread_idle": 5}
# The module's host: its proxy process serves every test here, so its idle
# end (and the stall limit the slow device stays under) keep their real values.
FAULT_TIMES = {"head": 2, "thread_idle": 0.5}
# The host of the stalled device, whose proxy process is to end.
STALL_TIMES = {"stall": 2, "idle": 3, "idle_check": 0.5, "thread_idle": 0.5}
MAX_CONNECTIONS_PER_ADDRESS = 16  # per remote address on one server
NAME_LOOKUP_THREADS = 1  # one upstream host name, resolved on a thread of its own
WEB_PROXY_PORTS = {"http_proxy": 3128, "all_proxy": 3129, "ALL_PROXY": 3130}
SIZES = {"full": 4 * MIB, "small": 256 * 1024, "big": 64 * MIB, "reset": 4 * MIB}
POSTS = {name: "17900000000000002%02d" % i for i, name in enumerate(SIZES)}


class ProxyLab:
    def __init__(self, tmp, times=None):
        """times: the helper times hosts started here run with, by default
        (those not named keep their REAL_TIMES)."""
        self.tmp = tmp
        self.given_times = dict(times or {})
        self.times = dict(REAL_TIMES, **self.given_times)
        names = {origin_mod.SYNDICATION_HOST: "origin", origin_mod.VIDEO_HOST: "origin"}
        self.lab = labnet.Lab(["host", "origin", "tv"], hostnames=names)
        self.host = None

    def __enter__(self):
        self.lab.__enter__()
        try:
            self._start()
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.host:
            self.host.kill()
        self.lab.__exit__(*exc)

    def _start(self):
        lab = self.lab
        self.origin = origin_mod.Origin(lab, "origin", os.path.join(self.tmp, "origin"))
        for name, post in POSTS.items():
            url = "http://%s:%d/v/1280x720/%s.mp4" % (origin_mod.VIDEO_HOST, UPSTREAM_PORT, name)
            self.origin.add_syndication(post, json.dumps({
                "text": "Fault video " + name, "mediaDetails": [{"type": "video", "video_info": {
                    "variants": [{"bitrate": 832000, "content_type": "video/mp4", "url": url}]}}]}))
        self.origin.start()
        self.upstream_log = os.path.join(self.tmp, "upstream.jsonl")
        self.record = os.path.join(self.tmp, "renderer-uris.txt")
        open(self.upstream_log, "w").close()
        open(self.record, "w").close()
        lab.popen("origin", [PYTHON, PEERS, "upstream", str(UPSTREAM_PORT), self.upstream_log])
        lab.popen("tv", [PYTHON, PEERS, "renderer", str(RENDERER_PORT), self.record])
        labnet.wait_for_port(lab, "origin", UPSTREAM_PORT)
        labnet.wait_for_port(lab, "tv", RENDERER_PORT)
        self.location = "http://%s:%d/desc.xml" % (lab.ip("tv"), RENDERER_PORT)

        self.host = self.start_host()
        self.urls = {name: self.cast(self.host, name) for name in POSTS}
        self.host.watch_proxy()  # the devices are served there
        self.idle_threads = self.host.idle_threads()
        self.idle_mb = self.host.rss_mb()
        self.idle_sockets = self.sockets()
        assert self.idle_sockets >= 1, "the proxy process has no listener"

    def sockets(self, pid=None):
        """TCP sockets the proxy process holds on the devices' side: its
        listeners, and one per device connection still open. Its upstream
        connections (the proxy keeps idle ones for the next request) and its
        control connections take no device's place and are left out."""
        pid = pid or self.host.child()
        mine = []
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except FileNotFoundError:
            return 0  # the process has ended, and its sockets with it
        for fd in fds:
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue  # closed meanwhile
            if link.startswith("socket:["):
                mine.append(link[len("socket:["):-1])
        tcp = _tcp_sockets(pid)
        ours = [tcp[inode] for inode in mine if inode in tcp]
        listening = {port for port, state in ours if state == TCP_LISTEN}
        return sum(1 for port, _ in ours if port in listening)

    def wait_connections_closed(self, within=30.0):
        """Waits until the connections of earlier tests are closed (a closing
        connection lingers up to 2 s), so that a test that needs every
        connection place finds them free."""
        deadline = time.time() + within
        while self.sockets() > self.idle_sockets and time.time() < deadline:
            time.sleep(0.1)
        assert self.sockets() <= self.idle_sockets, "earlier connections still open"

    def start_host(self, env=None, times=None):
        """A host of its own (and so a proxy process of its own) with the
        lab's helper times, or with `times` (None for the real ones)."""
        given = self.given_times if times is None else times
        env = dict(env or {}, SSL_CERT_FILE=self.origin.ca)
        if given:
            env.update(helper_times_env(**given))
        return ServingHost(env=env, prefix_cmd=self.lab.cmd("host", []))

    def cast(self, host, name):
        """Casts video `name` through `host`; the proxy address it gave."""
        reply = host.request({"type": "cast", "location": self.location, "id": name,
                              "url": "https://x.com/lab/status/%s" % POSTS[name]}, timeout=60)
        assert reply == {"ok": True, "tv": "Fault Renderer", "id": name}, reply
        with open(self.record) as f:
            url = f.read().splitlines()[-1]
        assert url.startswith("http://%s:" % self.lab.ip("host")), url
        return url

    def fetch(self, name, mode, *args, timeout=90, url=None):
        r = self.lab.run("tv", [PYTHON, PEERS, "fetch", url or self.urls[name], mode] + list(args),
                         check=False, timeout=timeout)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def fetch_later(self, name, mode, *args):
        return self.lab.popen("tv", [PYTHON, PEERS, "fetch", self.urls[name], mode] + list(args),
                              stdout=open(os.path.join(self.tmp, "later-%s.json" % mode), "w"))

    def later_result(self, proc, mode, timeout=90):
        assert proc.wait(timeout=timeout) == 0
        with open(os.path.join(self.tmp, "later-%s.json" % mode)) as f:
            return json.loads(f.read())

    def upstream_entries(self, name):
        with open(self.upstream_log) as f:
            return [e for e in map(json.loads, f.read().splitlines()) if name in e["path"]]

    def back_to_idle(self, label, grow_mb=48):
        self.host.wait_threads(self.idle_threads)
        settle_memory(self.host, self.idle_mb, grow_mb, label)
        assert self.host.request({"type": "ping", "id": label})["ok"]
        self.host.assert_clean()


TCP_LISTEN = "0A"  # the state column of /proc/net/tcp


def _tcp_sockets(pid):
    """inode -> (local port, state) of the TCP sockets in the network
    namespace of `pid`."""
    sockets = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9:
                sockets[fields[9]] = (int(fields[1].rsplit(":", 1)[1], 16), fields[3])
    return sockets


@contextlib.contextmanager
def module_proxy_lab(tmp_path_factory, name, times=None):
    """A ProxyLab for a module's tests in a temporary folder named after
    `name`; the tests are skipped where the lab cannot run."""
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    missing = [p for p in ("nginx", "openssl") if shutil.which(p) is None]
    if missing:
        pytest.skip("lab needs %s (scripts/setup-deps.sh installs them)" % ", ".join(missing))
    with ProxyLab(str(tmp_path_factory.mktemp(name)), times) as lab:
        yield lab


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    with module_proxy_lab(tmp_path_factory, "proxy-faults", FAULT_TIMES) as lab:
        yield lab


def test_a_device_gets_every_byte(proxied):
    result = proxied.fetch("full", "full")
    assert result == {"status": 200, "length": SIZES["full"], "got": SIZES["full"],
                      "right": True, "early": False}
    proxied.back_to_idle("after one transfer")


def test_upstream_reset_mid_transfer_ends_that_transfer_only(proxied):
    result = proxied.fetch("reset", "full")
    # The head promised the whole file; the proxy relayed what came and then
    # closed the connection rather than leave the device waiting.
    assert result["status"] == 200 and result["length"] == SIZES["reset"]
    assert result["early"] is True and 0 < result["got"] < SIZES["reset"] and result["right"]
    assert proxied.fetch("full", "full")["got"] == SIZES["full"]
    proxied.back_to_idle("after an upstream reset")


def test_device_gone_mid_transfer_stops_the_upstream_transfer(proxied):
    before = len(proxied.upstream_entries("big"))
    result = proxied.fetch("big", "cut", str(256 * 1024))
    assert result == {"status": 200, "got": 256 * 1024, "right": True}
    deadline = time.time() + 30
    entries = []
    while time.time() < deadline and len(entries) <= before:
        entries = proxied.upstream_entries("big")
        time.sleep(0.2)
    assert len(entries) > before, "the upstream transfer did not end"
    # Far less than the 64 MB file was taken from the upstream.
    assert entries[-1]["complete"] is False and entries[-1]["sent"] < 32 * MIB, entries[-1]
    proxied.back_to_idle("after a device left")


def test_as_many_devices_at_once_as_one_address_may_hold(proxied):
    def load():
        return proxied.fetch("small", "load", str(MAX_CONNECTIONS_PER_ADDRESS), timeout=180)

    proxied.wait_connections_closed()

    result, peak = proxied.host.peak_threads_during(load)
    # Every device got every byte, and none read its body before all had
    # their heads: the proxy held the 16 connections together.
    assert result["ok"] == MAX_CONNECTIONS_PER_ADDRESS, result
    # At most one thread per connection (how many the sampling catches at
    # the same moment depends on the machine's speed), and one more for the
    # origin's name when its cached addresses run out during the load (they
    # live 60 s, and the module may have run that long).
    assert peak <= proxied.idle_threads + MAX_CONNECTIONS_PER_ADDRESS + NAME_LOOKUP_THREADS, peak
    proxied.back_to_idle("after a full address of devices")
    figures(proxy_connections=MAX_CONNECTIONS_PER_ADDRESS, proxy_peak_threads=peak,
            proxy_load_seconds=result["seconds"], proxy_idle_threads=proxied.idle_threads)


def test_flood_of_idle_connections_is_bounded(proxied):
    """500 idle connections from one LAN host: the proxy holds at most 16 of
    them (each newcomer takes the place of the longest-idle one) and under
    100 threads, while a device of that host that was already fetching gets
    every byte."""
    device = proxied.fetch_later("big", "full")
    time.sleep(0.5)

    def flood():
        return proxied.fetch("full", "flood", "500", "3", timeout=120)

    result, peak = proxied.host.peak_threads_during(flood)
    assert result["opened"] == 500, result
    assert result["closed_at_once"] >= 500 - MAX_CONNECTIONS_PER_ADDRESS, result
    assert peak < 100, peak
    got = proxied.later_result(device, "full", timeout=120)
    assert got == {"status": 200, "length": SIZES["big"], "got": SIZES["big"],
                   "right": True, "early": False}, got
    proxied.back_to_idle("after a flood of idle connections")
    figures(proxy_flood_peak_threads=peak, proxy_flood_closed=result["closed_at_once"])


def test_slow_device_does_not_hold_up_the_others(proxied):
    slow = proxied.fetch_later("big", "slow", "5")
    time.sleep(1)
    assert proxied.fetch("full", "full")["got"] == SIZES["full"]
    assert proxied.fetch("small", "load", "10")["ok"] == 10
    status = proxied.host.request({"type": "status", "location": proxied.location, "id": "st"})
    assert status["ok"] is True
    result = proxied.later_result(slow, "slow")
    assert result["status"] == 200 and result["got"] >= 5
    proxied.back_to_idle("after a slow device")


def test_malformed_device_requests_are_answered_or_closed(proxied):
    check_malformed_device_requests(proxied)


def check_malformed_device_requests(proxied):
    started = time.time()
    result = proxied.fetch("full", "junk", timeout=120)
    took = time.time() - started
    answers = result["answers"]
    assert "no end" not in answers and None not in answers, answers
    # The head that never ends is dropped after the proxy's head time-out.
    assert answers[-1] in ("closed", "reset: ConnectionResetError"), answers
    # ... and not before: a device that sends its head slowly has that long.
    assert took >= proxied.times["head"] - 0.5, took
    assert any(a.startswith("HTTP/1.1 4") for a in answers)
    assert any(a.startswith("HTTP/1.1 501") for a in answers)
    assert proxied.fetch("small", "full")["got"] == SIZES["small"]
    proxied.back_to_idle("after malformed requests")
    figures(proxy_bad_requests=result["tried"], proxy_answers=answers)


def test_device_that_stops_reading_lets_the_process_end(proxied):
    check_device_that_stops_reading_lets_the_process_end(proxied, STALL_TIMES)


def check_device_that_stops_reading_lets_the_process_end(proxied, times):
    """A device reads 8 kB of a long video and then nothing, without closing
    (a paused TV). The proxy gives up on it after the stall limit, and once
    the browser has closed the channel the process ends by the idle rule."""
    limits = dict(REAL_TIMES, **times)
    stall, idle, check = (limits[k] for k in ("stall", "idle", "idle_check"))
    host = proxied.start_host(times=times)
    try:
        url = proxied.cast(host, "big")
        proxy = host.proxy_pid()
        idle_sockets = proxied.sockets(proxy)
        # The device waits well past the stall limit for the proxy's reset.
        device = proxied.lab.popen("tv", [PYTHON, PEERS, "fetch", url, "stall", "8192",
                                          str(2 * stall + 30)],
                                   stdout=open(os.path.join(proxied.tmp, "later-stall.json"), "w"))
        time.sleep(1)
        host.host.close()  # the browser closes the channel meanwhile
        result = proxied.later_result(device, "stall", timeout=2 * stall + 60)
        assert result["status"] == 200 and result["got"] == 8192 and result["right"], result
        # Not before the stall limit: a paused TV keeps its transfer that long.
        assert result["closed_after"] is None or result["closed_after"] >= stall / 2, result
        # The proxy resets the connection; a device whose window is shut may
        # not see that reset, so the proxy's own sockets tell as well.
        released = result["closed_after"] is not None or proxied.sockets(proxy) <= idle_sockets
        assert released, "the proxy still holds the stalled transfer"
        # Nothing keeps the proxy: its port closes when the process ends.
        ip, port = url.split("//", 1)[1].split("/", 1)[0].split(":")
        deadline = time.time() + idle + check + 60
        gone = False
        while not gone and time.time() < deadline:
            r = proxied.lab.run("tv", [PYTHON, "-c", PORT_OPEN, ip, port], check=False, timeout=30)
            gone = r.stdout.strip() == "refused"
            if not gone:
                time.sleep(min(2, check))
        assert gone, "the host still serves its proxy long after the stalled transfer"
        assert _ends_soon(proxy), "the proxy process outlived its port"
        figures(proxy_stall_closed_after=result["closed_after"], proxy_stall_limit=stall)
    finally:
        host.kill()


def _ends_soon(pid, within=10):
    deadline = time.time() + within
    while alive(pid) and time.time() < deadline:
        time.sleep(0.1)
    return not alive(pid)


PORT_OPEN = """
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5).close()
    print("open")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("variable", ["http_proxy", "all_proxy", "ALL_PROXY"])
def test_proxies_in_the_environment_do_not_reach_devices(proxied, variable):
    """The browser passes its environment on; a web proxy named there cannot
    reach the TV. Device requests go direct, while the X syndication request
    still goes through the proxy when the variable covers HTTPS."""
    log = os.path.join(proxied.tmp, "webproxy-%s.jsonl" % variable)
    open(log, "w").close()
    port = WEB_PROXY_PORTS[variable]
    proxied.lab.popen("host", [PYTHON, PEERS, "webproxy", str(port), log])
    labnet.wait_for_port(proxied.lab, "host", port)
    host = proxied.start_host({variable: "http://127.0.0.1:%d" % port})
    try:
        status = host.request({"type": "status", "location": proxied.location, "id": "st"},
                              timeout=30)
        assert status["ok"] is True, status
        proxied.cast(host, "small")
        with open(log) as f:
            seen = [json.loads(line) for line in f.read().splitlines()]
        tv = proxied.lab.ip("tv")
        assert not [e for e in seen if tv in e["target"]], seen
        if variable != "http_proxy":  # http_proxy covers plain HTTP only
            assert {"method": "CONNECT", "target": "%s:443" % origin_mod.SYNDICATION_HOST} in seen
        host.assert_clean()
    finally:
        host.kill()
