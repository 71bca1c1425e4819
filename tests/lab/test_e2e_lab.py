"""End to end through the real lumeway-host binary in a namespace lab.

Hosts on one bridge:
  host    runs lumeway-host over its pipes, as the browser would
  origin  nginx with a throwaway CA, answering as the X syndication host and
          the video host (names mapped in the lab's /etc/hosts files)
  dlna    gmediarender (GStreamer fakesinks), a real DLNA renderer
  cast    a Cast receiver on npm castv2 that fetches what it is told to play,
          announced over mDNS by python3-zeroconf
  cast2   the same receiver, but its namespace cannot resolve the video host,
          so it cannot fetch the rendition's own address
  cast3   a receiver that refuses every video
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import labnet
import origin as origin_mod
from conftest import ROOT, host_binary
from faultkit import alive, end_proxy, proxy_pid
from hostchannel import Host

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
RECEIVER = os.path.join(LAB_DIR, "cast_receiver.js")
ANNOUNCER = os.path.join(LAB_DIR, "cast_announcer.py")
RENDERER_PORT = 49494

POST_VIDEO = "1790000000000000001"
POST_PHOTO = "1790000000000000002"
POST_MISSING = "1790000000000000404"
SIZES = ["480x270", "1280x720", "1920x1080"]


def post_url(post_id):
    return "https://x.com/lab/status/%s" % post_id


def _need_tools():
    missing = [p for p in ("gmediarender", "nginx", "ffmpeg", "node") if shutil.which(p) is None]
    if missing:
        pytest.skip("lab needs %s (scripts/setup-deps.sh installs them)" % ", ".join(missing))
    if not os.path.isdir(os.path.join(LAB_DIR, "node_modules", "castv2")):
        pytest.skip("npm castv2 missing (scripts/setup-deps.sh installs it)")


def _make_clip(path, seconds=60, size="320x240", rate=10, quality=20):
    # Motion JPEG: Debian's GStreamer plugins decode it without extra codecs.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=%d:size=%s:rate=%d" % (seconds, size, rate),
                    "-c:v", "mjpeg", "-q:v", str(quality),
                    "-pix_fmt", "yuvj420p", "-movflags", "+faststart", path],
                   check=True, timeout=120)


def _variants():
    return [{"content_type": "application/x-mpegURL",
             "url": "https://video.twimg.com/v/pl/playlist.m3u8"}] + [
        {"bitrate": 256000 * (i + 1), "content_type": "video/mp4",
         "url": "https://video.twimg.com/v/%s/clip.mp4" % size} for i, size in enumerate(SIZES)]


class E2ELab:
    def __init__(self, tmp, clip=None):
        """clip: options of the served video (_make_clip's keywords)."""
        self.tmp = tmp
        self.clip = clip or {}
        names = {origin_mod.SYNDICATION_HOST: "origin", origin_mod.VIDEO_HOST: "origin"}
        self.lab = labnet.Lab(["host", "origin", "dlna", "cast", "cast2", "cast3"],
                              hostnames=names, unnamed=["cast2"])

    def __enter__(self):
        lab = self.lab.__enter__()
        try:
            self._start(lab)
        except Exception:
            lab.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.lab.__exit__(*exc)

    def _start(self, lab):
        self.origin = origin_mod.Origin(lab, "origin", os.path.join(self.tmp, "origin"))
        clip = self.clip_path = os.path.join(self.tmp, "clip.mp4")
        _make_clip(clip, **self.clip)
        for size in SIZES:
            d = os.path.join(self.origin.root, "v", size)
            os.makedirs(d, exist_ok=True)
            shutil.copy(clip, os.path.join(d, "clip.mp4"))
        self.origin.add_syndication(POST_VIDEO, json.dumps({
            "text": "A lab post with a video https://t.co/abc",
            "mediaDetails": [{"type": "video", "video_info": {"variants": _variants()}}]}))
        self.origin.add_syndication(POST_PHOTO, json.dumps({
            "text": "Only a photo", "mediaDetails": [{"type": "photo"}]}))
        self.origin.start()

        lab.popen("dlna", ["gmediarender", "-f", "Lab Renderer", "-I", "eth0",
                           "-p", str(RENDERER_PORT), "-u", "lumeway-e2e-renderer",
                           "--gstout-videopipe", "fakesink sync=true",
                           "--gstout-audiosink", "fakesink"])

        key, cert = os.path.join(self.tmp, "cast.key"), os.path.join(self.tmp, "cast.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=Lab Chromecast", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        env = dict(os.environ, NODE_EXTRA_CA_CERTS=self.origin.ca)
        self.events = {}
        for name, flags in (("cast", ["--fetch"]), ("cast2", ["--fetch"]),
                            ("cast3", ["--refuse-all"])):
            path = os.path.join(self.tmp, name + "-events.jsonl")
            self.events[name] = path
            lab.popen(name, ["node", RECEIVER, "--key", key, "--cert", cert, "--port", "8009"]
                      + flags, stdout=open(path, "w"), stderr=subprocess.STDOUT, env=env)
        self.announcer = lab.popen("cast", ["/usr/bin/python3", ANNOUNCER, lab.ip("cast"), json.dumps([{
            "instance": "Chromecast-lab-1", "port": 8009, "server": "lab-cast.local.",
            "txt": {"id": "0123456789abcdef", "md": "Chromecast Ultra", "fn": "Lab Cast",
                    "ca": "201221", "st": "0"}}])], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        assert self.announcer.stdout.readline().strip() == b"ready"
        for name in ("cast", "cast2", "cast3"):
            labnet.wait_for_port(lab, name, 8009, timeout=20)
        labnet.wait_for_renderer(lab, "host", "dlna", RENDERER_PORT)
        self.dlna_location = "http://%s:%d/description.xml" % (lab.ip("dlna"), RENDERER_PORT)

    def cast_location(self, name):
        return "cast://%s:8009" % self.lab.ip(name)

    def host(self, **env):
        full = {"SSL_CERT_FILE": self.origin.ca}
        full.update(env)
        return Host(host_binary(), prefix_cmd=self.lab.cmd("host", []), env=full,
                    data_dir=tempfile.mkdtemp(prefix="lumeway-e2e-", dir=self.tmp))

    def receiver_events(self, name):
        out = []
        with open(self.events[name]) as f:
            for line in f:
                if line.startswith("{"):
                    out.append(json.loads(line))
        return out


@pytest.fixture(scope="module")
def e2e(tmp_path_factory):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    _need_tools()
    with E2ELab(str(tmp_path_factory.mktemp("e2e"))) as lab:
        yield lab


def _dlna_location(e2e, host):
    """The renderer's description address as the host's own search finds it."""
    reply = host.request({"type": "devices", "id": "d"}, timeout=30)
    for record in reply["devices"]:
        if record["kind"] == "DLNA" and record["ip"] == e2e.lab.ip("dlna"):
            return record["location"]
    pytest.fail("the renderer was not found")


def test_devices_lists_both_kinds_with_exact_members(e2e):
    host = e2e.host()
    try:
        reply = host.request({"type": "devices", "id": 1}, timeout=30)
        assert reply["ok"] is True and list(reply)[-1] == "id"
        devices = reply["devices"]
        casts = [d for d in devices if d["kind"] == "Cast"]
        dlnas = [d for d in devices if d["kind"] == "DLNA"]
        assert casts and dlnas, devices
        assert devices.index(casts[-1]) < devices.index(dlnas[0])  # Cast first
        assert casts[0] == {"location": e2e.cast_location("cast"), "name": "Lab Cast",
                            "ip": e2e.lab.ip("cast"), "model": "Chromecast Ultra",
                            "video": True, "kind": "Cast"}
        assert list(casts[0]) == ["location", "name", "ip", "model", "video", "kind"]
        assert list(dlnas[0]) == ["location", "name", "ip", "kind", "video"]
        assert dlnas[0]["name"] == "Lab Renderer" and dlnas[0]["ip"] == e2e.lab.ip("dlna")
        assert dlnas[0]["video"] is True
    finally:
        host.kill()


def test_status_and_control_on_both_kinds(e2e):
    host = e2e.host()
    try:
        dlna = _dlna_location(e2e, host)
        status = host.request({"type": "status", "location": dlna, "id": 2})
        assert status["ok"] and status["tv"] == "Lab Renderer"
        assert status["ip"] == e2e.lab.ip("dlna") and status["state"] in ("STOPPED", "PLAYING")
        assert host.request({"type": "control", "location": dlna, "action": "stop",
                             "id": 3})["ok"] is True

        cast = e2e.cast_location("cast")
        status = host.request({"type": "status", "location": cast, "id": 4}, timeout=40)
        assert status["ok"] and status["ip"] == e2e.lab.ip("cast"), status
        # Nothing loaded on the receiver yet.
        reply = host.request({"type": "control", "location": cast, "action": "pause", "id": 5},
                             timeout=40)
        assert reply == {"ok": False, "error": "nothing is playing on this device",
                         "code": "nothing_playing", "id": 5}

        # Without a location: the first Cast receiver by name.
        status = host.request({"type": "status", "id": 6}, timeout=40)
        assert status["ok"] and status["ip"] == e2e.lab.ip("cast"), status
        assert host.request({"type": "control", "action": "stop", "id": 7},
                            timeout=40)["code"] == "nothing_playing"
    finally:
        host.kill()


def test_cast_to_the_cast_receiver_plays_the_rendition_itself(e2e):
    host = e2e.host()
    try:
        before = len(e2e.origin.log_lines())
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO),
                              "location": e2e.cast_location("cast"), "id": "c1"}, timeout=90)
        # Named by its address: this process never listed it.
        assert reply == {"ok": True, "tv": e2e.lab.ip("cast"), "id": "c1"}, reply
        loads = [e for e in e2e.receiver_events("cast") if e.get("event") == "load"]
        assert loads[-1]["contentId"] == "https://video.twimg.com/v/1280x720/clip.mp4"
        assert loads[-1]["title"] == "A lab post with a video https://t.co/abc"
        # Fetched by the receiver itself, from its own address: no proxy.
        fetched = [l for l in e2e.origin.log_lines()[before:] if "/v/1280x720/" in l]
        assert fetched and all(l.startswith(e2e.lab.ip("cast") + " ") for l in fetched), fetched
        assert "LAN proxy" not in host.stderr()
        # Control works on what is now playing.
        assert host.request({"type": "control", "location": e2e.cast_location("cast"),
                             "action": "pause", "id": "p"}, timeout=40)["ok"] is True
        status = host.request({"type": "status", "location": e2e.cast_location("cast"),
                               "id": "s"}, timeout=40)
        assert status["state"] == "PAUSED_PLAYBACK"
        host.request({"type": "control", "location": e2e.cast_location("cast"),
                      "action": "stop", "id": "x"}, timeout=40)
        events = [l for l in host.stderr().splitlines() if " event {" in l]
        assert len(events) == 1 and '"ok": true' in events[0], events
    finally:
        host.kill()


