"""The proxy process, through the real binary in the namespace lab.

The host the browser starts serves its channel alone and ends as soon as
the channel closes; a proxied cast starts one proxy process per data folder
(per user), which the next hosts reuse, which a later cast replaces when it
was killed, and which serves the renderer after the host has gone.
"""

import os
import re
import subprocess
import tempfile
import time

import pytest

import labnet
from conftest import host_binary
from faultkit import end_proxy, proxy_pid
from hostchannel import Host
from test_e2e_lab import E2ELab, POST_VIDEO, _dlna_location, _need_tools, post_url


@pytest.fixture(scope="module")
def e2e(tmp_path_factory):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    _need_tools()
    # Large enough that the renderer streams it as it plays rather than
    # holding all of it after a few seconds (as in the keep-playing test).
    clip = {"seconds": 100, "size": "640x480", "rate": 25, "quality": 3}
    with E2ELab(str(tmp_path_factory.mktemp("proxyproc")), clip=clip) as lab:
        yield lab


@pytest.fixture()
def data_dir(e2e):
    d = tempfile.mkdtemp(prefix="lumeway-proxyproc-", dir=e2e.tmp)
    yield d
    end_proxy(d)


def host_in(e2e, data_dir):
    return Host(host_binary(), prefix_cmd=e2e.lab.cmd("host", []),
                env={"SSL_CERT_FILE": e2e.origin.ca}, data_dir=data_dir)


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return f.read().split()


def listening_ports(e2e, pid):
    out = e2e.lab.run("host", ["ss", "-tlnpH"], check=False).stdout
    return sorted({int(m.group(1)) for line in out.splitlines() if "pid=%d," % pid in line
                   for m in [re.search(r":(\d+)\s", line)] if m})


def bytes_to(e2e, peer_ip):
    out = e2e.lab.run("host", ["ss", "-tinH", "state", "established", "dst", peer_ip],
                      check=False).stdout
    return sum(int(n) for n in re.findall(r"bytes_acked:(\d+)", out))


def one_shot_cast(e2e, data_dir, location, tag):
    """A cast as sendNativeMessage makes it; returns the seconds from the
    close of the channel to the host's exit."""
    host = host_in(e2e, data_dir)
    try:
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": location,
                              "id": tag}, timeout=60)
        assert reply == {"ok": True, "tv": "Lab Renderer", "id": tag}, (reply, host.stderr())
        closed = time.time()
        host.close()
        assert host.wait(timeout=5) == 0
        return time.time() - closed
    finally:
        host.kill()


def test_a_ping_is_served_without_a_second_process(e2e, data_dir):
    host = host_in(e2e, data_dir)
    try:
        assert host.request({"type": "ping", "id": 1})["ok"]
        assert children(host.proc.pid) == []
        assert not os.path.exists(os.path.join(data_dir, "proxy.lock"))
    finally:
        host.kill()


def test_hosts_share_the_proxy_process_which_outlives_them_and_is_replaced_when_killed(
        e2e, data_dir):
    finder = host_in(e2e, data_dir)
    try:
        location = _dlna_location(e2e, finder)
    finally:
        finder.kill()
    dlna_ip = e2e.lab.ip("dlna")

    # The host ends within a second of its channel closing; the renderer
    # goes on fetching from the proxy process.
    assert one_shot_cast(e2e, data_dir, location, "first") < 1.0
    first = proxy_pid(data_dir)
    ports = listening_ports(e2e, first)
    assert len(ports) == 1, ports
    deadline = time.time() + 20
    while bytes_to(e2e, dlna_ip) == 0 and time.time() < deadline:
        time.sleep(0.2)
    before = bytes_to(e2e, dlna_ip)
    time.sleep(8)
    assert bytes_to(e2e, dlna_ip) > before > 0, "the renderer stopped receiving"

    # A second host's cast is served by the same process on the same port.
    assert one_shot_cast(e2e, data_dir, location, "second") < 1.0
    assert proxy_pid(data_dir) == first
    assert listening_ports(e2e, first) == ports

    # A killed proxy process is replaced at the next cast.
    os.kill(first, 9)
    assert one_shot_cast(e2e, data_dir, location, "third") < 1.0
    replaced = proxy_pid(data_dir)
    assert replaced != first
    assert len(listening_ports(e2e, replaced)) == 1

    stopper = host_in(e2e, data_dir)
    try:
        stopper.request({"type": "control", "location": location, "action": "stop", "id": "x"})
    finally:
        stopper.kill()
