"""Discovery of the Windows build, run under Wine in the lab: the Cast search
against python3-zeroconf and the SSDP search against gmediarender.

Run by scripts/windows-tests.sh, which builds the probes, makes the Wine
prefix and sets LUMEWAY_WINDOWS_BUILD (and WINEPREFIX); skipped elsewhere.
"""

import os
import shutil

import pytest

import labnet
from test_dlna_lab import RENDERER_PORT
from test_mdns_lab import RECEIVERS, announce, expected_records, found

WIN = os.environ.get("LUMEWAY_WINDOWS_BUILD")
# One Wine prefix, and so one wineserver, for both Windows modules: in a
# parallel run (pytest -n) they take turns on one worker.
pytestmark = [pytest.mark.skipif(not WIN, reason="run by scripts/windows-tests.sh"),
              pytest.mark.xdist_group("wine")]


def run_under_wine(lab, host, exe, *args):
    """Runs a Windows probe in `host`. Winsock's sockets are made by the
    wineserver, so one is started inside the namespace for each run and
    ended after it."""
    path = os.path.join(WIN, exe)
    assert os.path.exists(path), "build it first: scripts/build-windows.sh (%s)" % path
    env = dict(os.environ, WINEDEBUG="-all")
    try:
        return lab.run(host, ["wine", path] + list(args), timeout=90, env=env)
    finally:
        lab.run(host, ["wineserver", "-k"], check=False, timeout=30, env=env)


def test_cast_receivers_found_under_wine():
    with labnet.Lab(["host", "tv"]) as lab:
        announce(lab, "tv", RECEIVERS)
        out = run_under_wine(lab, "host", "mdns_probe.exe", "3")
        assert found(out.stdout) == expected_records(lab.ip("tv"))


def test_gmediarender_found_under_wine(tmp_path):
    if shutil.which("gmediarender") is None:
        pytest.fail("gmediarender missing (scripts/setup-deps.sh installs it)")
    with labnet.Lab(["host", "tv"]) as lab:
        lab.popen("tv", ["gmediarender", "-f", "Lab Renderer", "-I", "eth0",
                         "-p", str(RENDERER_PORT), "-u", "lumeway-wine-renderer",
                         "--gstout-videopipe", "fakesink", "--gstout-audiosink", "fakesink",
                         "--logfile", str(tmp_path / "gmediarender.log")])
        labnet.wait_for_port(lab, "tv", RENDERER_PORT, timeout=30)
        tv_ip = lab.ip("tv")
        locations = []
        # gmediarender answers the first search late now and then; the
        # Linux lab test allows three searches too.
        for _ in range(3):
            out = run_under_wine(lab, "host", "ssdp_probe.exe", "3")
            locations = [line.strip() for line in out.stdout.splitlines() if line.strip()]
            if locations:
                break
        assert ["//%s:%d/" % (tv_ip, RENDERER_PORT) in loc for loc in locations] == [True], locations
