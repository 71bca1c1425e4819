"""The data folder under faults, through the real host binary.

A read-only or full data folder (a small tmpfs of the test's own, as root):
requests that must save get error replies, the others are served, standard
error still gets every log line and "state.json" stays byte for byte as it
was. A corrupt "state.json" of many kinds is replaced by a fresh document.
Many "settings" requests from two processes at once lose no member and leave
a whole file.
"""

import json
import os
import re
import subprocess
import tempfile
import threading
import time

import pytest

from faultkit import RawHttpServer, ServingHost, figures, http_answer, settle_memory

STATE = ('{"install_id": "11111111-2222-4333-8444-555555555555", "created": 1700000000, '
         '"consent": {"reports": false, "at": 1700000000, "policy": "1"}, '
         '"keep": {"written by": "another version"}}')
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")


@pytest.fixture()
def tmpfs():
    """A small tmpfs mounted on a fresh folder; unmounted afterwards."""
    where = tempfile.mkdtemp(prefix="lumeway-tmpfs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "lumeway-fault", where],
                   check=True, capture_output=True)
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], check=False, capture_output=True)
        os.rmdir(where)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def error_lines(host):
    return [l for l in host.stderr().splitlines() if " error: " in l]


def check_unwritable_folder(folder, why):
    """Saves fail with an error reply; reading, the log on stderr, the old file stay."""
    before = read(os.path.join(folder, "state.json"))
    with ServingHost(data_dir=folder) as host:
        asks = [
            {"type": "settings", "reports": True, "id": "on"},
            {"type": "settings", "id": "read"},
            {"type": "settings", "reports": None, "id": "off"},
            {"type": "ping", "id": "ping"},
            {"type": "diagnostics", "id": "diag"},
            {"type": "settings", "reports": True, "id": "on2"},
        ]
        for ask in asks:
            host.send(ask)
        replies = host.replies(len(asks), timeout=30)
        for rid in ("on", "off", "on2"):
            reply = replies[rid]
            assert reply["ok"] is False and reply["code"] is None, reply
            assert "state.tmp" in reply["error"] and why in reply["error"], reply
        assert replies["read"] == {"ok": True, "reports": False, "id": "read"}
        assert replies["ping"]["ok"] and replies["diag"]["ok"]
        # Every failure was logged on stderr although the log file cannot grow.
        assert len(error_lines(host)) == 3, host.stderr()
        assert all(LOG_LINE.match(l) for l in host.stderr().splitlines() if l), host.stderr()
        host.assert_clean()
    assert read(os.path.join(folder, "state.json")) == before
    assert not os.path.exists(os.path.join(folder, "state.tmp"))


def test_read_only_data_folder(tmpfs):
    write(os.path.join(tmpfs, "state.json"), STATE)
    subprocess.run(["mount", "-o", "remount,ro", tmpfs], check=True, capture_output=True)
    check_unwritable_folder(tmpfs, "Read-only file system")
    assert not os.path.exists(os.path.join(tmpfs, "lumeway.log"))


