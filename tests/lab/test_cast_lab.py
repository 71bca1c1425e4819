"""End to end: CastDevice drives a Cast receiver built on the npm castv2 package
in another network namespace.

The receiver (cast_receiver.js) runs in "tv" with a self-signed certificate
made here; tests/tools/cast_drive runs CastDevice in "host" through launch,
load, pause, play and stop, and both sides' records are compared.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import labnet
from conftest import ROOT

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
RECEIVER = os.path.join(LAB_DIR, "cast_receiver.js")


def cast_drive_binary():
    return os.environ.get("LUMEWAY_CAST_DRIVE",
                          os.path.join(ROOT, "build", "tests", "tools", "cast_drive"))


def need(path, what):
    if not os.path.exists(path):
        pytest.skip("%s missing: %s" % (what, path))


@pytest.fixture
def receiver_lab():
    node = shutil.which("node")
    if not node:
        pytest.skip("node is not installed")
    need(os.path.join(LAB_DIR, "node_modules", "castv2"), "npm castv2 (scripts/setup-deps.sh)")
    need(cast_drive_binary(), "cast_drive (ninja -C build cast_drive)")
    tmp = tempfile.mkdtemp(prefix="lumeway-cast-lab-")
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=Lab Chromecast", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    events_path = os.path.join(tmp, "events.jsonl")
    with labnet.Lab(["host", "tv"]) as lab:
        events = open(events_path, "w")
        lab.popen("tv", [node, RECEIVER, "--key", key, "--cert", cert, "--port", "8009"],
                  stdout=events, stderr=subprocess.STDOUT)
        labnet.wait_for_port(lab, "tv", 8009, timeout=20)
        try:
            yield lab, events_path
        finally:
            events.close()
            shutil.rmtree(tmp, ignore_errors=True)


def read_events(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                out.append(json.loads(line))
    return out


def wait_event(path, pred, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(pred(e) for e in read_events(path)):
            return True
        time.sleep(0.05)
    return False


def drive(lab, steps, timeout=120):
    location = "cast://%s:8009" % lab.ip("tv")
    proc = lab.run("host", [cast_drive_binary(), location] + steps, timeout=timeout)
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def test_launch_load_pause_play_stop(receiver_lab):
    lab, events_path = receiver_lab
    url = "http://10.77.0.1:8123/p/abc.mp4?x=1&y=%C3%A9"
    results = drive(lab, ["state", "play", url, "Caf\u00e9 video", "state", "pause", "state",
                          "resume", "state", "sleep", "1.2", "stop", "state", "pause"])
    by_step = [(r["step"], r["ok"], r.get("result", r.get("error"))) for r in results]
    assert by_step == [
        ("state", True, "NO_MEDIA_PRESENT"),
        ("play", True, None),
        ("state", True, "PLAYING"),
        ("pause", True, None),
        ("state", True, "PAUSED_PLAYBACK"),
        ("resume", True, None),
        ("state", True, "PLAYING"),
        ("sleep", True, None),
        ("stop", True, None),
        ("state", True, "STOPPED"),
        ("pause", False, "nothing is playing on this device"),
    ], results
    assert results[-1]["code"] == "nothing_playing"

    events = read_events(events_path)
    assert not [e for e in events if e.get("event") == "error"], events
    connects = [e for e in events if e.get("event") == "connect"]
    # One channel for all steps: one CONNECT to the platform, one to the app.
    assert [(c["src"], c["dst"]) for c in connects] == [("sender-0", "receiver-0"),
                                                        ("sender-0", "web-7")]
    launches = [e for e in events if e.get("event") == "launch"]
    assert [(e["appId"], e["requestId"]) for e in launches] == [("CC1AD845", 3)]
    loads = [e for e in events if e.get("event") == "load"]
    assert loads == [{"event": "load", "requestId": 4, "autoplay": True, "contentId": url,
                      "contentType": "video/mp4", "streamType": "BUFFERED",
                      "title": "Caf\u00e9 video"}]
    commands = [(e["type"], e["mediaSessionId"]) for e in events if e.get("event") == "command"]
    assert commands == [("PAUSE", 1), ("PLAY", 1), ("STOP", 1)]
    # The channel ends when the program does.
    assert wait_event(events_path, lambda e: e.get("event") == "disconnect"), events


def test_refused_load_and_answered_pings(receiver_lab):
    lab, events_path = receiver_lab
    results = drive(lab, ["play", "http://10.77.0.1/refuse.mp4", "X video", "sleep", "1.5",
                          "state"])
    assert results[0]["ok"] is False
    assert results[0]["error"] == "Cast device refused the video (LOAD_FAILED)"
    assert results[0]["code"] == "playback_failed"
    # The application stays running; nothing was loaded.
    assert results[2] == {"step": "state", "result": "STOPPED", "ok": True}
    assert wait_event(events_path, lambda e: e.get("event") == "disconnect")
    events = read_events(events_path)
    assert not [e for e in events if e.get("event") == "error"], events
    # The receiver's heartbeat PINGs came from "Tr@n$p0rt-0"; each got a PONG
    # back, which the receiver logged as a PONG addressed to that id.
    pongs = [e for e in events if e.get("event") == "pong" and e["dst"] == "Tr@n$p0rt-0"]
    assert len(pongs) >= 2, events


GARBAGE_CLIENT = r"""
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with socket.create_connection((sys.argv[1], 8009), timeout=10) as raw:
    with ctx.wrap_socket(raw) as s:
        s.sendall(b"\x00\x00\x00\x03\xff\xff\xff")  # not a protobuf message
        try:
            s.recv(1)
        except OSError:
            pass
"""


def test_receiver_survives_a_frame_castv2_cannot_parse(receiver_lab):
    lab, events_path = receiver_lab
    lab.run("host", ["/usr/bin/python3", "-c", GARBAGE_CLIENT, lab.ip("tv")], timeout=30)
    assert wait_event(events_path, lambda e: e.get("where") == "packet")
    results = drive(lab, ["state"])
    assert results == [{"step": "state", "result": "NO_MEDIA_PRESENT", "ok": True}]


def test_only_statuses_of_each_load_count(receiver_lab):
    # The receiver broadcasts its media status every second and ends a
    # replaced session with IDLE/INTERRUPTED, as real ones do.
    lab, events_path = receiver_lab
    one = "http://10.77.0.1:8123/one.mp4"
    two = "http://10.77.0.1:8123/two.mp4"
    results = drive(lab, ["play", one, "One", "sleep", "2.5",
                          "play", "http://10.77.0.1/refuse.mp4", "Refused",
                          "play", two, "Two", "state", "sleep", "2.5", "pause", "state"])
    by_step = [(r["step"], r["ok"], r.get("result", r.get("error"))) for r in results]
    assert by_step == [
        ("play", True, None),
        ("sleep", True, None),
        # Statuses saying PLAYING for the first video were queued meanwhile.
        ("play", False, "Cast device refused the video (LOAD_FAILED)"),
        # The first video's session ends INTERRUPTED when this one loads.
        ("play", True, None),
        ("state", True, "PLAYING"),
        ("sleep", True, None),
        ("pause", True, None),
        ("state", True, "PAUSED_PLAYBACK"),
    ], results
    events = read_events(events_path)
    assert not [e for e in events if e.get("event") == "error"], events
    assert [e["mediaSessionId"] for e in events if e.get("event") == "interrupted"] == [1]
    commands = [(e["type"], e["mediaSessionId"]) for e in events if e.get("event") == "command"]
    assert commands == [("PAUSE", 2)]
