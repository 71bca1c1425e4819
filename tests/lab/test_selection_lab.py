"""Automatic choice (no "location") on a network with an audio-only Cast
speaker listed before the TV: the TV is chosen.

"speaker" is announced by python3-zeroconf as a Cast receiver without video
(Cast records come first in the list); "tv" runs upnp_v2_renderer.py.
"""

import json
import os
import subprocess
import sys

import labnet
from conftest import host_binary
from hostchannel import Host

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCER = os.path.join(HERE, "cast_announcer.py")
RENDERER = os.path.join(HERE, "upnp_v2_renderer.py")
RENDERER_PORT = 49152


def test_status_without_location_skips_the_speaker():
    with labnet.Lab(["host", "speaker", "tv"]) as lab:
        announcer = lab.popen("speaker", ["/usr/bin/python3", ANNOUNCER, lab.ip("speaker"),
                                          json.dumps([{
            "instance": "Google-Nest-Mini-77aa", "port": 8009, "server": "77aa.local.",
            "txt": {"id": "77aa", "md": "Google Nest Mini", "fn": "Kitchen speaker",
                    "ca": "199172"}}])], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert announcer.stdout.readline().strip() == b"ready"
        lab.popen("tv", [sys.executable, RENDERER, lab.ip("tv"), str(RENDERER_PORT)])
        labnet.wait_for_port(lab, "tv", RENDERER_PORT)

        host = Host(host_binary(), prefix_cmd=lab.cmd("host", []))
        try:
            devices = host.request({"type": "devices", "id": 1}, timeout=30)["devices"]
            assert [(d["kind"], d["name"], d["video"]) for d in devices] == [
                ("Cast", "Kitchen speaker", False), ("DLNA", "Lab TV 2", True)], devices
            status = host.request({"type": "status", "id": 2}, timeout=30)
        finally:
            host.kill()
        assert status["ok"] is True, status
        assert status["tv"] == "Lab TV 2" and status["state"] == "NO_MEDIA_PRESENT", status
