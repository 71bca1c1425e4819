"""Cast receivers that misbehave, met through the real host binary.

One host process asks every misbehaving receiver for its status at once (each
request on its own worker thread), then asks again after the receivers have
started to behave: each fault ends in its own error reply, none harms the
others, the device objects recover, and once the receivers are gone the host
is back to its idle threads and memory.
"""

import time

import pytest

from faultkit import FakeCastReceiver, ServingHost, figures, make_cert, settle_memory

# mode -> start of the error text (a failed write adds ": <cause>"), code
EXPECTED = {
    "close": ("lost connection to the Cast device", "device_unreachable"),
    "silent": ("Cast device did not answer in time", "device_unreachable"),
    "huge": ("lost connection to the Cast device", "device_unreachable"),
    "garbage": ("lost connection to the Cast device", "device_unreachable"),
    "no_tls": ("cannot connect to the Cast device: TLS handshake timed out", "device_unreachable"),
    "tls_eof": ("lost connection to the Cast device", "device_unreachable"),
    # Our answers to its PINGs stall: the write fails after 10 s and closes the
    # channel (or the 10 s wait for the status ends first).
    "deaf": ("", "device_unreachable"),
}


@pytest.fixture()
def cert(tmp_path):
    return make_cert(str(tmp_path))


def test_misbehaving_receivers_get_error_replies_and_the_host_recovers(cert):
    receivers = {mode: FakeCastReceiver(*cert, mode) for mode in list(EXPECTED) + ["flood"]}
    try:
        with ServingHost() as host:
            assert host.request({"type": "ping", "id": 0})["ok"]
            idle_threads, idle_mb = host.idle_threads(), host.rss_mb()

            started = time.time()
            for mode, receiver in receivers.items():
                host.send({"type": "status", "location": receiver.location, "id": mode})
            # Bounded by the longest wait of the channel: 10 s for an answer.
            replies = host.replies(len(receivers), timeout=40)
            elapsed = time.time() - started

            for mode, (text, code) in EXPECTED.items():
                reply = replies[mode]
                assert reply["ok"] is False and reply["code"] == code, (mode, reply)
                assert reply["error"].startswith(text), (mode, reply)
            # 5000 unrelated messages before the answer: the bounded queue
            # drops old ones, the answer is still found.
            assert replies["flood"] == {"ok": True, "tv": "127.0.0.1", "ip": "127.0.0.1",
                                        "state": "NO_MEDIA_PRESENT", "position": None,
                                        "duration": None, "volume": 1.0, "id": "flood"}
            # The 100 MB frame was refused at its length, not read.
            assert receivers["huge"].huge_sent < 16 * 1024 * 1024
            assert host.peak_mb() < idle_mb + 64 or host.sanitized(), host.peak_mb()

            # The same device objects work again once their receivers answer.
            for receiver in receivers.values():
                receiver.mode = "answer"
            for mode, receiver in receivers.items():
                host.send({"type": "status", "location": receiver.location, "id": "again-" + mode})
            again = host.replies(len(receivers), timeout=40)
            # The deaf device's channel may still be dying under that request
            # (it was not closed yet when the request took it): it gets an
            # error reply, never none, and a later request opens a new one
            # (on a slow sanitizer build the channel can take a moment to die).
            for _ in range(5):
                if again["again-deaf"]["ok"] is not False:
                    break
                assert again["again-deaf"]["code"] == "device_unreachable", again["again-deaf"]
                time.sleep(0.5)
                again["again-deaf"] = host.request({"type": "status", "id": "again-deaf",
                                                    "location": receivers["deaf"].location})
            for mode in receivers:
                reply = again["again-" + mode]
                assert reply["ok"] is True and reply["state"] == "NO_MEDIA_PRESENT", (mode, reply)

            # Receivers gone: every channel closes, its reader and heartbeat end.
            for receiver in receivers.values():
                receiver.close()
            host.wait_threads(idle_threads)
            settle_memory(host, idle_mb, 32, "after the Cast faults")
            assert host.request({"type": "ping", "id": "end"})["ok"]
            host.assert_clean()
            figures(cast_faults=len(EXPECTED) + 1, cast_fault_seconds=round(elapsed, 1),
                    huge_frame_bytes_sent=receivers["huge"].huge_sent,
                    peak_mb=round(host.peak_mb(), 1), idle_mb=round(idle_mb, 1))
    finally:
        for receiver in receivers.values():
            receiver.close()


def test_receiver_that_closes_while_the_host_waits_for_an_answer(cert):
    """Each "control" opens a new channel, which the receiver drops."""
    receiver = FakeCastReceiver(*cert, "close")
    try:
        with ServingHost() as host:
            host.request({"type": "ping", "id": 0})
            idle = host.idle_threads()
            for i in range(3):
                reply = host.request({"type": "control", "action": "pause",
                                      "location": receiver.location, "id": i}, timeout=30)
                assert reply == {"ok": False, "error": "lost connection to the Cast device",
                                 "code": "device_unreachable", "id": i}
            assert receiver.requests == 3  # a new channel each time
            host.wait_threads(idle)
            host.assert_clean()
    finally:
        receiver.close()
