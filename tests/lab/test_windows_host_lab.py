"""lumeway-host.exe under Wine in the lab, against the same peers as the
Linux host: nginx as X and the video host, gmediarender, a castv2 receiver
announced by python3-zeroconf.

The host runs as the browser starts it on Windows, with pipes for its
standard streams, in the lab's host namespace; the wineserver that makes its
sockets is started inside that namespace too. Its data folder is handed over
as a Windows path (Wine's drive Z: is /), and its trust in the lab's CA
comes from the Windows root store, which Wine fills from the namespace's CA
bundle.

Run by scripts/windows-tests.sh, which builds the programs, makes the Wine
prefix and sets LUMEWAY_WINDOWS_BUILD (and WINEPREFIX); skipped elsewhere.
"""

import json
import os
import tempfile
import time

import pytest

import labnet
from conftest import host_binary
from hostchannel import Host
from test_e2e_lab import E2ELab, POST_VIDEO, _need_tools, post_url
from test_keep_playing_lab import _proxy_bytes_to

WIN = os.environ.get("LUMEWAY_WINDOWS_BUILD")
# One Wine prefix, and so one wineserver, for both Windows modules: in a
# parallel run (pytest -n) they take turns on one worker.
pytestmark = [pytest.mark.skipif(not WIN, reason="run by scripts/windows-tests.sh"),
              pytest.mark.xdist_group("wine")]

