"""The Cast search against a real mDNS responder (python3-zeroconf) in a lab.

Run as root: /usr/bin/python3 -m pytest tests/lab/test_mdns_lab.py
Needs build/tests/tools/mdns_probe (or LUMEWAY_MDNS_PROBE).
"""

import json
import os
import subprocess

import pytest

import labnet
from conftest import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))
ANNOUNCER = os.path.join(HERE, "cast_announcer.py")

RECEIVERS = [
    {"instance": "Chromecast-Ultra-4f1c2a", "port": 8009, "server": "4f1c2a.local.",
     "txt": {"id": "4f1c2a9e", "md": "Chromecast Ultra", "fn": "Living Room TV",
             "ca": "201221", "st": "0", "rs": ""}},
    # Audio only (even "ca"), a name outside ASCII.
    {"instance": "Google-Nest-Mini-77aa", "port": 8009, "server": "77aa.local.",
     "txt": {"id": "77aa", "md": "Google Nest Mini", "fn": "K\u00fcche", "ca": "199172"}},
    # No "fn" and no "ca": named after its instance, video unknown.
    {"instance": "Office-Display-19b0", "port": 8010, "server": "19b0.local.",
     "txt": {"id": "19b0", "md": "Google Nest Hub"}},
]


def probe_binary():
    path = os.environ.get("LUMEWAY_MDNS_PROBE",
                          os.path.join(ROOT, "build", "tests", "tools", "mdns_probe"))
    if not os.path.exists(path):
        pytest.fail("build the probe first: ninja -C build mdns_probe (%s)" % path)
    return path


def announce(lab, host, receivers):
    proc = lab.popen(host, ["/usr/bin/python3", ANNOUNCER, lab.ip(host), json.dumps(receivers)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = proc.stdout.readline()  # zeroconf probes its names before this
    assert line.strip() == b"ready", "announcer did not start"
    return proc


def expected_records(ip):
    return sorted([
        {"location": "cast://%s:8009" % ip, "name": "Living Room TV", "ip": ip,
         "model": "Chromecast Ultra", "video": True},
        {"location": "cast://%s:8009" % ip, "name": "K\u00fcche", "ip": ip,
         "model": "Google Nest Mini", "video": False},
        {"location": "cast://%s:8010" % ip, "name": "Office-Display-19b0", "ip": ip,
         "model": "Google Nest Hub", "video": None},
    ], key=lambda r: r["name"])


def found(output):
    return sorted(json.loads(output), key=lambda r: r["name"])


def test_lists_cast_receivers_announced_by_zeroconf():
    probe = probe_binary()
    with labnet.Lab(["host", "tv"]) as lab:
        announce(lab, "tv", RECEIVERS)
        out = lab.run("host", [probe, "2.5"], timeout=30)
        assert found(out.stdout) == expected_records(lab.ip("tv"))


def test_a_search_right_after_another_is_answered_at_its_repeat():
    # zeroconf ignores a query identical to the one it last accepted less
    # than a second before, so the second search's first query goes
    # unanswered; its repeat a second later is answered.
    probe = probe_binary()
    with labnet.Lab(["host", "tv"]) as lab:
        announce(lab, "tv", RECEIVERS)
        for _ in range(2):
            out = lab.run("host", [probe, "2.5"], timeout=30)
            assert found(out.stdout) == expected_records(lab.ip("tv"))


def test_no_receiver_gives_an_empty_list():
    probe = probe_binary()
    with labnet.Lab(["host", "tv"]) as lab:
        out = lab.run("host", [probe, "1.5"], timeout=30)
        assert json.loads(out.stdout) == []
