"""Discovery on a computer whose route to the multicast groups does not lead
to the TVs (a VPN taking all traffic, a container bridge, two network cards).

"host" has two interfaces: eth0 on the TVs' network and eth1 on a network
where nothing answers, which carries its default and multicast routes. A real
renderer (gmediarender) and a Cast receiver announced by python3-zeroconf are
on the TVs' network; "devices" through the real host must list both.
"""

import json
import os
import shutil
import subprocess

import pytest

import labnet
from conftest import host_binary
from hostchannel import Host

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCER = os.path.join(HERE, "cast_announcer.py")
RENDERER_PORT = 49494


def test_devices_found_off_the_multicast_route(tmp_path):
    if shutil.which("gmediarender") is None:
        pytest.skip("lab needs gmediarender (scripts/setup-deps.sh installs it)")
    d = str(tmp_path)
    with labnet.Lab(["host", "tv", "cast"]) as lab:
        lab.add_empty_lan("host")
        routes = lab.run("host", ["ip", "route", "get", "239.255.255.250"]).stdout
        assert "dev eth1" in routes, routes
        lab.popen("tv", ["gmediarender", "-f", "Lab Renderer", "-I", "eth0",
                         "-p", str(RENDERER_PORT), "-u", "lumeway-lab-renderer",
                         "--gstout-videopipe", "fakesink", "--gstout-audiosink", "fakesink",
                         "--logfile", d + "/gmediarender.log"])
        labnet.wait_for_port(lab, "tv", RENDERER_PORT, timeout=30)
        announcer = lab.popen("cast", ["/usr/bin/python3", ANNOUNCER, lab.ip("cast"), json.dumps([{
            "instance": "Chromecast-lab", "port": 8009, "server": "lab.local.",
            "txt": {"id": "1", "md": "Chromecast", "fn": "Lab Cast", "ca": "4101"}}])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert announcer.stdout.readline().strip() == b"ready"

        host = Host(host_binary(), prefix_cmd=lab.cmd("host", []))
        try:
            reply = host.request({"type": "devices", "id": 1}, timeout=30)
        finally:
            host.kill()
        assert reply["ok"] is True, reply
        found = {(r["kind"], r["name"], r["ip"]) for r in reply["devices"]}
        assert found == {("Cast", "Lab Cast", lab.ip("cast")),
                         ("DLNA", "Lab Renderer", lab.ip("tv"))}, reply