def test_full_data_folder_and_recovery(tmpfs):
    write(os.path.join(tmpfs, "state.json"), STATE)
    filler = os.path.join(tmpfs, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    check_unwritable_folder(tmpfs, "No space left on device")

    # Room again: the next save works and keeps what it did not change.
    os.unlink(filler)
    with ServingHost(data_dir=tmpfs) as host:
        assert host.request({"type": "settings", "reports": True, "id": 1})["reports"] is True
    state = json.loads(read(os.path.join(tmpfs, "state.json")))
    assert state["install_id"] == "11111111-2222-4333-8444-555555555555"
    assert state["keep"] == {"written by": "another version"}


# name -> (bytes, whether they hold a document the host can keep)
CORRUPT = {
    "garbage": (bytes((i * 37 + 11) % 256 for i in range(4096)), False),
    "truncated": (b'{"install_id": "abc", "consent": {"reports": tr', False),
    "array": (b"[1, 2, 3]", False),
    "null": (b"null", False),
    "deep": (b"[" * 100000, False),
    "deep_object": (b'{"a":' * 50000, False),
    "bad_utf8": (b'{"install_id": "\xff\xfe", "consent": {"reports": true}}', False),
    "nul_bytes": (b"\0" * 100, False),
    "empty": (b"", False),
    "big_blank": (b" " * (4 * 1024 * 1024) + b"{}", False),
    "consent_not_object": (b'{"install_id": "kept", "consent": 5}', True),
}
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def test_corrupt_state_files_are_replaced_by_a_fresh_document(tmp_path):
    folder = str(tmp_path)
    path = os.path.join(folder, "state.json")
    with ServingHost(data_dir=folder) as host:
        host.request({"type": "ping", "id": 0})
        idle_threads = host.idle_threads()
        ids = set()
        for name, (data, keepable) in CORRUPT.items():
            write(path, data)
            reply = host.request({"type": "settings", "id": name}, timeout=30)
            assert reply == {"ok": True, "reports": None, "id": name}, (name, reply)
            if keepable:
                assert read(path) == data  # read and completed in memory, not saved
                continue
            state = json.loads(read(path))
            assert set(state) == {"install_id", "created", "consent"}, (name, state)
            assert UUID4.fullmatch(state["install_id"]) and state["consent"] == {"reports": None}
            ids.add(state["install_id"])
        assert len(ids) == sum(1 for _, keepable in CORRUPT.values() if not keepable)

        # A folder where the file should be: the save fails, the reply says so.
        os.unlink(path)
        os.mkdir(path)
        reply = host.request({"type": "settings", "id": "dir"}, timeout=30)
        assert reply["ok"] is False and reply["code"] is None and "state.json" in reply["error"]
        assert os.path.isdir(path) and not os.path.exists(os.path.join(folder, "state.tmp"))
        assert host.request({"type": "ping", "id": "end"})["ok"]
        host.wait_threads(idle_threads)
        host.assert_clean()
        figures(corrupt_state_files=len(CORRUPT) + 1)


def test_many_settings_from_two_processes_at_once(tmp_path):
    folder = str(tmp_path)
    write(os.path.join(folder, "state.json"), STATE)
    each = 300
    values = [True, False, None, "absent"]
    hosts = [ServingHost(data_dir=folder), ServingHost(data_dir=folder)]
    try:
        for host in hosts:
            host.request({"type": "ping", "id": 0})
        idle = [(h.idle_threads(), h.rss_mb()) for h in hosts]
        for i in range(each):
            for n, host in enumerate(hosts):
                ask = {"type": "settings", "id": i}
                value = values[(i + n) % len(values)]
                if value != "absent":
                    ask["reports"] = value
                host.send(ask)
                if i % 3 == 0:
                    host.send([i])  # no reply, one log line
        for host in hosts:
            replies = host.replies(each, timeout=120)
            bad = [r for r in replies.values() if r["ok"] is not True or r["reports"] is None]
            assert not bad, bad[:3]
        state = json.loads(read(os.path.join(folder, "state.json")))
        assert state["install_id"] == "11111111-2222-4333-8444-555555555555"
        assert state["keep"] == {"written by": "another version"}
        assert state["consent"]["reports"] in (True, False)
        assert set(state["consent"]) == {"reports", "at", "policy"}
        assert not os.path.exists(os.path.join(folder, "state.tmp"))
        log = read(os.path.join(folder, "lumeway.log")).decode().splitlines()
        assert len(log) >= 2 * len(range(0, each, 3)), len(log)
        for line in log:
            assert LOG_LINE.match(line), line  # lines of both processes never mix
        for host, (threads, mb) in zip(hosts, idle):
            host.wait_threads(threads)
            settle_memory(host, mb, 32, "after %d settings" % each)
            host.assert_clean()
        figures(settings_requests=each * len(hosts))
    finally:
        for host in hosts:
            host.kill()


def test_one_shot_connections_upload_pending_reports(tmp_path):
    """Five sendNativeMessage-style connections (one ping, its reply, the
    channel closed): the events of a user who agreed reach the service, and
    no connection waits for it: the service holds its answer until every
    connection's process has ended."""
    posts = []
    done = threading.Event()
    all_ended = threading.Event()

    def service(req, conn):
        if req.method == "POST" and req.target == "/v1/reports":
            posts.append(json.loads(req.body))
            done.set()
            all_ended.wait(30)
        conn.sendall(http_answer(200, '{"ok": true}', "application/json"))

    server = RawHttpServer(service)
    folder = str(tmp_path)
    write(os.path.join(folder, "state.json"),
          STATE.replace('"reports": false', '"reports": true'))
    write(os.path.join(folder, "reports.jsonl"), '{"t": 1}\n{"t": 2}\n')
    try:
        for i in range(5):
            with ServingHost(data_dir=folder, env={"LUMEWAY_SERVER": server.url("")}) as host:
                assert host.request({"type": "ping", "id": i})["ok"]
                host.host.close()
                started = time.time()
                assert host.host.wait(timeout=5) == 0
                # Far below the host's own time limits: it waited out none
                # (how far below 1 s depends on the machine).
                assert time.time() - started < 3.0, "the exit waited for something"
        all_ended.set()
        assert done.wait(10), "no upload reached the service"
        time.sleep(1)  # a second upload would come at once; none may
        assert len(posts) == 1, posts
        assert posts[0]["events"] == [{"t": 1}, {"t": 2}]
        assert read(os.path.join(folder, "reports.jsonl")) == b""
    finally:
        server.close()
