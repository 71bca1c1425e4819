"""Position, seeking and volume through the real lumeway-host, against
gmediarender (AVTransport and RenderingControl) and the castv2 Cast receiver
(media SEEK, receiver SET_VOLUME), in the lab of test_e2e_lab with a short clip.
"""

import time

import pytest

import labnet
from test_e2e_lab import E2ELab, POST_VIDEO, _dlna_location, _need_tools, post_url

CLIP_SECONDS = 20


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    if not labnet.is_root():
        pytest.skip("lab tests need root (network namespaces); CI runs them as root")
    _need_tools()
    with E2ELab(str(tmp_path_factory.mktemp("seek")), clip={"seconds": CLIP_SECONDS}) as e2e:
        yield e2e


def _status(host, location, tag):
    reply = host.request({"type": "status", "location": location, "id": tag}, timeout=40)
    assert reply["ok"] is True, reply
    assert list(reply) == ["ok", "tv", "ip", "state", "position", "duration", "volume", "id"]
    return reply


def _control(host, location, tag, **members):
    return host.request(dict({"type": "control", "location": location, "id": tag}, **members),
                        timeout=40)


def _status_until(host, location, pred, seconds=5.0):
    """Asks again while the device is still catching up (a renderer applies a
    seek or a volume a moment after it answered)."""
    deadline = time.time() + seconds
    while True:
        reply = _status(host, location, "wait")
        if pred(reply) or time.time() > deadline:
            return reply
        time.sleep(0.2)


def _check_playback(host, location):
    """The shared story: position grows, the duration is the clip's, a seek
    and a volume change show in the next statuses, bad values reach no
    device, and a stopped device has no position and takes no seek."""
    # A renderer knows the duration once it has read the start of the clip.
    first = _status_until(host, location, lambda r: r["state"] == "PLAYING"
                          and r["position"] is not None and r["duration"] is not None)
    assert first["state"] == "PLAYING", first
    assert abs(first["duration"] - CLIP_SECONDS) < 1.0, first
    time.sleep(1.5)
    later = _status(host, location, "later")
    assert later["position"] > first["position"], (first, later)
    assert round(later["position"], 3) == later["position"]

    assert _control(host, location, "seek", action="seek", position=10) == \
        {"ok": True, "id": "seek"}
    after_seek = _status_until(host, location, lambda r: (r["position"] or 0) >= 10)
    assert 10 <= after_seek["position"] < CLIP_SECONDS, after_seek

    assert _control(host, location, "vol", action="volume", level=0.3) == \
        {"ok": True, "id": "vol"}
    after_volume = _status_until(host, location, lambda r: r["volume"] == 0.3)
    assert after_volume["volume"] == 0.3, after_volume

    range_error = "'position' must be a number of seconds from 0 up to 360000 (not included)"
    for members, expected in [
            ({"action": "seek"}, ("'position'", None)),
            ({"action": "volume"}, ("'level'", None)),
            ({"action": "seek", "position": -1}, (range_error, "bad_request")),
            ({"action": "seek", "position": 360000}, (range_error, "bad_request")),
            ({"action": "seek", "position": "0:10"}, (range_error, "bad_request")),
            ({"action": "volume", "level": 1.5},
             ("'level' must be a number from 0 to 1", "bad_request"))]:
        reply = _control(host, location, "bad", **members)
        assert (reply["ok"], reply["error"], reply["code"]) == (False,) + expected, reply
    # Nothing of that reached the device.
    assert _status(host, location, "same")["volume"] == 0.3

    assert _control(host, location, "stop", action="stop")["ok"] is True
    stopped = _status_until(host, location, lambda r: r["state"] == "STOPPED")
    assert stopped["state"] == "STOPPED" and stopped["position"] is None, stopped
    assert _control(host, location, "late", action="seek", position=5) == {
        "ok": False, "error": "nothing is playing on this device", "code": "nothing_playing",
        "id": "late"}


def test_dlna_renderer_position_seek_and_volume(lab):
    host = lab.host()
    try:
        dlna = _dlna_location(lab, host)
        before = _status(host, dlna, "before")
        assert before["state"] == "STOPPED" and before["position"] is None, before
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": dlna,
                              "id": "c"}, timeout=60)
        assert reply["ok"] is True, reply
        _check_playback(host, dlna)
    finally:
        host.kill()


def test_cast_receiver_position_seek_and_volume(lab):
    host = lab.host()
    try:
        cast = lab.cast_location("cast")
        assert _control(host, cast, "early", action="seek", position=5)["code"] == \
            "nothing_playing"
        reply = host.request({"type": "cast", "url": post_url(POST_VIDEO), "location": cast,
                              "id": "c"}, timeout=90)
        assert reply["ok"] is True, reply
        _check_playback(host, cast)
        seeks = [e for e in lab.receiver_events("cast")
                 if e.get("event") == "command" and e["type"] == "SEEK"]
        assert [e["currentTime"] for e in seeks] == [10], seeks
        volumes = [e["level"] for e in lab.receiver_events("cast") if e.get("event") == "volume"]
        assert volumes == [0.3]
    finally:
        host.kill()