WINE_ENV = {"WINEDEBUG": "-all"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineLab(E2ELab):
    def _start(self, lab):
        self.exe = os.path.join(WIN, "lumeway-host.exe")
        assert os.path.exists(self.exe), "build it first: scripts/build-windows.sh"
        super()._start(lab)
        lab.trust_ca("host", self.origin.ca)
        # A wineserver started elsewhere would make the host's sockets in
        # the wrong namespace.
        self.end_wine()

    def end_wine(self):
        self.lab.run("host", ["wineserver", "-k"], check=False, timeout=30,
                     env=dict(os.environ, **WINE_ENV))

    def __exit__(self, *exc):
        try:
            self.end_wine()
        finally:
            super().__exit__(*exc)

    def host(self, **env):
        data_dir = tempfile.mkdtemp(prefix="lumeway-wine-", dir=self.tmp)
        # Trust through the root store, not SSL_CERT_FILE (empty is unset):
        # Wine cannot stop a request whose certificate a program refuses.
        full = dict(WINE_ENV, LUMEWAY_DATA_DIR=windows_path(data_dir), SSL_CERT_FILE="")
        full.update(env)
        return Host(self.exe, prefix_cmd=self.lab.cmd("host", ["wine"]), env=full,
                    data_dir=data_dir)


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    _need_tools()
    # Large enough that the renderer still streams it well after the host is
    # gone, rather than holding all of it in its buffers.
    clip = {"seconds": 100, "size": "640x480", "rate": 25, "quality": 3}
    with WineLab(str(tmp_path_factory.mktemp("wine")), clip=clip) as lab:
        yield lab


def _linux_replies(lab, requests):
    """What the Linux host answers to `requests` on the same network."""
    host = Host(host_binary(), prefix_cmd=lab.lab.cmd("host", []))
    try:
        return [host.request(r) for r in requests]
    finally:
        host.kill()


def test_frames_in_and_out_and_the_plain_requests_answer_as_on_linux(wine):
    host = wine.host()
    try:
        # 50 requests written at once on one channel, names outside ASCII.
        ids = ["wine-%d-\u00e9\u2713\U0001F4FA" % i for i in range(50)]
        for request_id in ids:
            host.send({"type": "ping", "id": request_id})
        replies = [host.recv(timeout=60) for _ in ids]
        assert sorted(r["id"] for r in replies) == sorted(ids)
        (linux_ping,) = _linux_replies(wine, [{"type": "ping", "id": 0}])
        for reply in replies:
            assert dict(reply, id=0) == linux_ping

        plain = [{"type": "settings", "id": "s1"},
                 {"type": "settings", "reports": False, "id": "s2"},
                 {"type": "settings", "id": "s3"},
                 {"type": "update", "id": "u"},
                 {"type": "nonsense", "id": "n"},
                 {"id": "no type"}]
        assert [host.request(r, timeout=60) for r in plain] == _linux_replies(wine, plain)
        # The choice was stored in the data folder given as a Windows path.
        with open(os.path.join(host.data_dir, "state.json"), "rb") as f:
            assert json.loads(f.read())["consent"]["reports"] is False

        diagnostics = host.request({"type": "diagnostics", "id": "g"}, timeout=60)
        assert diagnostics["ok"] is True and "Windows" in diagnostics["text"], diagnostics
    finally:
        host.kill()
    # Standard error is text mode on Windows: one CR LF per line, never CR CR LF.
    assert "\r\r\n" not in open(host.stderr_path, "rb").read().decode("utf-8", "replace")


def test_devices_finds_the_renderer_and_the_receiver(wine):
    host = wine.host()
    try:
        devices = host.request({"type": "devices", "id": 1}, timeout=60)["devices"]
        casts = [d for d in devices if d["kind"] == "Cast"]
        dlnas = [d for d in devices if d["kind"] == "DLNA"]
        assert {"location": wine.cast_location("cast"), "name": "Lab Cast",
                "ip": wine.lab.ip("cast"), "model": "Chromecast Ultra", "video": True,
                "kind": "Cast"} in casts, devices
        assert [(d["name"], d["ip"], d["video"]) for d in dlnas] == \
            [("Lab Renderer", wine.lab.ip("dlna"), True)], devices
    finally:
        host.kill()


def test_cast_to_the_receiver_with_status_and_control(wine):
    host = wine.host()
    try:
        location = wine.cast_location("cast")
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": location,
                              "id": "c"}, timeout=120)
        assert reply == {"ok": True, "tv": wine.lab.ip("cast"), "id": "c"}, reply
        loads = [e for e in wine.receiver_events("cast") if e.get("event") == "load"]
        assert loads[-1]["contentId"] == "https://video.twimg.com/v/1280x720/clip.mp4"
        assert host.request({"type": "control", "location": location, "action": "pause",
                             "id": "p"}, timeout=60)["ok"] is True
        status = host.request({"type": "status", "location": location, "id": "s"}, timeout=60)
        assert status["ok"] and status["state"] == "PAUSED_PLAYBACK", status
        assert host.request({"type": "control", "location": location, "action": "stop",
                             "id": "x"}, timeout=60)["ok"] is True
    finally:
        host.kill()


def test_cast_to_the_renderer_through_the_proxy_which_outlives_the_host(wine):
    host = wine.host()
    dlna_ip = wine.lab.ip("dlna")
    location = None
    try:
        devices = host.request({"type": "devices", "id": 1}, timeout=60)["devices"]
        location = next(d["location"] for d in devices if d["kind"] == "DLNA")
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": location,
                              "id": "d"}, timeout=120)
        assert reply == {"ok": True, "tv": "Lab Renderer", "id": "d"}, reply
        status = host.request({"type": "status", "location": location, "id": "s"}, timeout=60)
        assert status["state"] == "PLAYING", status
    finally:
        # As the browser does: the channel closes, the process is ended.
        host.kill()
    # The renderer goes on receiving from the proxy process the host started.
    deadline = time.time() + 20
    first = 0
    while time.time() < deadline and not first:
        first = _proxy_bytes_to(wine.lab, dlna_ip)
        time.sleep(0.5)
    time.sleep(10)
    later = _proxy_bytes_to(wine.lab, dlna_ip)
    assert later > first > 0, (first, later)
    other = wine.host()
    try:
        assert other.request({"type": "control", "location": location, "action": "stop",
                              "id": "x"}, timeout=60)["ok"] is True
    finally:
        other.kill()
