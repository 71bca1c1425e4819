"""Discovery on a computer whose route to the multicast groups does not lead
to the TVs (a VPN taking all traffic, a container bridge, two network cards).

"host" has two interfaces: eth0 on the TVs' network and eth1 on a network
where nothing answers, which carries its default and multicast routes. A real
renderer (gmediarender) and a Cast receiver announced by python3-zeroconf are
on the TVs' network; "devices" through the real host must list both. A host
on the LAN through two interfaces lists each device once.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

import labnet
from conftest import host_binary
from hostchannel import Host

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCER = os.path.join(HERE, "cast_announcer.py")
RENDERER = os.path.join(HERE, "upnp_v2_renderer.py")
RENDERER_PORT = 49494
V2_PORT = 49152


def start_tvs(lab, d):
    lab.popen("tv", ["gmediarender", "-f", "Lab Renderer", "-I", "eth0",
                     "-p", str(RENDERER_PORT), "-u", "lumeway-lab-renderer",
                     "--gstout-videopipe", "fakesink", "--gstout-audiosink", "fakesink",
                     "--logfile", d + "/gmediarender.log"])
    # Asked from "cast": the host's own multicast route may lead elsewhere.
    labnet.wait_for_renderer(lab, "cast", "tv", RENDERER_PORT)
    announce_cast(lab)


def announce_cast(lab):
    announcer = lab.popen("cast", ["/usr/bin/python3", ANNOUNCER, lab.ip("cast"), json.dumps([{
        "instance": "Chromecast-lab", "port": 8009, "server": "lab.local.",
        "txt": {"id": "1", "md": "Chromecast", "fn": "Lab Cast", "ca": "4101"}}])],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert announcer.stdout.readline().strip() == b"ready"


def list_devices(lab):
    host = Host(host_binary(), prefix_cmd=lab.cmd("host", []))
    try:
        reply = host.request({"type": "devices", "id": 1}, timeout=30)
    finally:
        host.kill()
    assert reply["ok"] is True, reply
    return reply["devices"]


def need_renderer():
    if shutil.which("gmediarender") is None:
        pytest.skip("lab needs gmediarender (scripts/setup-deps.sh installs it)")


def test_devices_found_off_the_multicast_route(tmp_path):
    need_renderer()
    with labnet.Lab(["host", "tv", "cast"]) as lab:
        lab.add_empty_lan("host")
        routes = lab.run("host", ["ip", "route", "get", "239.255.255.250"]).stdout
        assert "dev eth1" in routes, routes
        start_tvs(lab, str(tmp_path))
        found = {(r["kind"], r["name"], r["ip"]) for r in list_devices(lab)}
        assert found == {("Cast", "Lab Cast", lab.ip("cast")),
                         ("DLNA", "Lab Renderer", lab.ip("tv"))}, found


def test_devices_answering_on_two_interfaces_are_listed_once(tmp_path):
    # A computer on the LAN twice (Wi-Fi and cable): every device answers
    # both searches. The version-2 lab renderer logs where its answers went.
    with labnet.Lab(["host", "tv", "cast"]) as lab:
        second = lab.add_lan_interface("host")
        events_path = str(tmp_path / "renderer.jsonl")
        lab.popen("tv", [sys.executable, RENDERER, lab.ip("tv"), str(V2_PORT)],
                  stdout=open(events_path, "w"), stderr=subprocess.STDOUT)
        labnet.wait_for_port(lab, "tv", V2_PORT)
        announce_cast(lab)
        devices = list_devices(lab)
        assert sorted((r["kind"], r["name"]) for r in devices) == [
            ("Cast", "Lab Cast"), ("DLNA", "Lab TV 2")], devices
        with open(events_path) as f:
            answered = {json.loads(line)["to"].split(":")[0] for line in f
                        if '"ssdp_answer"' in line}
        assert answered == {lab.ip("host"), second}, answered