def test_cast_receiver_that_cannot_fetch_falls_back_to_the_proxy(e2e):
    host = e2e.host()
    try:
        before = len(e2e.origin.log_lines())
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO),
                              "location": e2e.cast_location("cast2"), "id": 9}, timeout=120)
        assert reply["ok"] is True, reply
        err = host.stderr()
        assert "direct playback failed, using the LAN proxy:" in err
        loads = [e for e in e2e.receiver_events("cast2") if e.get("event") == "load"]
        assert loads[-1]["contentId"].startswith("http://%s:" % e2e.lab.ip("host"))
        relayed = [l for l in e2e.origin.log_lines()[before:] if "/v/1280x720/" in l]
        assert relayed and all(l.startswith(e2e.lab.ip("host") + " ") for l in relayed)
        assert all("lumeway/1.0" in l for l in relayed)
        events = [l for l in err.splitlines() if " event {" in l]
        assert len(events) == 1 and '"ok": true' in events[0], events
    finally:
        host.kill()


def test_cast_to_the_dlna_renderer_plays_through_the_proxy(e2e):
    host = e2e.host()
    try:
        dlna = _dlna_location(e2e, host)
        before = len(e2e.origin.log_lines())
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": dlna,
                              "id": "d1"}, timeout=60)
        assert reply == {"ok": True, "tv": "Lab Renderer", "id": "d1"}, reply
        # The renderer fetches through the host's proxy: requests reach the
        # origin from the host's address, with our User-Agent, for the 720p file.
        deadline = time.time() + 20
        relayed = []
        while time.time() < deadline and not relayed:
            relayed = [l for l in e2e.origin.log_lines()[before:] if "/v/1280x720/" in l]
            time.sleep(0.2)
        assert relayed, e2e.origin.log_lines()[before:]
        assert all(l.startswith(e2e.lab.ip("host") + " ") for l in relayed)
        assert all('"Mozilla/5.0 (X11; Linux x86_64) lumeway/1.0"' in l for l in relayed)
        status = host.request({"type": "status", "location": dlna, "id": "s"})
        assert status["state"] == "PLAYING"
        events = [l for l in host.stderr().splitlines() if " event {" in l]
        assert len(events) == 1 and '"ok": true' in events[0] and '"kind": "dlna"' in events[0]
        assert '"w": 1280, "h": 720' in events[0]
        host.request({"type": "control", "location": dlna, "action": "stop", "id": "x"})
    finally:
        host.kill()


