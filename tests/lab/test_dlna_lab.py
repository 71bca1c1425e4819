"""End to end: a real DLNA renderer (gmediarender) found by SSDP and driven by SOAP.

Three namespaces on one bridge: "tv" runs gmediarender with GStreamer fakesinks,
"web" runs nginx serving a small MP4 made here with ffmpeg, and "client" runs
the host's SSDP search and renderer code through tests/tools/dlna_probe.
"""

import json
import os
import shutil
import subprocess
import time

import pytest

import labnet
from conftest import ROOT

PROBE = os.environ.get("LUMEWAY_DLNA_PROBE", os.path.join(ROOT, "build", "tests", "tools",
                                                          "dlna_probe"))
RENDERER_PORT = 49494
WEB_PORT = 8080

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
user root;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/tmp-body;
  proxy_temp_path {d}/tmp-proxy;
  fastcgi_temp_path {d}/tmp-fastcgi;
  uwsgi_temp_path {d}/tmp-uwsgi;
  scgi_temp_path {d}/tmp-scgi;
  types {{ video/mp4 mp4; }}
  server {{ listen {port}; root {d}/www; }}
}}
"""


def _need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        pytest.skip("lab needs %s (scripts/setup-deps.sh installs them)" % ", ".join(missing))


def _make_video(path):
    # Motion JPEG in MP4: Debian's base and good GStreamer plugins decode it
    # (no H.264 decoder there). Thirty seconds so that pause and stop find it playing.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=30:size=320x240:rate=10", "-c:v", "mjpeg", "-q:v", "15",
                    "-pix_fmt", "yuvj420p", "-movflags", "+faststart", path],
                   check=True, timeout=60)


class Probe:
    def __init__(self, lab):
        self.lab = lab

    def __call__(self, *args, timeout=40):
        r = self.lab.run("client", [PROBE] + list(args), check=False, timeout=timeout)
        return r.returncode, r.stdout.strip()

    def ok(self, *args):
        rc, out = self(*args)
        assert rc == 0, "dlna_probe %s failed: %s" % (" ".join(args), out)
        return out

    def state_becomes(self, location, word, within=10.0):
        deadline = time.time() + within
        seen = None
        while time.time() < deadline:
            seen = self.ok("state", location)
            if seen == word:
                return
            time.sleep(0.2)
        pytest.fail("renderer state stayed %r, expected %r" % (seen, word))


def _wait_for_log(path, needle, within=15.0):
    deadline = time.time() + within
    while time.time() < deadline:
        if os.path.exists(path) and needle in open(path).read():
            return True
        time.sleep(0.2)
    return False


def test_gmediarender_found_described_and_driven(tmp_path):
    _need("gmediarender", "nginx", "ffmpeg")
    assert os.path.exists(PROBE), "build the probe first: ninja -C build dlna_probe"
    d = str(tmp_path)
    os.makedirs(d + "/www")
    _make_video(d + "/www/clip.mp4")
    with open(d + "/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(d=d, port=WEB_PORT))

    with labnet.Lab(["client", "tv", "web"]) as lab:
        lab.popen("web", ["nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                          d + "/nginx-error.log"])
        labnet.wait_for_port(lab, "web", WEB_PORT)
        lab.popen("tv", ["gmediarender", "-f", "Lab Renderer", "-I", "eth0",
                         "-p", str(RENDERER_PORT), "-u", "lumeway-lab-renderer",
                         "--gstout-videopipe", "fakesink sync=true",
                         "--gstout-audiosink", "fakesink", "--logfile", d + "/gmediarender.log"])
        labnet.wait_for_renderer(lab, "client", "tv", RENDERER_PORT)
        probe = Probe(lab)

        # The search from another namespace finds the renderer by multicast.
        tv_ip = lab.ip("tv")
        found = probe.ok("find", "3").splitlines()
        locations = [loc for loc in found if "//%s:" % tv_ip in loc]
        assert len(locations) == 1, "search found %r" % found
        location = locations[0]

        info = json.loads(probe.ok("describe", location))
        assert info["kind"] == "dlna"
        assert info["name"] == "Lab Renderer"
        assert info["host"] == tv_ip
        assert info["model_name"] == "gmediarender"
        assert info["control"].startswith("http://%s:" % tv_ip)
        assert info["control"].endswith("/upnp/control/rendertransport1")

        # Not playing yet: the renderer refuses Pause with its own UPnP error.
        rc, out = probe("control", location, "pause")
        assert rc == 1
        err = json.loads(out)
        assert err["code"] == "playback_failed"
        assert err["error"].startswith("Pause: UPnP error 501 ")

        video = "http://%s:%d/clip.mp4" % (lab.ip("web"), WEB_PORT)
        probe.ok("play", location, video, "Lab & <clip> \"one\"")
        assert probe.ok("state", location) == "PLAYING"
        # The renderer reports PLAYING before it fetches: judge by the web server.
        assert _wait_for_log(d + "/access.log", tv_ip), "the renderer never fetched the video"
        assert '"GET /clip.mp4 ' in open(d + "/access.log").read()

        probe.ok("control", location, "pause")
        probe.state_becomes(location, "PAUSED_PLAYBACK")
        probe.ok("control", location, "play")
        probe.state_becomes(location, "PLAYING")
        probe.ok("control", location, "stop")
        probe.state_becomes(location, "STOPPED")

        rc, out = probe("control", location, "seek")
        assert rc == 1
        assert json.loads(out) == {"error": "unknown action seek", "code": "bad_request"}

        # Playing again from STOPPED (no Stop first) works too.
        probe.ok("play", location, video)
        assert probe.ok("state", location) == "PLAYING"
        probe.ok("control", location, "stop")
