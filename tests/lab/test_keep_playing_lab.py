"""Proxied playback outlives the browser's kill of the host.

Chromium, headless inside the lab's host namespace, runs the test extension;
the extension casts an X post to a real DLNA renderer (gmediarender), which
plays it through the host's LAN proxy. Chromium closes the channel after the
one-shot reply (or when the port is disconnected) and kills the host it
started 2 s later. The renderer must go on receiving the video, and the
proxy process (started detached by the host) must end by itself after the
proxy's idle time.

The proxy runs with a shorter idle time (IDLE_SECONDS, through
LUMEWAY_TEST_TIMES), still longer than the 32 s the renderer is watched for:
a renderer that holds the whole clip has no request open, and the proxy must
outlive that window. test_e2e_lab.py checks the idle end at the real 90 s.
"""

import json
import os
import re
import subprocess
import time

import pytest

import labnet
from conftest import ROOT, host_binary
from faultkit import helper_times_env
from test_e2e_lab import E2ELab, POST_VIDEO, post_url

BROWSER_DIR = os.path.join(ROOT, "tests", "browser")
SCRIPT = os.path.join(BROWSER_DIR, "keep_playing.mjs")
IDLE_SECONDS = 40
IDLE_CHECK_SECONDS = 0.5


def _proxy_bytes_to(lab, peer_ip):
    """Bytes the host has sent on its connections to `peer_ip` (ss -ti)."""
    out = lab.run("host", ["ss", "-tinH", "state", "established", "dst", peer_ip],
                  check=False).stdout
    return sum(int(n) for n in re.findall(r"bytes_acked:(\d+)", out))


def _host_pids(lab, role=None):
    """The lumeway-host processes living in the lab's host namespace; with
    `role` ("--lan-proxy"), only those started with that argument."""
    out = subprocess.run(["ip", "netns", "pids", lab.ns("host")], capture_output=True,
                         text=True).stdout
    pids = []
    for pid in out.split():
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")]
        except OSError:
            continue
        if os.path.basename(argv[0]) == "lumeway-host" and (role is None or role in argv[1:]):
            pids.append(int(pid))
    return pids


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        pytest.skip("playwright-core missing (scripts/browser-test.sh installs it)")
    # A clip large enough that the renderer streams it as it plays, rather
    # than holding all of it in its buffers after a few seconds.
    clip = {"seconds": 100, "size": "640x480", "rate": 25, "quality": 3}
    with E2ELab(str(tmp_path_factory.mktemp("keep")), clip=clip) as e2e:
        yield e2e


def _dlna_location(e2e):
    return "http://%s:49494/description.xml" % e2e.lab.ip("dlna")


@pytest.mark.slow(80)
@pytest.mark.parametrize("mode", ["oneshot", "port"])
def test_renderer_keeps_receiving_after_the_channel_closes(lab, mode, tmp_path):
    # The description address as the renderer announces it.
    probe = lab.host()
    try:
        devices = probe.request({"type": "devices", "id": 1}, timeout=30)["devices"]
    finally:
        probe.kill()
    location = next(d["location"] for d in devices if d["kind"] == "DLNA")
    data_dir = str(tmp_path / "data")
    env = dict(os.environ, LUMEWAY_HOST=host_binary(), LUMEWAY_DATA_DIR=data_dir,
               LUMEWAY_UPDATE_URL="", LUMEWAY_SERVER="http://127.0.0.1:9",
               SSL_CERT_FILE=lab.origin.ca, CAST_LOCATION=location,
               CAST_PAGE=post_url(POST_VIDEO), CAST_MODE=mode, HOLD_SECONDS="36",
               **helper_times_env(idle=IDLE_SECONDS, idle_check=IDLE_CHECK_SECONDS))
    browser = subprocess.Popen(lab.lab.cmd("host", ["node", SCRIPT]), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = browser.stdout.readline()
        assert line, browser.stderr.read()
        result = json.loads(line)
        assert result["reply"] == {"ok": True, "tv": "Lab Renderer", "id": "keep"}, result
        closed_at = result["closed_at"]
        dlna_ip = lab.lab.ip("dlna")

        # Past Chromium's kill (2 s after the close), then for 30 s more: the
        # renderer's connection to the proxy stays up and goes on carrying the
        # video. GStreamer sometimes reads far ahead of playback; once it holds
        # the whole file there is nothing left to carry, and the connection
        # staying up is what is left to check.
        time.sleep(max(0, closed_at + 4 - time.time()))
        first = _proxy_bytes_to(lab.lab, dlna_ip)
        time.sleep(max(0, closed_at + 32 - time.time()))
        later = _proxy_bytes_to(lab.lab, dlna_ip)
        whole = os.path.getsize(lab.clip_path)
        assert first > 0 and (later > first or later == first >= whole), (first, later, whole)
        assert _host_pids(lab.lab, "--lan-proxy"), "the proxy process is gone"
        assert _host_pids(lab.lab) == _host_pids(lab.lab, "--lan-proxy"), \
            "a host the browser started is still running"
        browser.wait(timeout=60)
    finally:
        if browser.poll() is None:
            browser.kill()
            browser.wait()

    # Stop the renderer; the proxy process ends IDLE_SECONDS after the last
    # proxied request (which may have been up to half a minute before the
    # stop, for a renderer that held the whole clip).
    other = lab.host()
    try:
        other.request({"type": "control", "location": location, "action": "stop", "id": 2})
    finally:
        other.kill()
    stopped = time.time()
    deadline = stopped + IDLE_SECONDS + 50
    while _host_pids(lab.lab) and time.time() < deadline:
        time.sleep(0.2)
    assert not _host_pids(lab.lab), "the proxy process did not end"
    waited = time.time() - stopped
    assert IDLE_SECONDS - 35 <= waited <= IDLE_SECONDS + IDLE_CHECK_SECONDS + 40, waited