@pytest.mark.parametrize("case", ["no_video", "unsupported", "source_404", "refused"])
def test_cast_errors(e2e, case):
    host = e2e.host()
    try:
        location = e2e.cast_location("cast3" if case == "refused" else "cast")
        url = {"no_video": post_url(POST_PHOTO), "unsupported": "https://example.com/watch?v=1",
               "source_404": post_url(POST_MISSING), "refused": post_url(POST_VIDEO)}[case]
        reply = host.request({"type": "cast", "url": url, "location": location, "id": case},
                             timeout=120)
        assert reply["ok"] is False and list(reply)[-1] == "id"
        expected = {
            "no_video": ("no video found in this post", "no_video"),
            "unsupported": ("this site is not supported yet", "unsupported_site"),
            "source_404": ("X returned HTTP 404 for this post", "source_error"),
        }
        if case in expected:
            assert (reply["error"], reply["code"]) == expected[case]
            assert "report" not in reply
        else:
            assert reply["code"] == "playback_failed", reply
            report = reply["report"]
            assert report["ok"] is False and report["device"]["kind"] == "cast"
            assert report["video"] == {"w": 1280, "h": 720, "kbps": 512}
            assert list(report) == ["t", "app", "os", "ok", "device", "video", "error"]
    finally:
        host.kill()


