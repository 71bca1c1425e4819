"""End to end: a renderer that announces version 2 of MediaRenderer and
AVTransport, driven by the host's renderer code.

Three namespaces on one bridge: "tv" runs upnp_v2_renderer.py (late SSDP
answers from port 1900, a redirected description with a DOCTYPE, relative
control address, attributed transport state, HEAD before SetAVTransportURI
answers, 701 for transitions it cannot make), "web" runs nginx, and "client"
runs tests/tools/dlna_probe.
"""

import json
import os
import subprocess
import sys

import labnet
from test_dlna_lab import NGINX_CONF, PROBE, WEB_PORT, Probe, _need

HERE = os.path.dirname(os.path.abspath(__file__))
RENDERER = os.path.join(HERE, "upnp_v2_renderer.py")
RENDERER_PORT = 49152
AVT2 = "urn:schemas-upnp-org:service:AVTransport:2"


def read_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def test_version_two_renderer_found_described_and_driven(tmp_path):
    _need("nginx")
    assert os.path.exists(PROBE), "build the probe first: ninja -C build dlna_probe"
    d = str(tmp_path)
    os.makedirs(d + "/www")
    with open(d + "/www/clip.mp4", "wb") as f:
        f.write(b"\0" * 4096)  # never decoded: the renderer only fetches it
    with open(d + "/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(d=d, port=WEB_PORT))
    events_path = d + "/renderer.jsonl"

    with labnet.Lab(["client", "tv", "web"]) as lab:
        lab.popen("web", ["nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                          d + "/nginx-error.log"])
        labnet.wait_for_port(lab, "web", WEB_PORT)
        events = open(events_path, "w")
        lab.popen("tv", [sys.executable, RENDERER, lab.ip("tv"), str(RENDERER_PORT)],
                  stdout=events, stderr=subprocess.STDOUT)
        labnet.wait_for_port(lab, "tv", RENDERER_PORT)
        probe = Probe(lab)
        tv_ip = lab.ip("tv")

        # Found although it answers late, from port 1900.
        location = "http://%s:%d/rd.xml" % (tv_ip, RENDERER_PORT)
        assert probe.ok("find", "3").splitlines() == [location]
        assert [e for e in read_events(events_path) if e.get("event") == "ssdp_answer"]

        # Described through the redirect; the control address counts from
        # where the description was found.
        info = json.loads(probe.ok("describe", location))
        assert info["name"] == "Lab TV 2"
        assert info["control"] == "http://%s:%d/dev/AVTransport/control" % (tv_ip, RENDERER_PORT)

        assert probe.ok("state", location) == "NO_MEDIA_PRESENT"
        # Nothing to pause: the refusal stands.
        rc, out = probe("control", location, "pause")
        assert rc == 1
        assert json.loads(out) == {"error": "Pause: UPnP error 701 Transition not available",
                                   "code": "playback_failed"}

        video = "http://%s:%d/clip.mp4" % (lab.ip("web"), WEB_PORT)
        probe.ok("play", location, video, "Two")
        assert probe.ok("state", location) == "PLAYING"
        # Asking for the state the TV is in already succeeds.
        probe.ok("control", location, "play")
        probe.ok("control", location, "pause")
        probe.ok("control", location, "pause")
        assert probe.ok("state", location) == "PAUSED_PLAYBACK"
        probe.ok("control", location, "stop")
        assert probe.ok("state", location) == "STOPPED"

        got = read_events(events_path)
        heads = [e for e in got if e.get("event") == "head"]
        assert heads == [{"event": "head", "status": 200, "type": "video/mp4",
                          "length": "4096"}], got
        assert [e for e in got if e.get("event") == "fetch"] == [{"event": "fetch",
                                                                  "status": 206}], got
        # Every call carried the declared service type.
        calls = [e for e in got if e.get("event") == "soap"]
        assert calls and all(e["service"] == AVT2 for e in calls), calls
        assert [e["action"] for e in calls if e["action"] != "GetTransportInfo"] == [
            "Pause", "SetAVTransportURI", "Play", "Play", "Pause", "Pause", "Stop"]


def test_cast_through_the_host_and_its_proxy(tmp_path):
    # The real host: "devices" finds the renderer, "cast" resolves a post and
    # hands the renderer a proxy address, which it HEADs before it answers
    # SetAVTransportURI; "control" asks for states the TV is in already.
    import origin as origin_mod
    from conftest import host_binary
    from hostchannel import Host

    _need("nginx", "openssl")
    post = "1790000000000000001"
    names = {origin_mod.SYNDICATION_HOST: "origin", origin_mod.VIDEO_HOST: "origin"}
    with labnet.Lab(["host", "origin", "tv"], hostnames=names) as lab:
        origin = origin_mod.Origin(lab, "origin", str(tmp_path / "origin"))
        os.makedirs(os.path.join(origin.root, "v", "720"), exist_ok=True)
        with open(os.path.join(origin.root, "v", "720", "clip.mp4"), "wb") as f:
            f.write(b"\0" * 100000)
        origin.add_syndication(post, json.dumps({
            "text": "A post", "mediaDetails": [{"type": "video", "video_info": {"variants": [
                {"bitrate": 832000, "content_type": "video/mp4",
                 "url": "https://video.twimg.com/v/720/clip.mp4"}]}}]}))
        origin.start()
        events_path = str(tmp_path / "renderer.jsonl")
        lab.popen("tv", [sys.executable, RENDERER, lab.ip("tv"), str(RENDERER_PORT)],
                  stdout=open(events_path, "w"), stderr=subprocess.STDOUT)
        labnet.wait_for_port(lab, "tv", RENDERER_PORT)
        location = "http://%s:%d/rd.xml" % (lab.ip("tv"), RENDERER_PORT)

        host = Host(host_binary(), prefix_cmd=lab.cmd("host", []),
                    env={"SSL_CERT_FILE": origin.ca})
        try:
            devices = host.request({"type": "devices", "id": 1}, timeout=30)
            assert [(d["location"], d["name"], d["kind"]) for d in devices["devices"]] == [
                (location, "Lab TV 2", "DLNA")], devices
            reply = host.request({"type": "cast", "url": "https://x.com/lab/status/" + post,
                                  "id": 2}, timeout=60)
            assert reply == {"ok": True, "tv": "Lab TV 2", "id": 2}, reply
            for i, action in enumerate(["play", "pause", "pause"]):
                reply = host.request({"type": "control", "location": location,
                                      "action": action, "id": 3 + i})
                assert reply["ok"] is True, reply
            status = host.request({"type": "status", "location": location, "id": 9})
            assert status["state"] == "PAUSED_PLAYBACK", status
        finally:
            host.kill()
        got = read_events(events_path)
        heads = [e for e in got if e.get("event") == "head"]
        assert heads == [{"event": "head", "status": 200, "type": "video/mp4",
                          "length": "100000"}], got
        assert [e for e in got if e.get("event") == "fetch"] == [{"event": "fetch",
                                                                  "status": 206}], got