# The proxy's idle end at the real time; the keep-playing test checks it with
# a shorter one.
@pytest.mark.real_times
@pytest.mark.slow(105)
def test_proxy_process_stays_while_the_renderer_fetches_and_ends_after_the_idle_time(e2e):
    host = e2e.host()
    try:
        dlna = _dlna_location(e2e, host)
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": dlna,
                              "id": "k"}, timeout=60)
        assert reply["ok"], reply
        host.close()
        assert host.wait(timeout=5) == 0, "the host waits for nothing once its channel closed"
        proxy = proxy_pid(host.data_dir)
        # The renderer keeps fetching from the proxy process.
        time.sleep(8)
        assert alive(proxy), "the proxy ended while the renderer played"
        # Stop the renderer from another host process; the proxy then goes idle.
        other = e2e.host()
        try:
            other.request({"type": "control", "location": dlna, "action": "stop", "id": 1})
        finally:
            other.kill()
        stopped = time.time()
        # About 90 s after the last proxied request; when the renderer had
        # the whole clip and keeps its connection open, the proxy closes that
        # idle connection 60 s after its request, and the closing counts as
        # its last activity.
        deadline = stopped + 200
        while alive(proxy) and time.time() < deadline:
            time.sleep(0.5)
        waited = time.time() - stopped
        assert not alive(proxy), "the proxy process did not end"
        assert 60 <= waited <= 60 + 90 + 5 + 25, waited
        assert not os.path.exists(os.path.join(host.data_dir, "proxy.sock"))
    finally:
        host.kill()
        end_proxy(host.data_dir)


def test_empty_network_lists_nothing_and_selects_nothing():
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    with labnet.Lab(["host", "other"]) as lab:
        host = Host(host_binary(), prefix_cmd=lab.cmd("host", []))
        try:
            start = time.time()
            assert host.request({"type": "devices", "id": 1}, timeout=30) == \
                {"ok": True, "devices": [], "id": 1}
            listed = time.time() - start
            start = time.time()
            reply = host.request({"type": "status", "id": 2}, timeout=30)
            selected = time.time() - start
            assert reply == {"ok": False, "error": "no TV / DLNA renderer found in this network",
                             "code": "no_device", "id": 2}
            # Both wait out the whole discovery window (3 s); the upper bound
            # only catches a hang, the machine may be loaded.
            for took in (listed, selected):
                assert 2.9 <= took <= 20.0, took
        finally:
            host.kill()
